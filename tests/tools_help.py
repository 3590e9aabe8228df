#!/usr/bin/env python3
"""Every test program and script answers --help (and -h) with its usage on
standard output and status 0, and an unknown option with its usage on
standard error and its usage-error status; a script given an argument it
cannot take (scripts/fuzz given a number of seconds that is not one) says so
with its usage and status 2 before it installs or builds anything.

usage: tools_help.py SOURCE_DIR BUILD_DIR NAME=PATH...

NAME=PATH: a test program built here; the scripts are taken from
SOURCE_DIR/scripts and SOURCE_DIR/bench (the comparisons with ffmpeg, whose
first argument is otherwise a list of cores, and the Python benchmarks,
whose first argument is otherwise a program or a build folder). Asking for
help builds, installs and starts nothing. Every other executable file below
BUILD_DIR/tests is a GoogleTest suite, which answers --help with GoogleTest's
own text: a file there that is neither (a library the linker left
executable, a program missing from the list) is named. And a script that
cannot work for its user says so first: scripts/netns-avahi start, run by a
user who is not root (nobody, when this test runs as root), ends with its
own line and makes nothing.
"""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

# The status of an unknown option, whether it prints the usage on standard
# error, and the arguments that go before it (a program that first takes a
# file reads options after it); None: the program reads no options (an
# unknown one is taken as a file), so only --help is asked.
UNKNOWN = {
    "aac_encode": (2, True),
    "agent_harness": (2, True),
    "areader_dump": (2, True, "FILE"),
    "ctl_fetch": (2, True),
    "ctl_receive": (2, True),
    "ctl_record": (2, True),
    "esocket_probe": (2, True),
    "hls_stream": (2, True),
    "journal_sample": (2, True),
    "mirevo": (2, True),
    "mix_props": (2, True),
    "mix_render": (2, True),
    "mlib_dump": (2, True),
    "qtf_dump": (2, True, "PATH"),
    "rtmp_dump": None,
    "rtmp_publish": (2, True),
    "rtp_play": (2, True),
    "server_harness": (2, True),
    "shape_eval": (1, False),
    "throttle_trace": (2, True),
    "ts_segment": (2, True),
    "vdec_dump": (2, True),
    "vreader_dump": (2, True, "MOVIE"),
}
SCRIPTS = ["scripts/" + s for s in ["bench", "build", "fuzz", "netns-avahi", "run", "sanitize", "setup-deps", "test"]]
BENCH_SCRIPTS = ["camera_movie", "hls_stream", "maker", "multiview", "overlay", "pushable", "rtmp_publish", "rtmp_tx",
                 "transition", "vp8", "vsource"]
SCRIPTS += ["bench/" + s + "_vs_ffmpeg.sh" for s in BENCH_SCRIPTS]
# Arguments a script refuses with its usage on standard error and status 2,
# before it installs, builds or runs anything (it sees only the commands
# that its usage needs, as with --help).
REFUSED = {"scripts/fuzz": ["abc", "-5", "0,", "0", "1 2", "--no-such-option"]}
# Python benchmarks: the status of an unknown option and whether it prints
# the usage on standard error, as UNKNOWN.
PYTHON_BENCH = {"app_stream.py": (2, True), "ctl_receive_vs_ffmpeg.py": (2, True), "xfer_throughput.py": (2, True)}


def run(cmd, env=None):
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120, env=env)
    except subprocess.TimeoutExpired:
        return None
    except FileNotFoundError:
        return subprocess.CompletedProcess(cmd, 127, "", "not built")
    return p


def has_usage(text):
    return any(line.startswith("usage") for line in text.splitlines())


def executables(top):
    """The regular files below top (CMake's own folders left out) that carry
    an execute bit."""
    found = []
    for folder, dirs, files in os.walk(top):
        dirs[:] = sorted(d for d in dirs if d != "CMakeFiles")
        for name in sorted(files):
            path = os.path.join(folder, name)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode) and st.st_mode & 0o111:
                found.append(path)
    return found


def needs_root(source):
    """The failures of scripts/netns-avahi start by a user who is not
    root."""
    as_user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if os.getuid() == 0 else []
    with tempfile.TemporaryDirectory(prefix="tools_help.") as top:
        os.chmod(top, 0o755)
        net = os.path.join(top, "net")
        # A copy: the checkout may lie in a folder that only its owner may enter.
        script = shutil.copy(os.path.join(source, "scripts", "netns-avahi"), top)
        p = run(as_user + ["bash", script, "start", net])
        if p is None:
            return ["netns-avahi start (not root): no end within 120 s"]
        first = (p.stderr.splitlines() or [""])[0]
        if p.returncode == 0 or not first.startswith("netns-avahi: network namespaces need root") or \
                os.path.lexists(net):
            return [f"netns-avahi start (not root): status {p.returncode}, first line {first!r}, "
                    f"{'made' if os.path.lexists(net) else 'did not make'} its folder"]
    return []


def main():
    if len(sys.argv) < 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    source, build = sys.argv[1:3]
    tools = dict(a.split("=", 1) for a in sys.argv[3:])
    failures = []
    named = {os.path.realpath(path) for path in tools.values()}
    suites = [path for path in executables(os.path.join(build, "tests")) if os.path.realpath(path) not in named]
    for path in suites:
        p = run([path, "--help"])
        if p is None or p.returncode != 0 or "Google Test" not in p.stdout:
            failures.append(f"{os.path.relpath(path, build)}: executable, but neither a test program of the list nor "
                            "a GoogleTest suite: --help gives " +
                            ("no end within 120 s" if p is None else f"status {p.returncode}, out {p.stdout[:200]!r}"))
    # The scripts see only the commands their usage needs: one that did not
    # answer --help would fail at once instead of installing and building.
    with tempfile.TemporaryDirectory(prefix="tools_help.") as bare:
        for c in ("bash", "cat", "dirname", "sed"):
            os.symlink(shutil.which(c), os.path.join(bare, c))
        script_env = dict(os.environ, PATH=bare)
        cases = [(name, [path], UNKNOWN.get(name, "missing"), None) for name, path in sorted(tools.items())]
        cases += [(s, ["bash", os.path.join(source, s)], None, script_env) for s in SCRIPTS]
        cases += [("bench/" + s, [sys.executable, os.path.join(source, "bench", s)], unknown, script_env)
                  for s, unknown in sorted(PYTHON_BENCH.items())]
        listed = {s for s in SCRIPTS if s.startswith("bench/")} | {"bench/" + s for s in PYTHON_BENCH}
        failures += [f"bench/{s}: not in this test's table" for s in sorted(os.listdir(os.path.join(source, "bench")))
                     if s.endswith(("_vs_ffmpeg.sh", ".py")) and "bench/" + s not in listed]
        for name, cmd, unknown, env in cases:
            if unknown == "missing":
                failures.append(f"{name}: not in this test's table")
                continue
            for flag in ("--help", "-h"):
                p = run(cmd + [flag], env)
                if p is None:
                    failures.append(f"{name} {flag}: no end within 120 s")
                elif p.returncode != 0 or not has_usage(p.stdout) or p.stderr:
                    failures.append(f"{name} {flag}: status {p.returncode}, out {p.stdout!r}, err {p.stderr!r}")
            if unknown is None:
                continue
            status, usage, *before = unknown
            p = run(cmd + before + ["--no-such-option"])
            if p is None:
                failures.append(f"{name} --no-such-option: no end within 120 s")
            elif p.returncode != status or has_usage(p.stdout) or has_usage(p.stderr) != usage:
                failures.append(f"{name} --no-such-option: status {p.returncode}, out {p.stdout!r}, err {p.stderr!r}")
        for name, refused in sorted(REFUSED.items()):
            for arg in refused:
                p = run(["bash", os.path.join(source, name), arg], script_env)
                if p is None:
                    failures.append(f"{name} {arg!r}: no end within 120 s")
                elif p.returncode != 2 or p.stdout or not has_usage(p.stderr):
                    failures.append(f"{name} {arg!r}: status {p.returncode}, out {p.stdout!r}, err {p.stderr!r}")
    failures += needs_root(source)
    for f in failures:
        print(f)
    print(f"checked {len(cases)} programs and scripts and {len(suites)} other executables, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    # Ended by its runner, the test still leaves through its finally blocks.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    sys.exit(main())
