#!/usr/bin/env python3
"""Reference rendering of the rectangles of a shape template, compared with
a picture that mix_render wrote.

    shape_compo_reference.py TEMPLATE PNG [ASPECT]

The frame spans x from -A to A and y from -1 to 1 (y up); A is ASPECT
(default: width / height of the picture). Lengths: "vw" is A, "vh" 1, "px"
2 / height. Each rectangle is the unit square scaled by width x scale and
height x scale, moved by the anchor, rotated and placed at x, y, cropped at
its edges, and blended over what lies below with its colour's alpha times
its alpha, over black.

Pixels whose centre and corners do not all fall on the same side of every
shape edge are left out (the rasteriser may go either way there). Prints
"compared N skipped M" and exits 0 when every compared pixel is within 2 of
the reference in each component; otherwise prints up to 10 differing pixels
and exits 1. Exit 2 for unusable input.
"""
import math
import re
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

NAMED = {"black": 0x000000FF, "white": 0xFFFFFFFF, "red": 0xFF0000FF, "lime": 0x00FF00FF,
         "blue": 0x0000FFFF, "yellow": 0xFFFF00FF, "navy": 0x000080FF, "orange": 0xFFA500FF}


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
            if depth != 8 or ctype not in (2, 6):
                raise ValueError("only 8-bit RGB or RGBA pictures")
            bpp = 3 if ctype == 2 else 4
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    stride = w * bpp
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(h):
        f = raw[at]
        line = bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(w)])
        prev = line
    return w, h, rows


def parse_dim(text, kind, default, aspect, height):
    """The value of an attribute text in frame units, or default."""
    m = re.fullmatch(r"\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*([A-Za-z%]*)\s*", text or "")
    if not m:
        return default, False
    v, unit = float(m.group(1)), m.group(2).lower()
    lengths = {"px": 2.0 / height, "vw": aspect, "vh": 1.0}
    accepted = {"length": ("px", "vw", "vh"), "angle": ("", "deg", "turn"), "scalar": ("", "%"),
                "fraction": ("", "%", "px", "vw", "vh")}[kind]
    if unit not in accepted:
        return default, False
    if unit in lengths:
        return v * lengths[unit], True
    return v * {"": 1.0, "deg": math.pi / 180, "turn": 2 * math.pi, "%": 0.01}[unit], False


def parse_color(text, previous):
    t = text.strip().lower()
    if re.fullmatch(r"#[0-9a-f]{8}", t):
        return int(t[1:], 16)
    if re.fullmatch(r"#[0-9a-f]{6}", t):
        return int(t[1:], 16) << 8 | 0xFF
    if re.fullmatch(r"#[0-9a-f]{3}", t):
        return int("".join(c * 2 for c in t[1:]), 16) << 8 | 0xFF
    return NAMED.get(t, previous)


class Rect:
    def __init__(self, el, aspect, height):
        def dim(name, kind, default=0.0):
            return parse_dim(el.get(name), kind, default, aspect, height) if el.get(name) is not None \
                else (default, False)
        self.x = dim("x", "length")[0]
        self.y = dim("y", "length")[0]
        self.w = dim("width", "length")[0]
        self.h = dim("height", "length")[0]
        self.r = dim("rotation", "angle")[0]
        self.s = dim("scale", "scalar", 1.0)[0]
        self.a = dim("alpha", "scalar", 1.0)[0]

        def frac(name, size, anchor=False):
            v, is_len = dim(name, "fraction")
            if is_len:
                return v / size if size else 0.0
            return v * 0.5 if anchor else v
        self.ax = frac("anchor-x", self.w, True)
        self.ay = frac("anchor-y", self.h, True)
        clamp = lambda v: 0.0 if math.isnan(v) else min(1.0, max(0.0, v))
        self.left = clamp(frac("crop-left", self.w))
        self.right = min(clamp(frac("crop-right", self.w)), 1 - self.left)
        self.bottom = clamp(frac("crop-bottom", self.h))
        self.top = min(clamp(frac("crop-top", self.h)), 1 - self.bottom)
        self.color = 0
        if el.get("color") is not None:
            self.color = parse_color(el.get("color"), 0)

    def covers(self, X, Y):
        if self.left + self.right >= 1 or self.bottom + self.top >= 1:
            return False
        dx, dy = X - self.x, Y - self.y
        c, s = math.cos(-self.r), math.sin(-self.r)
        lx, ly = c * dx - s * dy, s * dx + c * dy
        sw, sh = self.w * self.s, self.h * self.s
        if sw == 0 or sh == 0:
            return False
        u, v = lx / sw + self.ax, ly / sh + self.ay
        return -0.5 + self.left <= u <= 0.5 - self.right and -0.5 + self.bottom <= v <= 0.5 - self.top

    def blend(self, dst):
        alpha = min(1.0, max(0.0, (self.color & 0xFF) / 255.0 * self.a))
        src = ((self.color >> 24) & 255, (self.color >> 16) & 255, (self.color >> 8) & 255)
        return tuple(s * alpha + d * (1 - alpha) for s, d in zip(src, dst))


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        w, h, rows = read_png(argv[2])
        aspect = float(argv[3]) if len(argv) == 4 else w / h
        root = ET.parse(argv[1]).getroot()
    except (OSError, ValueError, ET.ParseError) as e:
        print("shape_compo_reference: %s" % e, file=sys.stderr)
        return 2
    shapes = root if root.tag == "shapes" else root.find("shapes")
    rects = [Rect(el, aspect, h) for el in (shapes if shapes is not None else []) if el.tag == "rect"]

    def frame(px, py):
        return (px / w * 2 - 1) * aspect, 1 - py / h * 2

    compared = skipped = 0
    bad = []
    for py in range(h):
        for px in range(w):
            samples = [frame(px + dx, py + dy) for dx, dy in ((0.5, 0.5), (0, 0), (1, 0), (0, 1), (1, 1))]
            cover = [tuple(r.covers(X, Y) for r in rects) for X, Y in samples]
            if any(c != cover[0] for c in cover[1:]):
                skipped += 1
                continue
            ref = (0.0, 0.0, 0.0)
            for r, on in zip(rects, cover[0]):
                if on:
                    ref = r.blend(ref)
            got = rows[py][px]
            compared += 1
            if any(abs(g - round(e)) > 2 for g, e in zip(got, ref)):
                bad.append((px, py, got, tuple(round(e) for e in ref)))
    print("compared %d skipped %d" % (compared, skipped))
    for px, py, got, ref in bad[:10]:
        print("pixel %d,%d: %s, reference %s" % (px, py, got, ref))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
