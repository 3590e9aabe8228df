#!/usr/bin/env python3
"""Pictures of the split view, the cockpit and the flap through mix_render,
against pictures computed here.

multiview2_pictures.py MIX_RENDER

The inputs are rgb24 pictures of one colour each (or of four coloured
quadrants, to see where a picture is moved to), the frame 320 x 180 and the
inputs 160 x 90, so that an input fills the frame. For every pixel the
reference works out which input (or separator, or reflection, or nothing)
covers its centre and with which colour:

- split view: the separator line at u = x cos(theta) + y sin(theta) with
  theta = direction + 90 degrees, moved by the level, its band of the
  separator's thickness and colour, and with "center" each picture moved to
  the middle of its region;
- cockpit: each input on the bent band, 11 columns seen in perspective from
  6 units, the band's ends on the frame's edges at level 1; the reflection
  below, fading from "reflection" at its top, blended over black;
- flap: input 0 turned about its left edge and seen from 4 units, input 1
  as the inset at the right, with the properties' lists and angle.

Pixels within 1.5 pixels of an edge (2.5 of a moved quadrant's edge, the
inputs being scaled up twice) are not judged. Every judged pixel must be
within 3 of the reference in each component. Exit 0 when all hold, 1 when
one does not, 77 when mix_render cannot draw (no GL here).
"""
import math
import os
import signal
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shape_compo_reference import read_png  # noqa: E402

W, H = 320, 180
A = W / H
IW, IH = 160, 90
PX = 2.0 / H  # one pixel in frame units
TOL = 3

RED, GREEN, BLUE, YELLOW = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)
WHITE, BLACK, CYAN, MAGENTA = (255, 255, 255), (0, 0, 0), (0, 255, 255), (255, 0, 255)
GREY = (128, 128, 128)


def floats_hex(prop_id, values):
    """A blob record {id, size, the floats}."""
    data = struct.pack("<ii", prop_id, 4 * len(values)) + struct.pack(f"<{len(values)}f", *values)
    return data.hex()


def write_picture(path, colours):
    """An IW x IH rgb24 picture: one colour, or four quadrants (top left,
    top right, bottom left, bottom right)."""
    if len(colours) == 1:
        colours = colours * 4
    rows = []
    for y in range(IH):
        top = y < IH // 2
        left, right = (colours[0], colours[1]) if top else (colours[2], colours[3])
        rows.append(bytes(left) * (IW // 2) + bytes(right) * (IW // 2))
    with open(path, "wb") as f:
        f.write(b"".join(rows))


def quadrant(colours, x, y, margin):
    """The colour of a quadrant picture filling the frame at (x, y), None
    near a quadrant's edge or outside the picture."""
    if len(colours) == 1:
        colours = colours * 4
    if abs(x) > A or abs(y) > 1:
        return None
    if abs(x) < margin or abs(y) < margin or A - abs(x) < margin or 1 - abs(y) < margin:
        return None
    return colours[(0 if y > 0 else 2) + (0 if x < 0 else 1)]


def frame_point(px, py):
    return (px + 0.5) * 2 * A / W - A, 1 - (py + 0.5) * 2 / H


# --- split view --------------------------------------------------------------

def split_view(props, level, outside, in0, in1):
    direction = props.get("separator_direction", 75.0)
    pos = props.get("separator_position", 0.5)
    b = props.get("separator_thickness", 0.04)
    colour = props.get("separator_color", WHITE)
    center = props.get("center", False)
    theta = math.radians(direction + 90)
    c, s = math.cos(theta), math.sin(theta)
    w_ = A * abs(c) + abs(s)
    # Not running: the level as it is.
    f = 1.0 if outside != 0 else 0.0
    t = min(1.0, max(0.0, f * (1 - level) + (1 - pos) * level))
    edge = w_ - (1 - t) * (2 * w_ + b)  # the window's end along (c, s)
    off0 = off1 = (0.0, 0.0)
    if center:
        phi0 = math.atan2(A, 1)
        psi = theta % (2 * math.pi)
        q = 0 if psi < phi0 else 1 if psi < math.pi - phi0 else 2 if psi < math.pi + phi0 else \
            3 if psi < 2 * math.pi - phi0 else 0
        P, Q = (A, 1.0) if q % 2 == 0 else (1.0, A)
        tq = abs(math.tan(theta - q * math.pi / 2)) * Q
        sp = 1 - 2 * pos
        hb = b / 2
        U = (hb + w_) * sp * (P + tq) / w_
        V = hb * (P + tq) / w_
        d0 = max(0.0, min((P + U + V) / 2, U + V + P - tq))
        d1 = min(0.0, max(U - V - P + tq, (U - P - V) / 2))
        unit = [(1, 0), (0, 1), (-1, 0), (0, -1)][q]
        off0 = (unit[0] * d0, unit[1] * d0)
        off1 = (unit[0] * d1, unit[1] * d1)
    margin_q = 2.5 * PX if center else 0.0

    def at(x, y):
        if level == 0:
            return quadrant(in1 if outside == 1 else in0, x, y, margin_q)
        u = x * c + y * s
        if abs(u - edge) < 1.5 * PX or abs(u - edge - b) < 1.5 * PX:
            return None
        if u < edge:
            # input 1's picture, moved by its offset, seen through the window
            return quadrant(in1, x - off1[0], y - off1[1], margin_q) if center else quadrant(in1, x, y, 0)
        if u < edge + b:
            return colour
        x0, y0 = x - off0[0], y - off0[1]
        if abs(x0) > A + 1.5 * PX or abs(y0) > 1 + 1.5 * PX:
            return BLACK  # uncovered by the moved picture
        return quadrant(in0, x0, y0, margin_q) if center else quadrant(in0, x0, y0, 0)
    return at


def split_scene(props, host):
    xml = ""
    for k, v in props.items():
        if k == "separator_color":
            xml += f"<key>{k}</key><integer>0x{v[0]:02X}{v[1]:02X}{v[2]:02X}FF</integer>"
        elif k == "center":
            xml += f"<key>{k}</key><{'true' if v else 'false'}/>"
        else:
            xml += f"<key>{k}</key><real>{v}</real>"
    return "split-view", xml, host


# --- cockpit -----------------------------------------------------------------

def cockpit(props, level, outside, colours):
    g = props.get("gap_h", 0.0)
    refl = props.get("reflection", 0.3)
    rgap = props.get("reflection_gap", 0.0)
    n = len(colours)
    o = outside if outside < n else 0
    e = 0.5 - 0.5 * math.cos(math.pi * level)
    T = ((n + 1) * g + n * 2 * A) / 2

    def bend(x, angle):
        if angle == 0:
            return x, 0.0
        r = 1 / math.tan(angle)
        return r * math.sin(x / r), r * (1 - math.cos(x / r))
    bx, bz = bend(T, 0.2)
    dz = e * (6 - 6 * bx / A - bz)
    offset = -((o + 1) * g + (2 * o + 1) * A) * (1 - e) - T * e
    # Per element its 11 columns: (px, w) with w = 1 - pz / 6.
    elements = []
    for k in range(n):
        cols = []
        for j in range(11):
            x = (k + j / 10) * 2 * A + (k + 1) * g + offset
            px, pz = bend(x, 0.2 * e)
            cols.append((px, 1 - (pz + dz) / 6))
        elements.append(cols)
    ends = [(el[0][0] / el[0][1], el[-1][0] / el[-1][1]) for el in elements]
    # Where the band laid flat from -T to T (its outer gaps included) is seen.
    band = []
    for x in (offset, offset + 2 * T):
        px, pz = bend(x, 0.2 * e)
        band.append(px / (1 - (pz + dz) / 6))

    def at(x, y):
        for k, cols in enumerate(elements):
            xl, xr = ends[k]
            if abs(x - xl) < 1.5 * PX or abs(x - xr) < 1.5 * PX:
                return None
            if not xl < x < xr:
                continue
            for j in range(10):
                (p0, w0), (p1, w1) = cols[j], cols[j + 1]
                if not p0 / w0 <= x <= p1 / w1:
                    continue
                # the band's point seen at x, and its depth
                sp = (x * w0 - p0) / ((p1 - p0) - x * (w1 - w0))
                w = w0 + sp * (w1 - w0)
                v = y * w  # the picture's own y
                slack = 1.5 * PX * w
                if abs(abs(v) - 1) < slack:
                    return None
                if abs(v) < 1:
                    return colours[k]
                # the reflection: y' = v / 2 - 1.5 - gap for v in [-1, 1]
                vr = 2 * (v + 1.5 + rgap)
                if abs(vr - 1) < 2 * slack:
                    return None
                if -1 < vr < 1:
                    a = refl * (vr + 1) / 2
                    return tuple(round(ch * a) for ch in colours[k])
                return BLACK
        return BLACK
    return at, band


# --- flap --------------------------------------------------------------------

def flap(props, level, outside, c0, c1):
    theta = math.radians(props.get("angle", 40.0))
    s0, s1 = props.get("scale_lst", (1.0, 0.5))
    m0, m1 = props.get("margin_lst", (0.0, 0.03))
    fmt = props.get("frame_format", 0.0)
    ff = min(fmt, A) if fmt != 0 else A
    mm = max(m0, m1)
    s0p = s0 * (1 - m0)
    wf = 2 * ff * s0p
    x1 = 4 * (wf * math.cos(theta) - A + m0) / (wf * math.sin(theta) + 4)
    wi = max(0.0, min(A * s1, (A - x1 - mm - m1) / 2))
    e = 0.5 - 0.5 * math.cos(math.pi * level)
    E, E2 = (e, 1.0) if outside != 0 else (1.0, e)
    gi = s1 * E + (1 - E)
    hi = (1 - E) * A + E * wi / s1
    cx = (A - wi - m1) * E
    th = theta * E2
    sf = s0p * E2 + (1 - E2)
    hf = (1 - E2) * A + ff * E2
    pivot = m0 * E2 - A
    cs, sn = math.cos(th), math.sin(th)
    x_right = (pivot + 2 * hf * sf * cs) / (1 + 2 * hf * sf * sn / 4)

    def inset(x, y):
        dx, dy = abs(x - cx) - gi * hi, abs(y) - gi
        if abs(dx) < 1.5 * PX and dy < 1.5 * PX or abs(dy) < 1.5 * PX and dx < 1.5 * PX:
            return None
        return c1 if dx < 0 and dy < 0 else False

    def turned(x, y):
        if abs(x - pivot) < 1.5 * PX or abs(x - x_right) < 1.5 * PX:
            return None
        xp = (x - pivot) / (cs - x * sn / 4)  # along the scaled picture
        w = 1 + xp * sn / 4
        if not 0 <= xp <= 2 * hf * sf:
            return False
        if abs(abs(y * w) - sf) < 1.5 * PX * w:
            return None
        return c0 if abs(y * w) < sf else False

    def at(x, y):
        order = [turned, inset] if outside == 0 else [inset, turned]  # the last drawn first
        for part in order:
            r = part(x, y)
            if r is not False:
                return r
        return BLACK
    return at, (x_right, (cx - gi * hi, cx + gi * hi), gi)


# -----------------------------------------------------------------------------

def render(tool, d, name, kind, props_xml, host, inputs):
    channels = "".join(f'<channel index="{i}" file="in{i}.rgb" format="rgb24" width="{IW}" height="{IH}"/>'
                       for i in range(len(inputs)))
    flts = "".join(f'<flt name="input" channel="{i}"/>' for i in range(len(inputs)))
    flts += "<none/>" * (4 - len(inputs))
    for i, colours in enumerate(inputs):
        write_picture(os.path.join(d, f"in{i}.rgb"), colours)
    body = (f'<scene width="{W}" height="{H}">{channels}<video><flt name="{kind}"{host}>'
            f"<props>{props_xml}</props><inputs>{flts}</inputs></flt></video></scene>")
    scene = os.path.join(d, name + ".xml")
    with open(scene, "w") as f:
        f.write(body)
    out = os.path.join(d, name)
    r = subprocess.run([tool, "--scene", scene, "--frames", "1", "--out", out], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{name}: mix_render failed: {r.stderr.strip()}")
    return read_png(os.path.join(out, "frame-0000.png"))


def compare(name, png, at):
    w, h, rows = png
    assert (w, h) == (W, H), name
    wrong, judged, shown = 0, 0, []
    for py in range(H):
        for px in range(W):
            want = at(*frame_point(px, py))
            if want is None:
                continue
            got = rows[py][px]
            judged += 1
            if any(abs(g - v) > TOL for g, v in zip(got, want)):
                wrong += 1
                if len(shown) < 5:
                    shown.append(f"({px}, {py}) {got} want {want}")
    print(f"{name}: {wrong} of {judged} pixels differ" + "".join("\n  " + s for s in shown))
    if judged < W * H // 2:
        return f"{name}: only {judged} pixels judged"
    return f"{name}: {wrong} pixels differ" if wrong else None


def host_of(level, outside):
    return (f' level="{level}"' if level != 1 else "") + (f' outside="{outside}"' if outside else "")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    tool = sys.argv[1]
    failed = []
    quads0 = [RED, YELLOW, MAGENTA, CYAN]
    quads1 = [BLUE, GREEN, WHITE, GREY]
    with tempfile.TemporaryDirectory() as d:
        # The GL driver's shader cache goes below d, not into the home folder of
        # whoever runs the test.
        os.environ["MESA_SHADER_CACHE_DIR"] = os.path.join(d, "gl-cache")
        try:
            render(tool, d, "probe", "split-view", "", "", [[RED], [BLUE]])
        except RuntimeError as e:
            if "GL" in str(e) or "EGL" in str(e):
                print("SKIP:", e)
                return 77
            raise

        split_cases = [
            ("split view, default", {}, 1, 0, [RED], [BLUE]),
            ("split view, 20 deg at 0.3", {"separator_direction": 20.0, "separator_position": 0.3,
                                          "separator_thickness": 0.1, "separator_color": GREEN}, 1, 0,
             [RED], [BLUE]),
            ("split view, 200 deg", {"separator_direction": 200.0, "separator_color": YELLOW}, 1, 0,
             [RED], [BLUE]),
            ("split view at level 0.5", {}, 0.5, 0, [RED], [BLUE]),
            ("split view at level 0.4, outside 1", {"separator_position": 0.7}, 0.4, 1, [RED], [BLUE]),
            ("split view at level 0, outside 1", {}, 0, 1, [RED], [BLUE]),
            ("split view centred, 0 deg", {"separator_direction": 0.0, "center": True}, 1, 0, quads0, quads1),
            ("split view centred, 30 deg at 0.35", {"separator_direction": 30.0, "separator_position": 0.35,
                                                   "center": True}, 1, 0, quads0, quads1),
            ("split view centred, 75 deg", {"center": True}, 1, 0, quads0, quads1),
        ]
        for k, (name, props, level, outside, in0, in1) in enumerate(split_cases):
            kind, xml, _ = split_scene(props, "")
            png = render(tool, d, f"split{k}", kind, xml, host_of(level, outside), [in0, in1])
            failed.append(compare(name, png, split_view(props, level, outside, in0, in1)))

        four = [[RED], [GREEN], [BLUE], [YELLOW]]
        cockpit_cases = [
            ("cockpit, one input", {}, 1, 0, [RED]),
            ("cockpit, four inputs", {}, 1, 0, [RED, GREEN, BLUE, YELLOW]),
            ("cockpit, four inputs with gaps", {"gap_h": 0.1, "reflection": 0.6, "reflection_gap": 0.05}, 1, 0,
             [RED, GREEN, BLUE, YELLOW]),
            ("cockpit, three inputs at level 0.6, outside 2", {"gap_h": 0.05}, 0.6, 2, [RED, GREEN, BLUE]),
        ]
        for k, (name, props, level, outside, colours) in enumerate(cockpit_cases):
            blob = "".join(floats_hex(i, [props[p]]) for i, p in
                           ((18, "gap_h"), (20, "reflection"), (21, "reflection_gap")) if p in props)
            xml = f"<pblob>{blob}</pblob>" if blob else ""
            png = render(tool, d, f"cockpit{k}", "cockpit", xml, host_of(level, outside), four[:len(colours)])
            at, band = cockpit(props, level, outside, colours)
            print(f"{name}: the band from x {band[0]:.4f} to {band[1]:.4f}")
            if level == 1 and abs(band[0] + A) + abs(band[1] - A) > 1e-9:
                failed.append(f"{name}: the band ends at {band[0]:.6f}, {band[1]:.6f}, not at -A, A")
            failed.append(compare(name, png, at))

        flap_cases = [
            ("flap with the default lists", {}, 1, 0),
            ("flap with its lists at 30 deg", {"angle": 30.0, "scale_lst": (0.9, 0.8), "margin_lst": (0.2, 0.05)},
             1, 0),
            ("flap 4:3", {"frame_format": 4 / 3, "angle": 55.0}, 1, 0),
            ("flap at level 0.5, outside 1", {}, 0.5, 1),
            ("flap at level 0.5", {}, 0.5, 0),
        ]
        for k, (name, props, level, outside) in enumerate(flap_cases):
            blob = ""
            if "angle" in props:
                blob += floats_hex(26, [props["angle"]])
            for i, p in ((28, "scale_lst"), (29, "margin_lst")):
                if p in props:
                    blob += floats_hex(i, list(props[p]))
            if "frame_format" in props:
                blob += floats_hex(30, [props["frame_format"]])
            xml = f"<pblob>{blob}</pblob>" if blob else ""
            png = render(tool, d, f"flap{k}", "flap", xml, host_of(level, outside), [[RED], [BLUE]])
            at, (x_right, inset_x, inset_h) = flap(props, level, outside, RED, BLUE)
            print(f"{name}: flap to x {x_right:.3f}, inset x {inset_x[0]:.3f} to {inset_x[1]:.3f}, "
                  f"half height {inset_h:.3f}")
            failed.append(compare(name, png, at))
    failed = [f for f in failed if f]
    for f in failed:
        print("FAIL:", f)
    return 1 if failed else 0


if __name__ == "__main__":
    # Ended by its runner, the test still leaves through its finally blocks.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    sys.exit(main())
