#!/usr/bin/env python3
"""Pictures of the slot and picture-in-picture multiviews through mix_render,
against pictures computed here from their geometry.

multiview_pictures.py MIX_RENDER

Every input is a flat colour crossed by a vertical and a horizontal stripe of
two other colours, so that a wrong place, size, shift or flip of a picture
shows. The reference paints, per pixel centre, the layers the filter draws
(slot: the slices with their schedule, shifts and border bands; pinp: the
full-frame background, then the border ring and the rounded inset, moved,
scaled and turned, with the perspective of the frame's centre) and takes the
colour of the last layer that covers the pixel.

A pixel is judged only when the eight pixels around it have the same
reference colour (edges of shapes and of stripes are left to the rasteriser
and the texture filter). Each judged pixel must be within 3 of the reference
in each component. Prints one line per picture; exit 0 when all hold, 1 when
one does not, 2 for bad use, 77 when mix_render cannot render here.
"""
import math
import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shape_compo_reference import read_png  # noqa: E402

W, H = 320, 180
A = W / H
TOLERANCE = 3

# Per channel: base colour, vertical stripe (x0, x1, colour), horizontal
# stripe (y0, y1, colour) in the input's frame units (y up).
INPUTS = [
    ((200, 40, 40), (-0.9, -0.5, (250, 220, 30)), (0.3, 0.6, (20, 20, 120))),
    ((40, 160, 60), (0.2, 0.55, (240, 120, 200)), (-0.7, -0.4, (10, 90, 90))),
    ((50, 70, 210), (-0.2, 0.1, (230, 230, 230)), (0.5, 0.8, (120, 60, 0))),
    ((150, 150, 20), (0.6, 1.0, (0, 200, 220)), (-0.2, 0.1, (90, 0, 140))),
]


def input_colour(k, x, y):
    """Input k's colour at its frame point (x, y); None outside its frame."""
    if abs(x) > A or abs(y) > 1:
        return None
    base, (vx0, vx1, vc), (hy0, hy1, hc) = INPUTS[k]
    if hy0 <= y < hy1:
        return hc
    if vx0 <= x < vx1:
        return vc
    return base


def write_inputs(d):
    for k in range(len(INPUTS)):
        data = bytearray()
        for j in range(H):
            y = 1 - (j + 0.5) * 2 / H
            for i in range(W):
                data += bytes(input_colour(k, (i + 0.5) * 2 * A / W - A, y))
        with open(os.path.join(d, f"in{k}.rgb"), "wb") as f:
            f.write(data)
    return "".join(f'<channel index="{k}" file="in{k}.rgb" format="rgb24" width="{W}" height="{H}"/>'
                   for k in range(len(INPUTS)))


def rgba(c):
    return ((c >> 24) & 255, (c >> 16) & 255, (c >> 8) & 255)


def ease(p):
    return 0.5 - 0.5 * math.cos(math.pi * p)


# ---- slot ---------------------------------------------------------------------------


def slot_schedule(n, o):
    """[(element, start, end)]: the others, farthest first on alternating sides."""
    t = n - 1
    if t <= 0:
        return []
    lo, hi, take_lo = 0, t, t - o < o
    order = []
    for _ in range(t):
        if take_lo:
            order.append(lo)
            lo += 1
            if hi != o:
                take_lo = False
        else:
            order.append(hi)
            hi -= 1
            if lo != o:
                take_lo = True
    weights = [1.2 if i in (0, t) else 1.0 for i in order]
    total, at, out = sum(weights), 0.0, []
    for i, wgt in zip(order, weights):
        out.append((i, at / total, (at + wgt) / total))
        at += wgt
    return out


def slot_layers(n, o, level, b, center, border):
    """The layers in drawing order: (left, right, kind, data) spans in x;
    kind "in" shows input data[0] shifted by data[1] (pixel x shows the
    input's x - shift), kind "border" the border colour."""
    w = 2 * A / n
    hb = b / 2
    t = n - 1

    def c(i):
        return (2 * i + 1 - n) * A / n if center else 0.0

    paint = [0.0] * n  # painting shift per element
    sample = [0.0] * n  # input point = pixel - sample shift
    left, right, lb = 0.0, 0.0, 0.0
    sched = slot_schedule(n, o)
    for i, start, end in sched:
        q = ease(min(1.0, max(0.0, (level - start) / (end - start))))
        if i < o:
            if i == 0:
                if q > 0:
                    left = q * (hb + w)
                sample[0] = c(0)
            else:
                x = i * w + hb
                paint[i], sample[i] = x, c(i)
                if q > 0:
                    left = x + q * ((i + 1) * w + hb - x)
            lb = max(0.0, left - b)
        else:
            if i == t:
                x = (2 * A + b) + q * (hb + t * w - (2 * A + b))
            elif q == 0:
                x = 2 * A + b
            else:
                x = ((i + 1) * w + hb) + q * (i * w + hb - ((i + 1) * w + hb))
            paint[i], sample[i] = x, c(i)
            right = min(right, x - 2 * A)
    if center:
        k = (sched[0][2] - sched[0][1]) / math.pi if sched else 0.0
        a = math.acos(2 * (0.5 - b / (hb + w))) * k
        g = ease(max(0.0, (level - a) / (1 - a)))
        lb = min(lb, max(right, (2 * o + 1 - n) * A * g / n))
    else:
        lb = 0.0
    paint[o], sample[o] = left, lb
    layers = []
    for e in range(n):
        layers.append((paint[e] - A - b, paint[e] + A, "in", (e, sample[e])))
        if e != 0 and b > 0:
            layers.append((paint[e] - A - b, paint[e] - A, "border", border))
    return layers


def slot_reference(n, o, level, b, center, border):
    layers = slot_layers(n, o, level, b, center, border)
    pic = []
    for j in range(H):
        y = 1 - (j + 0.5) * 2 / H
        row = []
        for i in range(W):
            x = (i + 0.5) * 2 * A / W - A
            colour = (0, 0, 0)
            for x0, x1, kind, data in layers:
                if x0 <= x < x1:
                    colour = rgba(data) if kind == "border" else input_colour(data[0], x - data[1], y)
            row.append(colour)
        pic.append(row)
    return pic


# ---- pinp ---------------------------------------------------------------------------

PINP_DEFAULTS = {"border_color": 0xFFFFFFFF, "border_thickness": 0.04, "corner_radius": 0.1, "pos_x": 0.574,
                 "pos_y": -0.537, "scale": 0.33, "yaw": 0.0, "pitch": 0.0, "roll": 0.0, "frame_crop_h": 0.0,
                 "frame_crop_v": 0.0, "frame_format": 0.0}


def pinp_pose(props, level, slide):
    p = dict(PINP_DEFAULTS, **props)
    px, py = A * p["pos_x"], p["pos_y"]
    ff = min(p["frame_format"], A) if p["frame_format"] != 0 else A
    hw, hh = ff * (1 - p["frame_crop_h"]), 1 - p["frame_crop_v"]
    r = min(1.0, hw, hh) * p["corner_radius"]
    s, bt = p["scale"], p["border_thickness"]
    yaw, pitch, roll = (math.radians(p[k]) for k in ("yaw", "pitch", "roll"))
    if level < 1:
        if slide:
            q = math.sin(level * math.pi / 2)
            dx, dy = s * (bt + hw), s * (bt + hh)
            d = 1.2 * math.hypot(dx, dy)
            sx, sy = px, py
            if A - (abs(px) + dx) <= 1 - (abs(py) + dy):
                sx = (A + d) * (-1 if p["pos_x"] < 0 else 1)
            else:
                sy = (1 + d) * (-1 if p["pos_y"] < 0 else 1)
            px, py = sx * (1 - q) + px * q, sy * (1 - q) + py * q
        else:
            e = ease(level)
            px, py, yaw, pitch, roll, r = px * e, py * e, yaw * e, pitch * e, roll * e, r * e
            hh = hh * e + (1 - e)
            hw = A * (1 - e) + hw * e
            bt = bt * ((1 - e) * s + e)
            s = s * e + (1 - e)
    return dict(px=px, py=py, hw=hw, hh=hh, r=r, s=s, bt=bt, yaw=yaw, pitch=pitch, roll=roll,
                border=p["border_color"], draw_border=p["border_thickness"] > 0)


def rotation(yaw, pitch, roll):
    """Ry(yaw) Rx(pitch) Rz(roll) as rows: Ry turns +z to +x, Rx +y to +z,
    Rz +x to +y."""
    def mul(a, b):
        return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]

    cy, sy, cp, sp, cr, sr = (math.cos(yaw), math.sin(yaw), math.cos(pitch), math.sin(pitch),
                              math.cos(roll), math.sin(roll))
    ry = [[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]]
    rx = [[1, 0, 0], [0, cp, -sp], [0, sp, cp]]
    rz = [[cr, -sr, 0], [sr, cr, 0], [0, 0, 1]]
    return mul(mul(ry, rx), rz)


def inside_rounded(u, v, w, h, r):
    if abs(u) > w or abs(v) > h:
        return False
    du, dv = abs(u) - (w - r), abs(v) - (h - r)
    return du <= 0 or dv <= 0 or du * du + dv * dv <= r * r


def pinp_reference(props, level, slide):
    p = pinp_pose(props, level, slide)
    m = rotation(p["yaw"], p["pitch"], p["roll"])
    s, px, py = p["s"], p["px"], p["py"]
    pic = []
    for j in range(H):
        y = 1 - (j + 0.5) * 2 / H
        row = []
        for i in range(W):
            x = (i + 0.5) * 2 * A / W - A
            colour = input_colour(0, x, y)
            # The inset's point (u, v) lands at (X, Y) / (1 - Z / 8), with
            # (X, Y, Z) = (px, py, 0) + s R (u, v, 0): solve for (u, v).
            a11, a12 = s * (m[0][0] + x * m[2][0] / 8), s * (m[0][1] + x * m[2][1] / 8)
            a21, a22 = s * (m[1][0] + y * m[2][0] / 8), s * (m[1][1] + y * m[2][1] / 8)
            det = a11 * a22 - a12 * a21
            u = ((x - px) * a22 - a12 * (y - py)) / det
            v = (a11 * (y - py) - a21 * (x - px)) / det
            if inside_rounded(u, v, p["hw"], p["hh"], p["r"]):
                colour = input_colour(1, u, v)
            elif p["draw_border"] and p["bt"] > 0 and inside_rounded(u, v, p["hw"] + 2 * p["bt"],
                                                                     p["hh"] + 2 * p["bt"], p["r"] + p["bt"]):
                colour = rgba(p["border"])
            row.append(colour)
        pic.append(row)
    return pic


# ---- comparison ---------------------------------------------------------------------


def compare(got, want):
    """(wrong, judged, first few wrong pixels)."""
    wrong, judged, samples = 0, 0, []
    for j in range(1, H - 1):
        for i in range(1, W - 1):
            c = want[j][i]
            if c is None or any(want[j + dj][i + di] != c for dj in (-1, 0, 1) for di in (-1, 0, 1)):
                continue
            judged += 1
            g = got[j][i]
            if any(abs(a - b) > TOLERANCE for a, b in zip(g, c)):
                wrong += 1
                if len(samples) < 5:
                    samples.append(f"({i},{j}) got {g} want {c}")
    return wrong, judged, samples


def props_xml(props):
    out = ""
    for k, v in props.items():
        if isinstance(v, bool):
            out += f"<key>{k}</key><{'true' if v else 'false'}/>"
        elif isinstance(v, int):
            out += f"<key>{k}</key><integer>{v:#x}</integer>"
        else:
            out += f"<key>{k}</key><real>{v!r}</real>"
    return f"<props>{out}</props>" if out else ""


def render(tool, d, name, channels, kind, n, props, level, outside):
    inputs = "".join(f'<flt name="input" channel="{k}"/>' for k in range(n)) + "<none/>" * (4 - n)
    body = (f'<scene width="{W}" height="{H}">{channels}<video><flt name="{kind}" level="{level!r}" '
            f'outside="{outside}">{props_xml(props)}<inputs>{inputs}</inputs></flt></video></scene>')
    scene = os.path.join(d, name + ".xml")
    with open(scene, "w") as f:
        f.write(body)
    out = os.path.join(d, name)
    r = subprocess.run([tool, "--scene", scene, "--frames", "1", "--out", out], capture_output=True, text=True)
    if r.returncode != 0:
        return None, r.stderr
    w, h, rows = read_png(os.path.join(out, "frame-0000.png"))
    if (w, h) != (W, H):
        raise SystemExit(f"{name}: picture {w}x{h}, not {W}x{H}")
    return rows, ""


SLOT_CASES = [
    # name, inputs, outside element, level, props
    ("slot4-level1", 4, 0, 1.0, {"border_thickness": 0.1, "border_color": 0x00FF00FF}),
    ("slot4-mid", 4, 0, 0.5, {"border_thickness": 0.1, "border_color": 0x00FF00FF}),
    ("slot3-nob", 3, 0, 1.0, {"border_thickness": 0.0}),
    ("slot4-o1-center", 4, 1, 1.0, {"border_thickness": 0.12, "center": True}),
    ("slot4-o1-center-mid", 4, 1, 0.6, {"border_thickness": 0.12, "center": True}),
    ("slot3-o2-center", 3, 2, 0.8, {"border_thickness": 0.1, "border_color": 0xFF00FFFF, "center": True}),
    ("slot2-o1-mid", 2, 1, 0.3, {"border_thickness": 0.08}),
    ("slot4-o2-level0", 4, 2, 0.0, {"center": True}),
]

PINP_CASES = [
    # name, outside channel, level, props
    ("pinp-defaults", 0, 1.0, {}),
    ("pinp-props", 0, 1.0, {"pos_x": -0.45, "pos_y": 0.35, "scale": 0.5, "corner_radius": 0.3,
                            "border_thickness": 0.06, "border_color": 0xFF8000FF, "frame_crop_h": 0.2,
                            "frame_crop_v": 0.1, "frame_format": 1.3333}),
    ("pinp-roll", 0, 1.0, {"pos_x": 0.2, "pos_y": 0.1, "scale": 0.6, "roll": 25.0, "border_thickness": 0.08}),
    ("pinp-yaw-pitch", 0, 1.0, {"pos_x": 0.1, "pos_y": 0.0, "scale": 0.7, "yaw": 35.0, "pitch": -20.0,
                                "border_thickness": 0.05}),
    ("pinp-slide", 0, 0.5, {}),
    ("pinp-slide-right", 0, 0.4, {"pos_x": 0.9, "pos_y": 0.0, "scale": 0.4}),
    ("pinp-grow", 1, 0.5, {"roll": 20.0, "border_thickness": 0.06}),
]


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    tool = sys.argv[1]
    failed = []
    with tempfile.TemporaryDirectory() as d:
        # The GL driver's shader cache goes below d, not into the home folder of
        # whoever runs the test.
        os.environ["MESA_SHADER_CACHE_DIR"] = os.path.join(d, "gl-cache")
        channels = write_inputs(d)
        cases = [(name, "slot", n, props, level, o,
                  lambda n=n, o=o, level=level, props=props: slot_reference(
                      n, o, level, props.get("border_thickness", 0.04), props.get("center", False),
                      props.get("border_color", 0xFFFFFFFF)))
                 for name, n, o, level, props in SLOT_CASES]
        cases += [(name, "pinp", 2, props, level, o,
                   lambda o=o, level=level, props=props: pinp_reference(props, level, slide=o == 0))
                  for name, o, level, props in PINP_CASES]
        # A plain view first: when even that cannot be rendered, there is
        # no GL here to judge the multiviews with.
        probe = os.path.join(d, "probe.xml")
        with open(probe, "w") as f:
            f.write(f'<scene width="{W}" height="{H}">{channels}<view channel="0"/></scene>')
        r = subprocess.run([tool, "--scene", probe, "--frames", "1", "--out", os.path.join(d, "probe")],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print(f"SKIP: mix_render cannot render here:\n{r.stderr}")
            return 77
        for name, kind, n, props, level, outside, reference in cases:
            got, err = render(tool, d, name, channels, kind, n, props, level, outside)
            if got is None:
                failed.append(f"{name}: mix_render failed: {err}")
                continue
            wrong, judged, samples = compare(got, reference())
            print(f"{name}: {wrong} of {judged} judged pixels differ")
            for s in samples:
                print("  ", s)
            if wrong or judged < W * H // 2:
                failed.append(f"{name}: {wrong} of {judged} pixels differ")
    for f in failed:
        print("FAIL:", f)
    return 1 if failed else 0


if __name__ == "__main__":
    # Ended by its runner, the test still leaves through its finally blocks.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    sys.exit(main())
