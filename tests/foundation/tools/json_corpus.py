#!/usr/bin/env python3
"""Prints a corpus of JSON texts with the tokens the tokenizer must give.

Python's json module is the judge of validity and of the decoded values.
One case per block:
  CASE <hex of the text> <V|U|L>
      V: valid JSON; T lines follow, ending with END
      U: invalid JSON the tokenizer must refuse (UNDEFINED somewhere)
      L: invalid JSON the tokenizer reads to END, since it checks no structure
      R: valid JSON the tokenizer refuses: numbers of 1024 characters or more
  T <kind> <level> <value>   value: x<hex of UTF-8> for KEY/STR, the integer
                             for INT, the 64 bits of the double in hex for REAL,
                             - otherwise
"""
import json
import random
import struct
import sys


class Pairs(list):
    pass


def strict_loads(text):
    def no_constant(name):
        raise ValueError("constant " + name)
    return json.loads(text, object_pairs_hook=Pairs, parse_constant=no_constant)


def expected_str(s):
    # The tokenizer drops U+0000 and writes '?' for a lone surrogate.
    return s.replace("\0", "").encode("utf-8", "replace")


def events(v, level, out):
    if isinstance(v, Pairs):
        out.append(("OBJ", level, "-"))
        for k, x in v:
            out.append(("KEY", level + 1, "x" + expected_str(k).hex()))
            events(x, level + 1, out)
        out.append(("OBJ_END", level, "-"))
    elif isinstance(v, list):
        out.append(("ARRAY", level, "-"))
        for x in v:
            events(x, level + 1, out)
        out.append(("ARRAY_END", level, "-"))
    elif isinstance(v, str):
        out.append(("STR", level, "x" + expected_str(v).hex()))
    elif v is True:
        out.append(("TRUE", level, "-"))
    elif v is False:
        out.append(("FALSE", level, "-"))
    elif v is None:
        out.append(("NULL", level, "-"))
    elif isinstance(v, int):
        assert -2**63 <= v < 2**63, v
        out.append(("INT", level, str(v)))
    else:
        out.append(("REAL", level, struct.pack(">d", float(v)).hex()))


VALID = [
    '{"a":"x","b":[1,2.5,true],"c":null}',
    '[]', '{}', '[[]]', '[{}]', '{"":""}', '""', '0', '-0', '-0.0', '1E+2', '1e-2', '-12.5e3',
    '9223372036854775807', '-9223372036854775808',
    '1e400', '-1e400', '1e-400', '5e-324', '2.2250738585072014e-308', '0.1',
    '0.' + '1' * 1021,  # 1023 characters: the longest number taken
    ' \t\r\n[ 1 , 2 ]\n',
    '"esc \\" \\\\ \\/ \\b \\f \\n \\r \\t"',
    '"\\u00e9\\u20AC\\ud83d\\ude00"',       # BMP and a surrogate pair
    '"lone \\ud800 and \\udc00 and \\ud800\\u0041"',
    '"nul \\u0000 dropped"',
    '"raw UTF-8 caf\u00e9 \u20ac \U0001F600"',
    '{"a":{"a":{"a":[[[{"b":[]}]]]}}}',
    '{"k":1,"k":2}',                        # repeated keys are two elements
    '[true,false,null,"true",{"null":null}]',
]

UNDEFINED = [
    '#', '{"a":tru}', '["abc', '"abc\\"', '{"a":@}', '[1,,2]', 'nul', 'fals', '[-]', '[-a]',
    '{"a":+1}', "['x']", '[.5]', '{a:1}', '[1] x', '[NaN]', '[Infinity]', ',', '[,1]',
    '"unterminated \\u00', '{"a":1e5x}', '\ufeff[]',
]

REFUSED = ['[' + '1' * 1024 + ']', '0.' + '1' * 1022, '{"n":-' + '9' * 2000 + '}']

LENIENT = [
    '[1 2]', '{"a" "b"}', '[1}', ']', '{"a":1,}', '[01]', '[1.]', '[1e]', '"\\u12"', '"\\x"',
    '"a\tb"', '\x00', '{"a":1}{"b":2}', '1 2', '{"a"}', '["a":1]',
]

WORDS = ['', 'a', 'key', ' ', '"', '\\', '/', '\b\f\n\r\t', '\x01\x1f', '\x7f', 'caf\xe9',
         '\u20ac', '\U0001F600', '\ud800', '\udfff', '\0', 'true', '1', ',', ':', '{', ']']


def rand_str(rng):
    return "".join(rng.choice(WORDS) for _ in range(rng.randint(0, 4)))


def rand_number(rng):
    kind = rng.randint(0, 5)
    if kind == 0:
        return rng.randint(-2**63, 2**63 - 1)
    if kind == 1:
        return rng.randint(-1000, 1000)
    if kind == 2:
        return rng.uniform(-1e6, 1e6)
    if kind == 3:
        return rng.choice([0.0, -0.0, 1e-300, 5e-324, 1.7976931348623157e308, 3.141592653589793])
    if kind == 4:
        return rng.random() * 10 ** rng.randint(-320, 308)
    return float(rng.randint(-10**6, 10**6))


def rand_value(rng, depth):
    kind = rng.randint(0, 9 if depth < 5 else 6)
    if kind <= 1:
        return rand_str(rng)
    if kind <= 3:
        return rand_number(rng)
    if kind == 4:
        return rng.choice([True, False, None])
    if kind <= 6:
        return rand_str(rng) if rng.random() < 0.5 else rand_number(rng)
    if kind <= 8:
        return {rand_str(rng): rand_value(rng, depth + 1) for _ in range(rng.randint(0, 4))}
    return [rand_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]


def has_lone_surrogate(v):
    return any(0xD800 <= ord(c) <= 0xDFFF for c in json.dumps(v, ensure_ascii=False))


def generated(count):
    rng = random.Random(20261214)
    texts = []
    for i in range(count):
        v = rand_value(rng, 0)
        ascii_only = has_lone_surrogate(v) or rng.random() < 0.5
        indent = rng.choice([None, 0, 2, "\t"])
        seps = rng.choice([None, (",", ":"), (" , ", " : ")])
        texts.append(json.dumps(v, ensure_ascii=ascii_only, indent=indent, separators=seps))
    return texts


def emit(text, cat, toks):
    data = text.encode("utf-8", "surrogatepass") if isinstance(text, str) else text
    print("CASE", data.hex(), cat)
    for kind, level, value in toks:
        print("T", kind, level, value)


def main():
    for text in VALID + generated(400):
        raw = text.encode("utf-8")
        v = strict_loads(raw.decode("utf-8"))
        toks = []
        events(v, 0, toks)
        toks.append(("END", 0, "-"))
        emit(raw, "V", toks)
    for cat, texts in (("U", UNDEFINED), ("L", LENIENT)):
        for text in texts:
            raw = text.encode("utf-8")
            try:
                strict_loads(raw.decode("utf-8"))
            except (ValueError, UnicodeDecodeError):
                emit(raw, cat, [])
                continue
            sys.exit("accepted by json: %r" % text)
    for text in REFUSED:
        strict_loads(text)
        emit(text.encode("utf-8"), "R", [])


main()
