#!/usr/bin/env python3
"""The benchmark programs (every executable file of BENCH_BUILD_DIR, the
build's bench folder), asked for help or interrupted.

usage: bench_programs_test.py BENCH_BUILD_DIR CASE

CASE:
  help       each answers --help (and -h, but for Google Benchmark's, which
             refuse it) with its usage on standard output, status 0 and
             nothing on standard error, and runs nothing: it makes nothing in
             TMPDIR and leaves no process; a program missing from this
             test's table is named;
  interrupt  each program that makes a work folder in TMPDIR, or starts an
             X server, given SIGTERM (or SIGINT) once its folder or server
             is there, ends by that signal with its folders gone, and the
             processes it started (ffmpeg, Xvfb) end too (skips, status 77,
             without ffmpeg, ffprobe, vpxenc or Xvfb).
Each run has a TMPDIR of its own.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The tests' modules beside this one, read without leaving their compiled
# form in the source tree.
sys.dont_write_bytecode = True
from bench_scripts_test import finish, report, run, session_members, shown, waited
from tools_help import executables, has_usage

# How each program answers --help: "usage", its own usage (and the same for
# -h); "google", Google Benchmark's text.
HELP = {
    "bench_agent": "usage",
    "bench_app_stream": "usage",
    "bench_areader": "usage",
    "bench_camera_movie": "usage",
    "bench_depac": "usage",
    "bench_display_capture": "usage",
    "bench_h264": "usage",
    "bench_maker": "usage",
    "bench_mixer": "google",
    "bench_multiview": "google",
    "bench_mwriter": "usage",
    "bench_overlay": "google",
    "bench_pushable": "usage",
    "bench_qtf_writer": "usage",
    "bench_rtmp_tx": "usage",
    "bench_shape_compo": "google",
    "bench_transition": "google",
    "bench_vdec": "usage",
    "bench_vp8": "google",
    "bench_vreader": "usage",
    "bench_vsource": "usage",
}
# An answer to --help ends at once; a program that runs its benchmark
# instead takes minutes. The bound covers a start beside the whole suite.
HELP_BOUND_S = 120

# (program, the signal, what shows that its work is under way: a folder in
# TMPDIR, or the X server it started). bench_camera_movie makes its folder
# after its first run (300 frames paced at 30 per second).
INTERRUPT = [
    ("bench_areader", signal.SIGTERM, "folder"),
    ("bench_camera_movie", signal.SIGTERM, "folder"),
    ("bench_depac", signal.SIGTERM, "folder"),
    ("bench_display_capture", signal.SIGTERM, "X server"),
    ("bench_h264", signal.SIGINT, "folder"),
    ("bench_h264", signal.SIGTERM, "folder"),
    ("bench_mwriter", signal.SIGTERM, "folder"),
    ("bench_qtf_writer", signal.SIGTERM, "folder"),
    ("bench_vdec", signal.SIGINT, "folder"),
    ("bench_vdec", signal.SIGTERM, "folder"),
    ("bench_vreader", signal.SIGTERM, "folder"),
]
# Up to the folder or the server: bench_camera_movie's first run lasts 10 s
# of wall time at least, and a GL start and 1080p pictures beside the whole
# suite take several times that.
READY_BOUND_S = 300
# The end of an interrupted run: folders of up to a few hundred MB removed,
# and ffmpeg or Xvfb asked to end.
END_BOUND_S = 120


def x_server_up(sid):
    """Whether an Xvfb of session sid has given its display number: it
    closes the pipe it wrote it to (its descriptor 3, which a client's
    connection may take after). One that is ended before that dies of the
    pipe its reader left, whoever ends it."""
    for pid, comm in session_members(sid):
        if comm == "Xvfb":
            try:
                if not os.readlink("/proc/%d/fd/3" % pid).startswith("pipe:"):
                    return True
            except OSError:
                return True
    return False


def check_help(bench):
    failures, n = [], 0
    programs = executables(bench)
    failures += ["%s: not in this test's table" % os.path.relpath(p, bench) for p in programs
                 if os.path.basename(p) not in HELP]
    for path in programs:
        kind = HELP.get(os.path.basename(path))
        for flag in ["--help", "-h"] if kind == "usage" else ["--help"] if kind == "google" else []:
            n += 1
            with tempfile.TemporaryDirectory(prefix="bench_programs.") as tmp:
                status, out, err, left = run([path, flag], dict(os.environ, TMPDIR=tmp), HELP_BOUND_S)
                kept = os.listdir(tmp)
            answered = has_usage(out) if kind == "usage" else "--benchmark_filter" in out
            if status != 0 or not answered or err or left or kept:
                failures.append("%s %s: %s%s%s" % (
                    os.path.basename(path), flag, shown(status, out, err, HELP_BOUND_S),
                    ", left running %s" % left if left else "", ", made in TMPDIR %s" % kept if kept else ""))
    return n, failures


def check_interrupt(bench):
    missing = [t for t in ("ffmpeg", "ffprobe", "vpxenc", "Xvfb") if not shutil.which(t)]
    if missing:
        print("skipped: needs %s" % ", ".join(missing))
        sys.exit(77)
    failures = []
    for name, sig, sign in INTERRUPT:
        with tempfile.TemporaryDirectory(prefix="bench_programs.") as tmp, \
                tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.Popen([os.path.join(bench, name)], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                 env=dict(os.environ, TMPDIR=tmp), start_new_session=True)
            ready = (lambda: os.listdir(tmp)) if sign == "folder" else lambda: x_server_up(p.pid)
            why = waited(ready, sign, p, READY_BOUND_S)
            kept, left = [], []
            if why is None:
                p.send_signal(sig)
                try:
                    p.wait(timeout=END_BOUND_S)
                    # The folders go before the program ends.
                    kept = os.listdir(tmp)
                    end = time.monotonic() + END_BOUND_S
                    while session_members(p.pid) and time.monotonic() < end:
                        time.sleep(0.05)
                    left = session_members(p.pid)
                except subprocess.TimeoutExpired:
                    why = "no end within %d s of %s" % (END_BOUND_S, sig.name)
            status, out_text, err_text, _ = finish(p, out, err, 0)
            if why is None and status != -sig:
                why = "not ended by %s" % sig.name
            if why or kept or left:
                failures.append("%s, %s once its %s was there: %s%s%s%s" % (
                    name, sig.name, sign, why + "; " if why else "", shown(status, out_text, err_text),
                    ", left running %s" % left if left else "", ", left in TMPDIR %s" % kept if kept else ""))
    return len(INTERRUPT), failures


CASES = {"help": check_help, "interrupt": check_interrupt}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print(__doc__.split("\n\n", 1)[1], file=sys.stderr)
        return 2
    bench, case = sys.argv[1:]
    return report(case, *CASES[case](bench))


if __name__ == "__main__":
    # Ended by its runner, the test still leaves through its finally blocks.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    sys.exit(main())
