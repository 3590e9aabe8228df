#!/usr/bin/env python3
"""The benchmark scripts on bad input.

usage: bench_scripts_test.py SOURCE_DIR BUILD_DIR CASE

CASE:
  cores         every bench/*_vs_ffmpeg.sh given a core this machine lacks,
                or a list with an empty item (",0", "0,,1", "0,"), ends at
                once, before it makes or runs anything, with a status other
                than 0 and a line naming the core or the list;
  python        the Python benchmarks answer --help with their usage and
                status 0, and a program that is not there with a line and
                a status other than 0, and leave no process (Xvfb, a
                harness) and no temporary folder behind;
  short_camera  bench/camera_movie_vs_ffmpeg.sh with 1 frame prints its
                ratio as "not measurable", never as a figure (skips, status
                77, without bench_camera_movie or ffmpeg);
  threads       bench/vs_ffmpeg_lib.sh gives both sides as many threads as
                the list names distinct cores ("0-3" four, "0,0" one);
  no_figure     bench/ctl_receive_vs_ffmpeg.py (with a stand-in harness and
                controller) prints no hand-over delay for VP8, whose pictures
                carry no time, and no CPU per picture where no picture came,
                but says that they are not measurable (skips, status 77,
                without tshark or ffmpeg, or where tshark cannot capture);
  interrupt     bench/app_stream.py (with a stand-in program) given SIGINT,
                and SIGINT again during its clean-up, or a hang-up (SIGHUP
                to its process group, twice), ends with one line and status
                130 (129 for the hang-up), no traceback, and leaves no
                process and no temporary folder; under nohup a hang-up
                neither ends it nor resets its X server (skips, status 77,
                without Xvfb, xsetroot or ffmpeg);
  killed        bench/app_stream.py (with a stand-in program) killed with
                SIGKILL, alone or with its whole job, leaves no process and
                no temporary folder (skips as interrupt does);
  refusals      the RTMP comparisons (a copy of them in a checkout of their
                own) refuse a number of seconds that is not one with status
                2 and the usage, and say which program is not built, or that
                the checkout's nginx is missing, before they make or run
                anything.
"""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

# The arguments before the cores (rtmp_tx takes its seconds first).
BEFORE_CORES = {"rtmp_tx": ["1"]}
# Each run's bound against a hang; the scripts that check their cores end
# in well under a second at rest and in about 3 s at a load of 120 on 8
# cores.
BOUND_S = 60
# The runs of real tools (1080p pictures rendered and encoded on two cores;
# tshark, twice a run) take about 10 s on an idle machine and over a minute
# beside the whole suite (tshark alone has taken 65 s to start).
TOOLS_BOUND_S = 600
# What a hang leaves is asked to end first, so that the scripts' traps
# remove their temporary folders (hundreds of MB of pictures).
TERM_GRACE_S = 10


def session_members(sid):
    """The processes of session sid, as "pid name", but for those that ended
    and wait to be reaped (orphans wait for init, which may be slow to reap
    them, as in a container)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue
        name, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if int(rest[3]) == sid and rest[0] != "Z":
            found.append((int(pid), name))
    return found


def run(cmd, env, bound=BOUND_S):
    """Status, output and error output of cmd run in a session of its own,
    and the processes it left in that session (ended here)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                             start_new_session=True)
        return finish(p, out, err, bound)


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass  # it ended meanwhile (a short-lived command of a stand-in)


def finish(p, out, err, bound=BOUND_S):
    """Waits for p (bound in seconds), ends what it left in its session;
    its status (None when it hung), output, error output and what it left."""
    try:
        status = p.wait(timeout=bound)
    except subprocess.TimeoutExpired:
        status = None
    left = session_members(p.pid)
    if status is None:
        signal_all([pid for pid, _ in left], signal.SIGTERM)
        end = time.monotonic() + TERM_GRACE_S
        while session_members(p.pid) and time.monotonic() < end:
            time.sleep(0.05)
    signal_all([pid for pid, _ in session_members(p.pid)], signal.SIGKILL)
    if status is None:
        p.wait()
    out.seek(0)
    err.seek(0)
    return status, out.read().decode(errors="replace"), err.read().decode(errors="replace"), left


def shown(status, out, err, bound=BOUND_S):
    return "status %s, out %r, err %r" % ("none within %d s" % bound if status is None else status, out[-600:],
                                          err[-600:])


def check_cores(source, env):
    allowed = sorted(os.sched_getaffinity(0))
    missing = 99 if 99 not in allowed else allowed[-1] + 1
    # (cores, what the line names): a core this machine lacks, alone and
    # after one it has, and lists with an empty item (first, inside, last).
    # The ctest bound of this case counts these five runs a script.
    cases = [(str(missing), r"\bcore %d\b" % missing), ("%d,%d" % (allowed[0], missing), r"\bcore %d\b" % missing)]
    cases += [(bad, re.escape("'%s' is not a list of cores" % bad)) for bad in (",0", "0,,1", "0,")]
    failures, n = [], 0
    scripts = sorted(s for s in os.listdir(os.path.join(source, "bench")) if s.endswith("_vs_ffmpeg.sh"))
    for script in scripts:
        before = BEFORE_CORES.get(script[:-len("_vs_ffmpeg.sh")], [])
        for cores, names in cases:
            n += 1
            status, out, err, left = run(["bash", os.path.join(source, "bench", script)] + before + [cores], env)
            named = re.search(names, err)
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
    status, out, err, left = run(["bash", os.path.join(source, "bench", "camera_movie_vs_ffmpeg.sh"), cores, "1"], env,
                                 TOOLS_BOUND_S)
    ratio = [line for line in out.splitlines() if line.startswith("ratio ours/ffmpeg")]
    want = "ratio ours/ffmpeg, cpu_ms_per_frame medians: not measurable: fewer than 30 frames a run (1)"
    if status != 0 or len(ratio) != 1 or not ratio[0].startswith(want) or left:
        return 1, ["bench/camera_movie_vs_ffmpeg.sh %s 1: %s%s" % (cores, shown(status, out, err, TOOLS_BOUND_S),
                                                                  ", left %s" % left if left else "")]
    return 1, []


def check_threads(source, env):
    allowed = set(os.sched_getaffinity(0))
    low = min(allowed)
    # (list, distinct cores it names); lists over cores this machine lacks
    # are left out.
    cases = [("%d,%d" % (low, low), 1), ("%d-%d" % (low, low), 1), ("%d-%d" % (low, low + 3), 4),
             ("%d,%d" % (low, low + 1), 2), ("%d,%d-%d" % (low, low + 2, low + 3), 3),
             ("%d-%d,%d" % (low, low + 1, low + 1), 2), ("%d-%d:2" % (low, low + 3), 2)]
    # Both sides' thread settings, the closing line, and whether a real time
    # below the CPU time counts as one core's impossibility.
    probe = ('cores=$1 build=/nonexistent; . "$2/bench/vs_ffmpeg_lib.sh"; echo "$LP_NUM_THREADS"; conditions; '
             'measured 2 1')
    failures, n = [], 0
    for cores, want in cases:
        named = set()
        for part in cores.split(","):
            first, _, rest = part.partition("-")
            last, _, step = rest.partition(":")
            named.update(range(int(first), int(last or first) + 1, int(step or 1)))
        if not named <= allowed:
            print("left out %s: this machine lacks some of its cores" % cores)
            continue
        n += 1
        status, out, err, left = run(["bash", "-c", probe, "threads", cores, source], env)
        lines = out.splitlines()
        good = (status == 0 and len(lines) == 3 and lines[0] == str(want) and
                ", cores %s, LP_NUM_THREADS=%d, ffmpeg -filter_threads %d;" % (cores, want, want) in lines[1] and
                ("real_time_below_CPU_time_on_one_core" in lines[2]) == (want == 1))
        if not good or left:
            failures.append("cores %s (%d distinct): %s" % (cores, want, shown(status, out, err)))
    return n, failures


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


# The stand-in controller's picture lines per codec ("pts" as it prints
# them), and what ctl_receive_vs_ffmpeg.py must print of each codec: the
# stand-in harness sends nothing, so ffmpeg never has a picture to decode.
PICTURE_LINE = "frame n=%d pts=%s t=%d w=1280 h=720 md5=%s file=-\n"
NO_FIGURE_CASES = [
    ("pictures", {"h264": ["0", "33333", "66666"], "vp8": ["-", "-", "-"]},
     {"h264: ctl_receive pictures=3 cpu/picture=": "hand-over delay beyond the earliest: median=",
      "vp8: ctl_receive pictures=3 cpu/picture=":
          "hand-over delay beyond the earliest: not measurable (VP8 pictures carry no time)"}),
    ("no pictures", {"h264": [], "vp8": []},
     {"%s: ctl_receive pictures=0 cpu/picture: not measurable (no picture received)" % c:
          "hand-over delay beyond the earliest: not measurable (no picture received)" for c in ("h264", "vp8")}),
]


def check_no_figure(source, env):
    if not shutil.which("tshark") or not shutil.which("ffmpeg"):
        print("skipped: needs tshark and ffmpeg")
        sys.exit(77)
    failures, n = [], 0
    with tempfile.TemporaryDirectory(prefix="bench_scripts.") as top, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as held:
        # The port the stand-in harness names, held so that nothing else
        # sends from it.
        held.bind(("127.0.0.1", 0))
        build = os.path.join(top, "build")
        os.makedirs(os.path.join(build, "tests", "source"))
        os.makedirs(os.path.join(build, "tests", "peer"))
        executable(os.path.join(build, "tests", "source", "agent_harness"),
                   "#!/bin/sh\necho %d\nexec sleep infinity\n" % held.getsockname()[1])
        for name, pictures, want in NO_FIGURE_CASES:
            n += 1
            body = "".join('  *" --codec %s "*) printf "%s" ;;\n'
                           % (codec, "".join(PICTURE_LINE % (i, pts, 33333 * i, "0" * 32) for i, pts in enumerate(p)))
                           for codec, p in pictures.items())
            executable(os.path.join(build, "tests", "peer", "ctl_receive"),
                       '#!/bin/sh\ncase " $* " in\n%sesac\n' % body)
            tmp = os.path.join(top, "tmp")
            os.mkdir(tmp)
            status, out, err, left = run([sys.executable, os.path.join(source, "bench", "ctl_receive_vs_ffmpeg.py"),
                                          build, "1"], dict(env, TMPDIR=tmp), TOOLS_BOUND_S)
            kept = os.listdir(tmp)
            shutil.rmtree(tmp)
            # tshark's own words where it cannot capture here: no permission,
            # no loopback interface (or one that is down), no dumpcap that
            # this user may run. Where it ends for another reason, the case
            # fails.
            if "tshark captures nothing" in err and any(w in err for w in (
                    "You do not have permission to capture", "There is no device named",
                    "There are no interfaces on which a capture can be done", "is not up", "Couldn't run")):
                print("skipped: tshark cannot capture on the loopback interface here: %s" % err.strip())
                sys.exit(77)
            lines = out.splitlines()
            bad = []
            for start, rest in want.items():
                line = next((line for line in lines if line.startswith(start)), None)
                if line is None or rest not in line:
                    bad.append("no line %r ... %r" % (start, rest))
            for codec in ("h264", "vp8"):
                # The stand-in harness sent nothing: ffmpeg decoded nothing.
                line = "%s: ffmpeg      pictures=0 cpu/picture: not measurable (no picture decoded) " % codec
                if not any(x.startswith(line) for x in lines):
                    bad.append("no line %r" % line)
            if status != 0 or bad or left or kept:
                failures.append("%s: %s; %s%s%s" % (name, "; ".join(bad), shown(status, out, err, TOOLS_BOUND_S),
                                                     ", left running %s" % left if left else "",
                                                     ", left in TMPDIR %s" % kept if kept else ""))
    return n, failures


def waited(cond, what, proc, seconds=BOUND_S):
    """Waits for cond() while proc runs; a failure text when it did not come."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return None
        if proc.poll() is not None:
            return "it ended (status %s) before %s" % (proc.returncode, what)
        time.sleep(0.01)
    return "no %s within %d s" % (what, seconds)


# The stand-in program: it notes that it runs and on which display, and
# when it is told to end (SIGTERM) it notes that and lingers a second, so
# that the clean-up that stops it is still going on when the second SIGINT
# comes.
STANDIN_PROGRAM = """#!/bin/sh
trap 'touch "$APP_STREAM_TEST_MARK.term"; sleep 1; exit 0' TERM
echo "$DISPLAY" >"$APP_STREAM_TEST_MARK.display"
touch "$APP_STREAM_TEST_MARK.started"
while :; do sleep 0.05; done
"""
# (the first signal and when it goes, the second and when it goes, whether
# SIGHUP comes ignored as nohup leaves it, the status): "folder" as soon as
# the script's temporary folder is there (Xvfb starting), "program" when
# the program runs, "at once" right after the first, "stopping" when the
# clean-up is stopping the program. A hang-up interrupts it as Ctrl-C does
# (a shell passes it on to its jobs after the terminal's, hence two), but
# not under nohup: the SIGINT after it does, and the display the program
# uses stays (an X server resets on SIGHUP, dropping its clients).
INTERRUPT_CASES = [
    (signal.SIGINT, "folder", signal.SIGINT, "at once", False, 130),
    (signal.SIGINT, "program", signal.SIGINT, "at once", False, 130),
    (signal.SIGINT, "program", signal.SIGINT, "stopping", False, 130),
    (signal.SIGHUP, "folder", signal.SIGHUP, "at once", False, 129),
    (signal.SIGHUP, "program", signal.SIGHUP, "at once", False, 129),
    (signal.SIGHUP, "program", signal.SIGINT, "at once", True, 130),
]


def received(sock, n):
    """n bytes from sock, or fewer when it was closed first."""
    got = b""
    while len(got) < n:
        more = sock.recv(n - len(got))
        if not more:
            break
        got += more
    return got


def x_connection(display):
    """A connection to the X server of display (":N"), set up."""
    sock = socket.socket(socket.AF_UNIX)
    sock.settimeout(BOUND_S)
    try:
        sock.connect("\0/tmp/.X11-unix/X" + display[1:])
    except OSError:
        sock.connect("/tmp/.X11-unix/X" + display[1:])
    # Little-endian, protocol 11.0, no authorisation.
    sock.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
    head = received(sock, 8)
    if len(head) < 8 or head[0] != 1:
        sock.close()
        raise OSError("the X server on %s refused the connection" % display)
    received(sock, 4 * struct.unpack("<H", head[6:8])[0])
    return sock


def x_answers(sock):
    """Whether the X server still answers on sock: two round trips
    (GetInputFocus), as one read before a pending reset may still be
    answered."""
    try:
        for _ in range(2):
            sock.sendall(struct.pack("<BxH", 43, 1))
            if received(sock, 32)[:1] != b"\x01":
                return False
    except OSError:
        return False
    return True


def app_stream_runs(cases, tools):
    """Each case with what a run of bench/app_stream.py with the stand-in
    program takes: the program, the prefix of its marks and an empty folder
    for TMPDIR, which goes after the case with the marks. Skips (status 77)
    without the tools."""
    for tool in tools:
        if not shutil.which(tool):
            print("skipped: needs %s" % tool)
            sys.exit(77)
    with tempfile.TemporaryDirectory(prefix="bench_scripts.") as top:
        program = os.path.join(top, "program")
        executable(program, STANDIN_PROGRAM)
        mark = os.path.join(top, "mark")
        for case in cases:
            tmp = os.path.join(top, "tmp")
            os.mkdir(tmp)
            yield case, program, mark, tmp
            shutil.rmtree(tmp)
            for suffix in (".started", ".term", ".display"):
                if os.path.exists(mark + suffix):
                    os.remove(mark + suffix)


def check_interrupt(source, env):
    failures, n = [], 0
    for case, program, mark, tmp in app_stream_runs(INTERRUPT_CASES, ("Xvfb", "xsetroot", "ffmpeg")):
        sig1, first, sig2, second, nohup, want = case
        n += 1
        started, stopping, display = mark + ".started", mark + ".term", mark + ".display"
        ready = {"folder": lambda: any(x.startswith("app_stream_") for x in os.listdir(tmp)),
                 "program": lambda: os.path.exists(started)}[first]

        def signals(hup=signal.SIG_IGN if nohup else signal.SIG_DFL):
            # SIGINT as a terminal's Ctrl-C finds it, and SIGHUP as its
            # hang-up does, whatever this test inherited (a background
            # job's SIGINT is ignored, and so is SIGHUP under nohup).
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            signal.signal(signal.SIGHUP, hup)

        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.Popen([sys.executable, os.path.join(source, "bench", "app_stream.py"), program, "30"],
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                 env=dict(env, TMPDIR=tmp, APP_STREAM_TEST_MARK=mark), start_new_session=True,
                                 preexec_fn=signals)

            def send(sig):
                # A hang-up goes to the whole process group, as the
                # terminal and the shell send it; SIGINT only to the
                # script, so that its clean-up still has the program to
                # stop.
                if sig == signal.SIGHUP:
                    os.killpg(p.pid, sig)
                else:
                    p.send_signal(sig)

            why = waited(ready, "start (%s)" % first, p)
            if why is None:
                # Under nohup, a client of the display from before the
                # hang-up, as the program is.
                x = None
                if nohup:
                    with open(display) as f:
                        x = x_connection(f.read().strip())
                send(sig1)
                if x:
                    if not x_answers(x):
                        why = "the X server dropped its clients on the hang-up"
                    x.close()
                if second == "stopping":
                    why = waited(lambda: os.path.exists(stopping), "clean-up stopping the program", p)
                if p.poll() is None:
                    send(sig2)
            status, out, err, left = finish(p, out, err)
        kept = os.listdir(tmp)
        if why or status != want or err != "app_stream: interrupted\n" or out or left or kept:
            failures.append("%s%s at %s, %s %s: %s%s%s%s" % (
                "under nohup, " if nohup else "", sig1.name, first, sig2.name, second,
                why + "; " if why else "", shown(status, out, err), ", left running %s" % left if left else "",
                ", left in TMPDIR %s" % kept if kept else ""))
    return n, failures


# (who is killed, whether with the program's whole process group): the
# script alone leaves the program and Xvfb orphans, and with its job Xvfb,
# in a process group of its own.
KILLED_CASES = [("the script", False), ("its job", True)]


def check_killed(source, env):
    failures, n = [], 0
    for (who, job), program, mark, tmp in app_stream_runs(KILLED_CASES, ("Xvfb", "xsetroot", "ffmpeg", "setpriv")):
        n += 1
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.Popen([sys.executable, os.path.join(source, "bench", "app_stream.py"), program, "30"],
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                 env=dict(env, TMPDIR=tmp, APP_STREAM_TEST_MARK=mark), start_new_session=True)
            why = waited(lambda: os.path.exists(mark + ".started"), "start (program)", p)
            if why is None:
                if job:
                    os.killpg(p.pid, signal.SIGKILL)
                else:
                    p.kill()
                p.wait()
                # What it left ends, and removes the folders, on its own.
                end = time.monotonic() + BOUND_S
                while (session_members(p.pid) or os.listdir(tmp)) and time.monotonic() < end:
                    time.sleep(0.05)
            status, out, err, left = finish(p, out, err)
        kept = os.listdir(tmp)
        if why or left or kept:
            failures.append("SIGKILL to %s: %s%s%s%s" % (
                who, why + "; " if why else "", shown(status, out, err),
                ", left running %s" % left if left else "", ", left in TMPDIR %s" % kept if kept else ""))
    return n, failures


# (script, arguments, whether what it runs is built, status, what its line
# on standard error says); CORE stands for a core of this machine, CHECKOUT
# for the checkout the copy runs in.
REFUSAL_CASES = [("rtmp_tx", [bad], False, 2, "'%s' is not a number of seconds" % bad)
                 for bad in ("x", "-5", "0,", "0")]
REFUSAL_CASES += [
    ("rtmp_tx", ["1", "CORE"], False, 1, "bench_rtmp_tx is not built"),
    ("rtmp_publish", ["CORE"], False, 1, "rtmp_publish is not built"),
    ("rtmp_tx", ["1", "CORE"], True, 1, "missing from CHECKOUT/.cache/nginx (run scripts/setup-deps)"),
    ("rtmp_publish", ["CORE"], True, 1, "missing from CHECKOUT/.cache/nginx (run scripts/setup-deps)"),
]


def check_refusals(source, env):
    core = str(min(os.sched_getaffinity(0)))
    failures, n = [], 0
    with tempfile.TemporaryDirectory(prefix="bench_scripts.") as top:
        # A checkout without the unpacked nginx, whatever this one has.
        checkout = os.path.join(top, "checkout")
        os.makedirs(os.path.join(checkout, "bench"))
        for name in ("rtmp_tx_vs_ffmpeg.sh", "rtmp_publish_vs_ffmpeg.sh", "vs_ffmpeg_lib.sh"):
            shutil.copy(os.path.join(source, "bench", name), os.path.join(checkout, "bench", name))
        built = os.path.join(top, "built")
        os.makedirs(os.path.join(built, "bench"))
        os.makedirs(os.path.join(built, "tests", "broadcast"))
        for program in ("bench/bench_rtmp_tx", "tests/broadcast/rtmp_publish"):
            executable(os.path.join(built, program), "#!/bin/sh\nexit 99\n")
        for script, args, is_built, want, says in REFUSAL_CASES:
            n += 1
            args = [core if a == "CORE" else a for a in args]
            says = says.replace("CHECKOUT", checkout)
            tmp = os.path.join(top, "tmp")
            os.mkdir(tmp)
            status, out, err, left = run(
                ["bash", os.path.join(checkout, "bench", script + "_vs_ffmpeg.sh")] + args,
                dict(env, TMPDIR=tmp, MIREVO_BUILD_DIR=built if is_built else os.path.join(top, "nothing")))
            kept = os.listdir(tmp)
            shutil.rmtree(tmp)
            usage = "\nusage: bench/%s_vs_ffmpeg.sh " % script
            if status != want or says not in err or (want == 2) != (usage in err) or out or left or kept:
                failures.append("bench/%s_vs_ffmpeg.sh %s%s: %s%s%s" % (
                    script, " ".join(args), " (built)" if is_built else "", shown(status, out, err),
                    ", left running %s" % left if left else "", ", left in TMPDIR %s" % kept if kept else ""))
    return n, failures


CASES = {"cores": lambda source, build, env: check_cores(source, env),
         "python": lambda source, build, env: check_python(source, env),
         "short_camera": check_short_camera,
         "threads": lambda source, build, env: check_threads(source, env),
         "no_figure": lambda source, build, env: check_no_figure(source, env),
         "interrupt": lambda source, build, env: check_interrupt(source, env),
         "killed": lambda source, build, env: check_killed(source, env),
         "refusals": lambda source, build, env: check_refusals(source, env)}


def report(case, n, failures):
    """Prints the failures of case's n runs and their count; the test's
    status."""
    for f in failures:
        print(f)
    print("%s: checked %d runs, %d failures" % (case, n, len(failures)))
    return 1 if failures else 0


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in CASES:
        print(__doc__.split("\n\n", 1)[1], file=sys.stderr)
        return 2
    source, build, case = sys.argv[1:]
    env = dict(os.environ, MIREVO_BUILD_DIR=build)
    return report(case, *CASES[case](source, build, env))


if __name__ == "__main__":
    # Ended by its runner, the test still leaves through its finally blocks.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    sys.exit(main())
