#!/usr/bin/env python3
"""Pictures of the source filters through mix_render, against references.

mix_render_pictures.py MIX_RENDER

- fit of a 4:3 picture into 16:9 with red bars against ffmpeg scale,pad=color=red
- fill against ffmpeg scale,crop
- a virtual PTZ zoom x2 (picture first scaled to cover) against ffmpeg
  scale,crop,scale
- the generator's moving pattern at several times against the two squares
  computed here

The pictures are compared by PSNR (ffmpeg's psnr filter); the pattern pixel
by pixel away from the squares' edges. Exit 0 when all hold, 1 when one does
not, 77 when ffmpeg is missing.
"""
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

W, H = 640, 360
MIN_PSNR = 30.0


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"failed: {' '.join(cmd)}\n{r.stderr}")
    return r


def ffmpeg(*args):
    return run(["ffmpeg", "-v", "error", "-y", *args])


def rgb_of(png, w, h):
    """The PNG's pixels as rgb24 bytes."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                       capture_output=True, check=True)
    assert len(r.stdout) == w * h * 3, png
    return r.stdout


def psnr(a, b):
    r = run(["ffmpeg", "-hide_banner", "-i", a, "-i", b, "-lavfi", "[0:v]format=rgb24[x];[1:v]format=rgb24[y];"
             "[x][y]psnr", "-f", "null", "-"])
    m = re.search(r"average:(inf|[0-9.]+)", r.stderr)
    if m is None:
        raise SystemExit(f"no PSNR in:\n{r.stderr}")
    return math.inf if m.group(1) == "inf" else float(m.group(1))


def render(tool, d, name, body, frames=1, extra=()):
    scene = os.path.join(d, name + ".xml")
    with open(scene, "w") as f:
        f.write(body)
    out = os.path.join(d, name)
    r = run([tool, "--scene", scene, "--frames", str(frames), "--out", out, *extra])
    return out, r.stdout


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    tool = sys.argv[1]
    if shutil.which("ffmpeg") is None:
        print("SKIP: ffmpeg is not installed")
        return 77
    failed = []
    with tempfile.TemporaryDirectory() as d:
        # The GL driver's shader cache goes below d, not into the home folder of
        # whoever runs the test.
        os.environ["MESA_SHADER_CACHE_DIR"] = os.path.join(d, "gl-cache")
        # A 4:3 picture with fine detail and colour, as one rgb24 frame.
        src_png = os.path.join(d, "src.png")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=600x450:rate=1", "-frames:v", "1", src_png)
        src_rgb = os.path.join(d, "src.rgb")
        ffmpeg("-i", src_png, "-f", "rawvideo", "-pix_fmt", "rgb24", src_rgb)
        channel = '<channel index="0" file="src.rgb" format="rgb24" width="600" height="450"/>'

        cases = [
            ("fit", '<props><key>outer_fill_mode</key><integer>1</integer>'
                    '<key>outer_fill_color</key><integer>0xFF0000FF</integer></props>', "",
             "scale=480:360,pad=640:360:80:0:color=red"),
            ("fill", '<props><key>reframing_mode</key><integer>1</integer></props>', "",
             "scale=640:480,crop=640:360:0:60"),
            ("zoom", "", '<vptz width="640" height="360" scale="2" basis="1"/>',
             "scale=640:480,crop=320:180:160:150,scale=640:360"),
        ]
        for name, props, vptz, vf in cases:
            body = (f'<scene width="{W}" height="{H}">{channel}<video>'
                    f'<flt name="input" channel="0">{props}{vptz}</flt></video></scene>')
            out, _ = render(tool, d, name, body)
            ref = os.path.join(d, name + "-ref.png")
            ffmpeg("-i", src_png, "-sws_flags", "bilinear", "-vf", vf, ref)
            p = psnr(os.path.join(out, "frame-0000.png"), ref)
            print(f"{name}: PSNR {p:.2f} dB against ffmpeg -vf {vf}")
            if p < MIN_PSNR:
                failed.append(f"{name}: PSNR {p:.2f} < {MIN_PSNR}")

        # The moving pattern: two red squares of side 0.2 on a circle of
        # radius 0.8, one turn every 2000 ms, over the background colour.
        times = [0, 250, 700, 1999, 2600, -300]
        frames = "".join(f'<frame ts="{t}"/>' for t in times)
        body = (f'<scene width="{W}" height="{H}"><video><flt name="gen"><props>'
                '<key>test_pattern</key><integer>6</integer>'
                '<key>bg_color</key><integer>0x204060FF</integer></props></flt></video>'
                f'{frames}</scene>')
        out, _ = render(tool, d, "pattern", body, frames=len(times))
        A = W / H
        edge = 1.5 * 2.0 / H  # a band of 1.5 pixels around each edge is not judged
        for k, t in enumerate(times):
            px = rgb_of(os.path.join(out, f"frame-{k:04d}.png"), W, H)
            theta = 2 * math.pi * (t % 2000) / 2000
            c, s = math.cos(theta), math.sin(theta)
            wrong = judged = 0
            for py in range(H):
                y = 1 - (py + 0.5) * 2 / H
                for pxi in range(W):
                    x = (pxi + 0.5) * 2 * A / W - A
                    # back into the square's own axes
                    u, v = c * x + s * y, -s * x + c * y
                    d_in = min(max(abs(u - cx), abs(v)) for cx in (0.8, -0.8))
                    if abs(d_in - 0.1) < edge:
                        continue
                    want = (255, 0, 0) if d_in < 0.1 else (0x20, 0x40, 0x60)
                    got = tuple(px[(py * W + pxi) * 3:(py * W + pxi) * 3 + 3])
                    judged += 1
                    if any(abs(g - w_) > 2 for g, w_ in zip(got, want)):
                        wrong += 1
            print(f"pattern at {t} ms: {wrong} of {judged} pixels differ")
            if wrong:
                failed.append(f"pattern at {t} ms: {wrong} pixels differ")
    for f in failed:
        print("FAIL:", f)
    return 1 if failed else 0


if __name__ == "__main__":
    # Ended by its runner, the test still leaves through its finally blocks.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    sys.exit(main())
