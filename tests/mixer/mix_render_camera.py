#!/usr/bin/env python3
"""A camera as a mixer source and the movie's mixer pull, through mix_render.

mix_render_camera.py MIX_RENDER

A scene with the synthetic camera (640x480, fitted into 320x180) on channel 0
and movie="..." renders N frames at 30 frames per second of wall-clock time:
- the output ends with "detached" and "movie PATH";
- ffprobe reads N frames of 320x180 from the movie;
- the last rendered picture is the camera's: black bars of 40 columns on
  both sides, the picture between them not black, brighter to the right
  (the test picture's gradient) with its white bar somewhere;
- the movie's last frame is that picture (PSNR against the PNG).
Scenes that misuse the new attributes are refused with exit 2.

Exit 0 when all hold, 1 when one does not, 77 when ffmpeg or ffprobe is
missing.
"""
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

W, H, N = 320, 180, 20
BAR = 40  # 4:3 fitted into 16:9
MIN_PSNR = 30.0


def run(cmd, check=True):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise SystemExit(f"failed ({r.returncode}): {' '.join(cmd)}\n{r.stdout}\n{r.stderr}")
    return r


def rgb_of(png):
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                       capture_output=True, check=True)
    assert len(r.stdout) == W * H * 3, png
    return r.stdout


def luma(rgb, x, y):
    i = (y * W + x) * 3
    return (299 * rgb[i] + 587 * rgb[i + 1] + 114 * rgb[i + 2]) // 1000


def psnr(a, b):
    r = run(["ffmpeg", "-hide_banner", "-i", a, "-i", b, "-lavfi", "[0:v]format=rgb24[x];[1:v]format=rgb24[y];"
             "[x][y]psnr", "-f", "null", "-"])
    m = re.search(r"average:(inf|[0-9.]+)", r.stderr)
    if m is None:
        raise SystemExit(f"no PSNR in:\n{r.stderr}")
    return math.inf if m.group(1) == "inf" else float(m.group(1))


def scene(d, name, attrs, channel):
    path = os.path.join(d, name + ".xml")
    with open(path, "w") as f:
        f.write(f'<scene width="{W}" height="{H}" {attrs}>\n  {channel}\n'
                '  <video><flt name="input" channel="0"/></video>\n</scene>\n')
    return path


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    tool = sys.argv[1]
    for t in ("ffmpeg", "ffprobe"):
        if shutil.which(t) is None:
            print(f"SKIP: {t} is not installed")
            return 77
    failed = []
    camera = '<channel index="0" camera="synthetic" width="640" height="480"/>'
    with tempfile.TemporaryDirectory() as d:
        # The camera's media folder and the GL driver's shader cache go
        # below d, not into the home folder of whoever runs the test.
        os.environ["XDG_VIDEOS_DIR"] = os.path.join(d, "Videos")
        os.environ["MESA_SHADER_CACHE_DIR"] = os.path.join(d, "gl-cache")
        movie = os.path.join(d, "pulled.mov")
        out = os.path.join(d, "out")
        r = run([tool, "--scene", scene(d, "camera", f'movie="{movie}"', camera), "--frames", str(N),
                 "--out", out, "--period-ms", "33"])
        lines = r.stdout.splitlines()
        frames = [ln for ln in lines if ln.startswith("frame ")]
        if len(frames) != N:
            failed.append(f"{len(frames)} frame lines, not {N}")
        if lines[-2:] != ["detached", f"movie {movie}"]:
            failed.append(f"the output ends with {lines[-2:]}")

        p = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                 "stream=nb_read_frames,width,height", "-of", "default=nw=1", movie]).stdout
        got = dict(ln.split("=", 1) for ln in p.split())
        if got != {"width": str(W), "height": str(H), "nb_read_frames": str(N)}:
            failed.append(f"ffprobe reads {got}")

        last = os.path.join(out, f"frame-{N - 1:04d}.png")
        rgb = rgb_of(last)
        rows = range(0, H, 3)
        bars = max(luma(rgb, x, y) for y in rows for x in list(range(0, BAR - 2)) + list(range(W - BAR + 2, W)))
        inside = [[luma(rgb, x, y) for x in range(BAR + 2, W - BAR - 2)] for y in rows]
        if bars > 16:
            failed.append(f"the side bars are not black (luma up to {bars})")
        brightest = max(max(r) for r in inside)
        if brightest < 200:
            failed.append(f"no bright bar in the camera's picture (luma up to {brightest})")
        # The gradient, away from the bar: the darkest column of the left
        # quarter below the darkest of the right quarter.
        cols = [min(r[x] for r in inside) for x in range(len(inside[0]))]
        q = len(cols) // 4
        if not min(cols[:q]) + 40 < min(cols[-q:]):
            failed.append(f"no gradient to the right ({min(cols[:q])} vs {min(cols[-q:])})")

        movie_last = os.path.join(d, "movie-last.png")
        run(["ffmpeg", "-v", "error", "-y", "-i", movie, "-vf", f"select=eq(n\\,{N - 1})", "-frames:v", "1",
             movie_last])
        v = psnr(last, movie_last)
        if v < MIN_PSNR:
            failed.append(f"the movie's last frame is not the rendered one (PSNR {v:.1f} dB)")
        print(f"camera through the mixer into the movie: {N} frames, last frame PSNR {v:.1f} dB")

        # Misuse: refused before anything is written.
        for name, attrs, channel in [
            ("unknown-camera", "", camera.replace("synthetic", "usb")),
            ("odd-width", "", camera.replace('width="640"', 'width="641"')),
            ("movie-from-image", f'output="image" movie="{movie}"', camera),
            ("camera-and-file", "", camera.replace("/>", ' file="x.raw"/>')),
        ]:
            r = run([tool, "--scene", scene(d, name, attrs, channel), "--frames", "1", "--out",
                     os.path.join(d, name)], check=False)
            if r.returncode != 2 or "bad scene" not in r.stderr:
                failed.append(f"{name}: exit {r.returncode}, {r.stderr.strip()}")
    for f in failed:
        print("FAIL:", f)
    return 1 if failed else 0


if __name__ == "__main__":
    # Ended by its runner, the test still leaves through its finally blocks.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    sys.exit(main())
