#!/usr/bin/env python3
"""Prints a fixed pseudo-random corpus with the results of Python's standard
library codecs, one case a line, for the foundation codec tests:

  b64 <input hex> <base64>
  hex <input hex> <hex>
  esc <input hex> <kept characters hex> <percent-escaped hex>

An empty field is printed as "-".
  unesc <input hex> <unescaped hex>
"""
import base64
import random
import urllib.parse

rng = random.Random(20261214)


def rand_bytes(n, lo=0):
    return bytes(rng.randrange(lo, 256) for _ in range(n))


def main():
    out = []
    lengths = list(range(0, 20)) + [rng.randrange(20, 300) for _ in range(60)]
    for n in lengths:
        data = rand_bytes(n)
        out.append("b64 %s %s" % (data.hex() or "-", base64.b64encode(data).decode() or "-"))
        out.append("hex %s %s" % (data.hex() or "-", data.hex() or "-"))
    for n in lengths:
        text = rand_bytes(n, 1)  # C strings: no NUL
        for keep in ("", "/:@", "%+ "):
            esc = urllib.parse.quote(text, safe=keep)
            out.append("esc %s %s %s" % (text.hex() or "-", keep.encode().hex() or "-", esc.encode().hex() or "-"))
    alphabet = "%%%0123456789abcdefABCDEFzZ g/+"
    for n in lengths:
        text = "".join(rng.choice(alphabet) for _ in range(n))
        raw = urllib.parse.unquote_to_bytes(text)
        out.append("unesc %s %s" % (text.encode().hex() or "-", raw.hex() or "-"))
    print("\n".join(out))


main()
