#!/usr/bin/env python3
"""The benchmark scripts on bad input.

usage: bench_scripts_test.py SOURCE_DIR BUILD_DIR CASE

CASE:
  cores         every bench/*_vs_ffmpeg.sh given a core this machine lacks
                ends at once, before it makes or runs anything, with a
                status other than 0 and a line naming the core;
  python        the Python benchmarks answer --help with their usage and
                status 0, and a program that is not there with a line and
                a status other than 0, and leave no process (Xvfb, a
                harness) and no temporary folder behind;
  short_camera  bench/camera_movie_vs_ffmpeg.sh with 1 frame prints its
                ratio as "not measurable", never as a figure (skips, status
                77, without bench_camera_movie or ffmpeg).
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

# The arguments before the cores (rtmp_tx takes its seconds first).
BEFORE_CORES = {"rtmp_tx": ["1"]}
# Each case's bound against a hang; the scripts that check their cores end
# in well under a second.
BOUND_S = 60


def session_members(sid):
    """The processes of session sid, as "pid name"."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue
        name, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if int(rest[3]) == sid:
            found.append((int(pid), name))
    return found


def run(cmd, env):
    """Status, output and error output of cmd run in a session of its own,
    and the processes it left in that session (ended here)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                             start_new_session=True)
        try:
            status = p.wait(timeout=BOUND_S)
        except subprocess.TimeoutExpired:
            status = None
        left = session_members(p.pid)
        for pid, _ in left:
            os.kill(pid, signal.SIGKILL)
        if status is None:
            p.wait()
        out.seek(0)
        err.seek(0)
        return status, out.read().decode(errors="replace"), err.read().decode(errors="replace"), left


def shown(status, out, err):
    return "status %s, out %r, err %r" % ("none within %d s" % BOUND_S if status is None else status, out[-600:],
                                          err[-600:])


def check_cores(source, env):
    allowed = sorted(os.sched_getaffinity(0))
    missing = 99 if 99 not in allowed else allowed[-1] + 1
    failures, n = [], 0
    scripts = sorted(s for s in os.listdir(os.path.join(source, "bench")) if s.endswith("_vs_ffmpeg.sh"))
    for script in scripts:
        before = BEFORE_CORES.get(script[:-len("_vs_ffmpeg.sh")], [])
        for cores in (str(missing), "%d,%d" % (allowed[0], missing)):
            n += 1
            status, out, err, left = run(["bash", os.path.join(source, "bench", script)] + before + [cores], env)
            named = re.search(r"\bcore %d\b" % missing, err)
            if status in (None, 0) or not named or out or left:
                failures.append("bench/%s %s: %s%s" % (script, " ".join(before + [cores]), shown(status, out, err),
                                                      ", left %s" % left if left else ""))
    return n, failures


def check_python(source, env):
    bench = os.path.join(source, "bench")
    failures, n = [], 0
    with tempfile.TemporaryDirectory(prefix="bench_scripts.") as top:
        not_executable = os.path.join(top, "program")
        with open(not_executable, "w") as f:
            f.write("#!/bin/sh\n")
        nowhere = os.path.join(top, "nowhere")
        # (script, arguments, status 0 with the usage, else a status other
        # than 0 with a line naming this)
        cases = [("app_stream.py", ["--help"], None), ("app_stream.py", ["-h"], None),
                 ("ctl_receive_vs_ffmpeg.py", ["--help"], None), ("xfer_throughput.py", ["--help"], None),
                 ("app_stream.py", [nowhere, "1"], nowhere),
                 ("app_stream.py", [not_executable, "1"], not_executable),
                 ("ctl_receive_vs_ffmpeg.py", [nowhere, "1"], nowhere),
                 ("xfer_throughput.py", [nowhere], nowhere),
                 ("xfer_throughput.py", [sys.executable, nowhere], nowhere)]
        for script, args, names in cases:
            n += 1
            tmp = os.path.join(top, "tmp")
            os.mkdir(tmp)
            status, out, err, left = run([sys.executable, os.path.join(bench, script)] + args,
                                         dict(env, TMPDIR=tmp))
            kept = os.listdir(tmp)
            shutil.rmtree(tmp)
            if names is None:
                good = status == 0 and out.startswith("usage:") and not err
            else:
                good = status not in (None, 0) and names in err and "Traceback" not in err
            if not good or left or kept:
                failures.append("bench/%s %s: %s%s%s" % (script, " ".join(args), shown(status, out, err),
                                                        ", left running %s" % left if left else "",
                                                        ", left in TMPDIR %s" % kept if kept else ""))
    return n, failures


def check_short_camera(source, build, env):
    bench = os.path.join(build, "bench", "bench_camera_movie")
    if not os.access(bench, os.X_OK) or not shutil.which("ffmpeg"):
        print("skipped: needs %s and ffmpeg" % bench)
        sys.exit(77)
    cores = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2])
    # ffmpeg's side short: only our side's ratio is judged.
    env = dict(env, MIREVO_BENCH_RUNS="1", MIREVO_BENCH_LONG="60", MIREVO_BENCH_SHORT="30")
    status, out, err, left = run(["bash", os.path.join(source, "bench", "camera_movie_vs_ffmpeg.sh"), cores, "1"], env)
    ratio = [line for line in out.splitlines() if line.startswith("ratio ours/ffmpeg")]
    want = "ratio ours/ffmpeg, cpu_ms_per_frame medians: not measurable: fewer than 30 frames a run (1)"
    if status != 0 or len(ratio) != 1 or not ratio[0].startswith(want) or left:
        return 1, ["bench/camera_movie_vs_ffmpeg.sh %s 1: %s%s" % (cores, shown(status, out, err),
                                                                  ", left %s" % left if left else "")]
    return 1, []


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in ("cores", "python", "short_camera"):
        print(__doc__.split("\n\n", 1)[1], file=sys.stderr)
        return 2
    source, build, case = sys.argv[1:]
    env = dict(os.environ, MIREVO_BUILD_DIR=build)
    if case == "cores":
        n, failures = check_cores(source, env)
    elif case == "python":
        n, failures = check_python(source, env)
    else:
        n, failures = check_short_camera(source, build, env)
    for f in failures:
        print(f)
    print("%s: checked %d runs, %d failures" % (case, n, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    # Ended by its runner, the test still leaves through its finally blocks.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    sys.exit(main())
