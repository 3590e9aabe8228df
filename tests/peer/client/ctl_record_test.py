#!/usr/bin/env python3
"""ctl_record: its command line, recordings it asks agent_harness for,
fetched with ctl_fetch and judged by ffprobe, recordings that fail on a
full media folder, and interrupts at every step of its start.

Each program runs with a home of its own; ctl_record's TMPDIR is a folder of
the test's, which must be empty again when it has ended.

Usage: ctl_record_test.py <ctl_record> command_line
       ctl_record_test.py <ctl_record> <ctl_fetch> <agent_harness> agent
       ctl_record_test.py <ctl_record> <agent_harness> disk_full
       ctl_record_test.py <ctl_record> <agent_harness> interrupt
Exit status 77 (skipped) when a tool or right the case needs is missing.
"""
import errno
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "server"))
from ctl_fetch_test import AgentHarness, Fetch, Harness, Lines, Relay, check_output, clean_env, fail, media_dir, sha, skip  # noqa: E402,E501
from ctl_fetch_disk_test import Namespace  # noqa: E402
from harness_wire_test import BYE, HELLO, ext_commands  # noqa: E402

LINE_RECORDING = re.compile(r"^recording mid=(\S+) name=(\S+)$")
LINE_RECORDED = re.compile(r"^recorded mid=(\S+) name=(\S+)$")
UUID = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$")


class Record(Lines):
    def __init__(self, ctl_record, port, home, tmp, args, prefix=()):
        self.began = time.monotonic()
        self.log = tempfile.TemporaryFile()
        env = clean_env(home)
        env["TMPDIR"] = tmp
        super().__init__(list(prefix) + [ctl_record, "--host", "127.0.0.1", "--port", str(port)] + args, env=env,
                         stderr=self.log)

    def stderr(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")


def run(args, env=None):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, env=env)


def case_command_line(tools, top):
    """--help answers with the usage and 0; a bad command line gets the usage
    and 2; a source that never answers ends with 1 and one line that says so."""
    ctl_record = tools[0]
    res = run([ctl_record, "--help"])
    if res.returncode != 0 or not res.stdout.startswith("usage: ctl_record --host ADDR --port N --seconds S"):
        fail("--help: %d %r %r" % (res.returncode, res.stdout, res.stderr))
    bad = [
        [],
        ["--host", "127.0.0.1", "--port", "1977"],  # no --seconds
        ["--host", "127.0.0.1", "--seconds", "2"],  # no --port
        ["--host", "127.0.0.1", "--port", "1977", "--seconds", "0"],
        ["--host", "127.0.0.1", "--port", "1977", "--seconds", "two"],
        ["--host", "127.0.0.1", "--port", "70000", "--seconds", "2"],
        ["--host", "127.0.0.1", "--port", "1977", "--seconds", "2", "--timeout", "-1"],
        ["--host", "127.0.0.1", "--port", "1977", "--seconds", "2", "--mid", "a;b"],
        ["--host", "127.0.0.1", "--port", "1977", "--seconds", "2", "--name", ""],
        ["--host", "127.0.0.1", "--port", "1977", "--seconds", "2", "--what", "x"],
        ["--host", "127.0.0.1", "--port", "1977", "--seconds"],
    ]
    for args in bad:
        res = run([ctl_record] + args)
        if res.returncode != 2 or res.stdout or not res.stderr.startswith("usage: ctl_record"):
            fail("%r: %d %r %r" % (args, res.returncode, res.stdout, res.stderr))
    # A socket that takes the datagrams and never answers.
    quiet = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    quiet.bind(("127.0.0.1", 0))
    tmp = os.path.join(top, "tmp")
    os.mkdir(tmp)
    env = clean_env(top)
    env["TMPDIR"] = tmp
    res = run([ctl_record, "--host", "127.0.0.1", "--port", str(quiet.getsockname()[1]), "--seconds", "1",
               "--timeout", "1"], env=env)
    quiet.close()
    ours = [line for line in res.stderr.splitlines() if line.startswith("ctl_record:")]
    if res.returncode != 1 or res.stdout or ours != ["ctl_record: no WELCOME"]:
        fail("a silent source: %d %r %r" % (res.returncode, res.stdout, res.stderr))
    if os.listdir(tmp):
        fail("left behind: %r" % os.listdir(tmp))


def judge_movie(path, seconds, rec):
    """Every picture decodes, and the movie lasts about as long as asked: at
    least nearly that, and no longer than the run of ctl_record (rec, waited
    for to its end) that asked for it. How many pictures it holds depends on
    the machine's load (one, on a source starved of processor time)."""
    res = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
               "stream=codec_name,width,height,nb_read_frames:format=duration", "-of", "default=nw=1", path])
    fields = dict(line.split("=", 1) for line in res.stdout.split())
    if res.returncode != 0 or res.stderr.strip() or fields.get("codec_name") != "h264" or \
            int(fields.get("nb_read_frames", "0")) < 1 or int(fields.get("width", "0")) < 16:
        fail("ffprobe %s: %r %r" % (path, res.stdout, res.stderr))
    # The recording runs from the first picture for the seconds asked; the
    # duration of the last picture is the only slack. How much longer it
    # runs depends on how soon the source takes REC_OFF, which a loaded
    # machine delays: the upper bound is the time ctl_record ran, which
    # waits for the end. (A movie of one picture has no duration.)
    duration = fields.get("duration", "N/A")
    if int(fields["nb_read_frames"]) > 1 and (duration == "N/A" or not seconds * 0.8 <= float(duration) <= rec.took):
        fail("%s lasts %s s for %g s asked, in a run of %.3f s" % (path, duration, seconds, rec.took))
    # Every picture decoded (-count_frames decodes them all), each with its
    # own time, later than the one before.
    res = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts", "-of",
               "csv=p=0", path])
    pts = [int(t) for t in res.stdout.split()]
    if res.returncode != 0 or res.stderr.strip() or len(pts) != int(fields["nb_read_frames"]) or \
            any(b <= a for a, b in zip(pts, pts[1:])):
        fail("frame times of %s: %r %r" % (path, res.stdout[:500], res.stderr))
    print("ffprobe: %s frames of %sx%s, %s s in %s" % (fields["nb_read_frames"], fields["width"], fields["height"],
                                                        duration, path))


def expect_recorded(rec, want_mid=None, want_name=None):
    code = rec.wait_exit()
    rec.took = time.monotonic() - rec.began
    if code != 0 or len(rec.lines) != 2:
        fail("exit %d, %r; log %s" % (code, rec.lines, rec.stderr()[-3000:]))
    first, last = LINE_RECORDING.match(rec.lines[0]), LINE_RECORDED.match(rec.lines[1])
    if not first or not last or first.groups() != last.groups():
        fail("lines %r" % rec.lines)
    mid, name = last.groups()
    if want_mid and mid != want_mid or want_name and name != want_name:
        fail("lines %r (want mid=%s name=%s)" % (rec.lines, want_mid, want_name))
    return mid, name


def case_agent(tools, top):
    """Recordings on the agent harness: one with the defaults, fetched by
    ctl_fetch; one with a name and id of the caller's; one stopped early; one
    whose source vanishes."""
    ctl_record, ctl_fetch, agent = tools
    if not shutil.which("ffprobe"):
        skip("ffprobe is not installed")
    homes = {k: os.path.join(top, k) for k in ("agent", "record", "fetch", "tmp")}
    for d in homes.values():
        os.mkdir(d)
    harness = AgentHarness(agent, homes["agent"])
    try:
        port = harness.port

        rec = Record(ctl_record, port, homes["record"], homes["tmp"], ["--seconds", "2"])
        mid, name = expect_recorded(rec)
        if not UUID.match(mid) or not re.match(r"^rec-\d{8}-\d{6}$", name):
            fail("default id and name: %r" % rec.lines)
        recording = os.path.join(media_dir(homes["agent"]), name + ".mov")
        with open(recording, "rb") as f:
            data = f.read()
        if os.listdir(homes["tmp"]):
            fail("left behind in TMPDIR: %r" % os.listdir(homes["tmp"]))
        if os.path.exists(media_dir(homes["record"])) and os.listdir(media_dir(homes["record"])):
            fail("ctl_record wrote into its media folder: %r" % os.listdir(media_dir(homes["record"])))

        fetch = Fetch(ctl_fetch, port, mid, homes["fetch"])
        code, lines = fetch.finish()
        res, path, nbytes = check_output(lines, name + ".mov", len(data))
        if code != 0 or res != 1 or nbytes != len(data):
            fail("ctl_fetch: exit %d, %r; log %s" % (code, lines[-1], fetch.stderr()[-2000:]))
        with open(path, "rb") as f:
            if sha(f.read()) != sha(data):
                fail("the fetched movie's SHA-256 differs from the recording's")
        judge_movie(path, 2, rec)

        # The caller's name (a blank in it comes out escaped) and id.
        rec = Record(ctl_record, port, homes["record"], homes["tmp"],
                     ["--seconds", "1", "--name", "take 2", "--mid", "T-2"])
        expect_recorded(rec, "T-2", "take%202")
        judge_movie(os.path.join(media_dir(homes["agent"]), "take 2.mov"), 1, rec)

        # SIGINT while recording: stopped at once, still waited for, status 1.
        rec = Record(ctl_record, port, homes["record"], homes["tmp"], ["--seconds", "3600", "--mid", "T-3"])
        rec.wait_for(lambda ls: len(ls) >= 1, "the recording line")
        rec.proc.send_signal(signal.SIGINT)
        code = rec.wait_exit()
        ours = [line for line in rec.stderr().splitlines() if line.startswith("ctl_record:")]
        if code != 1 or len(rec.lines) != 2 or not LINE_RECORDED.match(rec.lines[1]) or \
                ours != ["ctl_record: stopped early by a signal"]:
            fail("SIGINT: exit %d, %r; log %s" % (code, rec.lines, rec.stderr()[-2000:]))
        name = LINE_RECORDED.match(rec.lines[1]).group(2)
        res = run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                   os.path.join(media_dir(homes["agent"]), name + ".mov")])
        if res.returncode != 0 or res.stdout.strip() != "h264":
            fail("the movie stopped early: %r %r" % (res.stdout, res.stderr))
        if os.listdir(homes["tmp"]):
            fail("left behind in TMPDIR: %r" % os.listdir(homes["tmp"]))

        # A source that vanishes while it records: taken as gone (20 to 22 s
        # after its last datagram), one line, status 1.
        rec = Record(ctl_record, port, homes["record"], homes["tmp"], ["--seconds", "3600", "--mid", "T-4"])
        rec.wait_for(lambda ls: len(ls) >= 1, "the recording line")
        harness.proc.kill()
        code = rec.wait_exit()
        ours = [line for line in rec.stderr().splitlines() if line.startswith("ctl_record:")]
        if code != 1 or len(rec.lines) != 1 or len(ours) != 1 or \
                not re.match(r"^ctl_record: the source is gone: nothing came from it for \d+ ms while recording$",
                             ours[0]):
            fail("a vanished source: exit %d, %r; log %s" % (code, rec.lines, rec.stderr()[-2000:]))
    finally:
        harness.close()


def fill(path):
    """Writes path until its file system takes no byte more."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        for size in (1 << 16, 1 << 12, 1):
            while True:
                try:
                    os.write(fd, b"\0" * size)
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break
    finally:
        os.close(fd)


# A recording ends on the source's error: the media folder fills while it
# records, is full before it starts, or is full when the movie is written
# out. The tmpfs holds a few seconds of the harness's pictures (a fragment or
# two of the movie). The source writes nothing of a movie before its first
# fragment of 5 s is complete: a recording of 1 s into a full folder fails
# only at the final write-out, after REC_OFF.
ROOM = "256k"
DISK_FULL_CASES = [
    # (what, media folder full before the recording, seconds asked for,
    #  the error comes after REC_OFF)
    ("fills while recording", False, 3600, False),
    ("full at the start", True, 3600, False),
    ("full at the close", True, 1, True),
]
LINE_SOURCE_ERROR = re.compile(r"^ctl_record: the source reported error 2( while recording)?: (rec \S+.*)$")


def case_disk_full(tools, top):
    """A source whose media folder is a small tmpfs (in a mount namespace of
    its own) that runs out of room: ctl_record ends with status 1 and one
    line that carries the source's error text; it never says recorded. With
    waits of ten minutes, it can end within GUARD only on the error itself."""
    # Absolute: agent_harness starts in another mount namespace.
    ctl_record, agent = (os.path.abspath(t) for t in tools)
    for n, (what, full_at_start, seconds, at_close) in enumerate(DISK_FULL_CASES):
        homes = {k: os.path.join(top, "%s%d" % (k, n)) for k in ("agent", "record", "tmp")}
        for d in homes.values():
            os.mkdir(d)
        videos = os.path.join(homes["agent"], "Videos")
        os.mkdir(videos)
        ns = Namespace(videos, ROOM)
        harness = None
        try:
            if full_at_start:
                fill(ns.outside(os.path.join(videos, "filler")))
            harness = Harness([agent], env=clean_env(homes["agent"]), prefix=ns.run([]))
            rec = Record(ctl_record, harness.port, homes["record"], homes["tmp"],
                         ["--seconds", str(seconds), "--timeout", "600", "--mid", "F-%d" % n])
            code = rec.wait_exit()
            took = time.monotonic() - rec.began
            log = rec.stderr()
            ours = [line for line in log.splitlines() if line.startswith("ctl_record:")]
            said = LINE_SOURCE_ERROR.match(ours[0]) if len(ours) == 1 else None
            # Only an error during the recording comes while recording; at the
            # close, it can only be the recording that stopped.
            if code != 1 or any(LINE_RECORDED.match(line) for line in rec.lines) or not said or \
                    (said.group(1) is None) != at_close or (at_close and said.group(2) != "rec stopped: i/o error"):
                fail("%s: exit %d, %r, %r; log %s" % (what, code, rec.lines, ours, log[-3000:]))
            # The text the source sent, as the source logged it.
            harness.log.seek(0)
            source_log = harness.log.read().decode(errors="replace")
            if "svr: ERROR 2: %s\n" % said.group(2) not in source_log:
                fail("%s: %r is not the source's text; its log %s" % (what, said.group(2), source_log[-3000:]))
            # Stopped on a write after its start (filling while it records,
            # or at the close), the recording was started first.
            if (not full_at_start or at_close) and (len(rec.lines) != 1 or not LINE_RECORDING.match(rec.lines[0])):
                fail("%s: lines %r" % (what, rec.lines))
            if os.listdir(homes["tmp"]):
                fail("%s: left behind in TMPDIR: %r" % (what, os.listdir(homes["tmp"])))
            folder = ns.outside(media_dir(homes["agent"]))
            written = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))
            print("%s: %s after %.1f s, %d bytes in the media folder" % (what, ours[0], took, written))
        finally:
            if harness:
                harness.close()
            ns.close()


SWITCH_REQ, REC_ON, REC_OFF = 8, 23, 24
# A guard against a hung program, not something a case waits for.
GUARD = 60
LINE_SIGNAL = "ctl_record: stopped early by a signal"
LINE_SIGNAL_GONE = re.compile(r"^ctl_record: stopped early by a signal; the source is gone: nothing came from it "
                              r"for \d+ ms while recording$")


class HoldingRelay(Relay):
    """A relay that holds back every datagram of the source from the moment
    a controller's datagram carries the command hold_at (before that one is
    passed on): the controller has sent it and has no answer and no
    acknowledgement of it. Holding ends once the controller sends REC_OFF or
    BYE, or at release(). It notes every command id the controller sent."""

    def __init__(self, source_port, hold_at=None):
        super().__init__(source_port)
        self.hold_at = hold_at
        self.holding = threading.Event()
        self.released = threading.Event()
        self.sent = set()

    def going_up(self, data):
        ids = {cmd_id for _, cmd_id, _ in ext_commands(data)}
        self.sent |= ids
        if self.hold_at in ids:
            self.holding.set()
        if self.holding.is_set() and ids & {REC_OFF, BYE}:
            self.released.set()

    def release(self):
        self.released.set()

    def passes(self, rng, size):
        if rng is self.down and self.holding.is_set() and not self.released.is_set():
            return False
        return super().passes(rng, size)


def signal_state(pid, field, sig):
    """Whether ctl_record itself (after exec) has sig in the signal set
    `field` of its /proc status (SigBlk, SigIgn, ...)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return False
    return fields["Name"].strip() == "ctl_record" and bool(int(fields[field], 16) & (1 << (sig - 1)))


def signals_blocked(pid, sig=signal.SIGINT):
    """ctl_record has sig blocked: from then on it reads the signal instead
    of ending by its default action."""
    return signal_state(pid, "SigBlk", sig)


def wait_until(pred, what, guard=GUARD):
    """Until pred() holds (checked every 10 ms), `guard` seconds at most."""
    end = time.monotonic() + guard
    while not pred():
        if time.monotonic() > end:
            fail("hung waiting for %s (%d s)" % (what, guard))
        time.sleep(0.01)


def source_log(harness, start=0):
    harness.log.seek(start)
    return harness.log.read().decode(errors="replace")


# The moments of ctl_record's start at which a signal comes, from the first
# instant it can take one to past the acknowledgement of REC_ON, each with
# the command whose answers and acknowledgement the relay holds back from
# then on, what the test waits for before the signal, and whether REC_ON has
# been sent by then (before, it must never be).
INTERRUPT_MOMENTS = [
    ("its first instant", None, "blocked", False),
    ("HELLO unanswered", HELLO, "held", False),
    ("SWITCH_REQ unanswered", SWITCH_REQ, "held", False),
    ("REC_ON unacknowledged", REC_ON, "held", True),
    ("REC_ON taken by the source", None, "svr: start rec from client", True),
    ("recording", None, "line", True),
]


# What interrupts it: Ctrl-C, and the terminal that hangs up.
INTERRUPT_SIGNALS = [signal.SIGINT, signal.SIGHUP]


def case_interrupt(tools, top):
    """SIGINT or SIGHUP at each step of ctl_record's start: it ends with
    status 1 and the one line of an interrupt, sends REC_ON only if that came
    before the signal, and then stops the recording on the source (REC_OFF,
    its one "stop rec" after its "start rec") and waits until the movie is
    written out, which it reports: every movie in the source's media folder
    is reported and reads. Then a source that is gone when the signal
    comes: the same line says so. Last, under nohup a hang-up is no
    interrupt: the recording runs to its end."""
    ctl_record, agent = tools
    if not shutil.which("ffprobe"):
        skip("ffprobe is not installed")
    homes = {k: os.path.join(top, k) for k in ("agent", "record", "tmp")}
    for d in homes.values():
        os.mkdir(d)
    harness = AgentHarness(agent, homes["agent"])
    try:
        moments = [(sig, n, m) for sig in INTERRUPT_SIGNALS for n, m in enumerate(INTERRUPT_MOMENTS)]
        for sig, n, (moment, hold_at, wait, rec_on_sent) in moments:
            what = "%s, %s" % (sig.name, moment)
            relay = HoldingRelay(harness.port, hold_at)
            log_start = len(source_log(harness))
            try:
                mid, name = "I-%s-%d" % (sig.name, n), "int-%s-%d" % (sig.name, n)
                rec = Record(ctl_record, relay.port, homes["record"], homes["tmp"],
                             ["--seconds", "3600", "--mid", mid, "--name", name])
                if wait == "blocked":
                    wait_until(lambda: rec.proc.poll() is not None or signals_blocked(rec.proc.pid, sig),
                               "%s blocked" % sig.name)
                elif wait == "held":
                    if not relay.holding.wait(GUARD):
                        fail("%s: never sent: %r; log %s" % (what, relay.sent, rec.stderr()[-2000:]))
                elif wait == "line":
                    rec.wait_for(lambda ls: len(ls) >= 1, "the recording line")
                else:
                    wait_until(lambda: wait in source_log(harness, log_start), wait)
                rec.proc.send_signal(sig)
                # Held, the command stays unanswered until ctl_record says
                # what comes next; a bound keeps the test from deciding
                # whether that has to wait for an acknowledgement.
                relay.released.wait(2)
                relay.release()
                code = rec.wait_exit(GUARD)
            finally:
                relay.close()
            log = rec.stderr()
            ours = [line for line in log.splitlines() if line.startswith("ctl_record:")]
            if code != 1 or ours != [LINE_SIGNAL]:
                fail("%s: exit %d, %r, %r; log %s" % (what, code, rec.lines, ours, log[-3000:]))
            if (REC_ON in relay.sent) != rec_on_sent:
                fail("%s: REC_ON %s" % (what, "not sent" if rec_on_sent else "sent after the signal"))
            # Each start the source took was stopped by the controller.
            said = [line for line in source_log(harness, log_start).splitlines()
                    if line in ("svr: start rec from client", "svr: stop rec from client")]
            if said and said[-1] != "svr: stop rec from client":
                fail("%s: the recording left running: %r" % (what, said))
            # Every movie the source wrote is complete and reported, and one
            # reported as started is written.
            started = "recording mid=%s name=%s" % (mid, name)
            want = [started] if rec.lines[:1] == [started] else []
            movie = os.path.join(media_dir(homes["agent"]), name + ".mov")
            if want or os.path.exists(movie):
                want.append("recorded mid=%s name=%s" % (mid, name))
                res = run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", movie])
                if res.returncode != 0 or res.stdout.strip() != "h264":
                    fail("%s: the movie: %r %r" % (what, res.stdout, res.stderr))
            if rec.lines != want:
                fail("%s: lines %r, want %r (movie %s)" % (what, rec.lines, want, os.listdir(media_dir(homes["agent"]))
                                                         if os.path.isdir(media_dir(homes["agent"])) else []))
            if os.listdir(homes["tmp"]):
                fail("%s: left behind in TMPDIR: %r" % (what, os.listdir(homes["tmp"])))
            print("%s: %r" % (what, rec.lines))

        # REC_ON unacknowledged, and nothing passes either way from then on:
        # REC_OFF cannot reach the source, which is gone for ctl_record.
        for sig in INTERRUPT_SIGNALS:
            relay = HoldingRelay(harness.port, REC_ON)
            try:
                rec = Record(ctl_record, relay.port, homes["record"], homes["tmp"], ["--seconds", "3600"])
                if not relay.holding.wait(GUARD):
                    fail("%s, the source gone: REC_ON never sent: %r" % (sig.name, relay.sent))
                relay.drop_all = True
                rec.proc.send_signal(sig)
                code = rec.wait_exit(GUARD)
            finally:
                relay.close()
            ours = [line for line in rec.stderr().splitlines() if line.startswith("ctl_record:")]
            if code != 1 or rec.lines or len(ours) != 1 or not LINE_SIGNAL_GONE.match(ours[0]):
                fail("%s, the source gone: exit %d, %r, %r; log %s"
                     % (sig.name, code, rec.lines, ours, rec.stderr()[-2000:]))

        # Started under nohup, a hang-up of the terminal is no interrupt:
        # ctl_record leaves SIGHUP ignored (a blocked one would still be
        # queued for it) and records to its end.
        seconds = 4
        rec = Record(ctl_record, harness.port, homes["record"], homes["tmp"],
                     ["--seconds", str(seconds), "--mid", "N-1", "--name", "nohup-1"], prefix=["nohup"])
        try:
            rec.wait_for(lambda ls: len(ls) >= 1, "the recording line under nohup")
            if rec.proc.poll() is not None or not signal_state(rec.proc.pid, "SigIgn", signal.SIGHUP) \
                    or signal_state(rec.proc.pid, "SigBlk", signal.SIGHUP):
                fail("under nohup: SIGHUP is not left ignored (or it ended before the hang-up); log %s"
                     % rec.stderr()[-2000:])
            rec.proc.send_signal(signal.SIGHUP)
            code = rec.wait_exit(GUARD)
        finally:
            rec.kill()
        ours = [line for line in rec.stderr().splitlines() if line.startswith("ctl_record:")]
        if code != 0 or ours or rec.lines != ["recording mid=N-1 name=nohup-1", "recorded mid=N-1 name=nohup-1"]:
            fail("under nohup, SIGHUP: exit %d, %r, %r; log %s" % (code, rec.lines, ours, rec.stderr()[-2000:]))
        if time.monotonic() - rec.began < seconds:
            fail("under nohup, SIGHUP: ended before its %d s" % seconds)
        print("under nohup, SIGHUP: %r" % rec.lines)
    finally:
        harness.close()


def main():
    case = sys.argv[-1]
    top = tempfile.mkdtemp(prefix="mirevo-ctl-record-")
    try:
        {"command_line": case_command_line, "agent": case_agent, "disk_full": case_disk_full,
         "interrupt": case_interrupt}[case](sys.argv[1:-1], top)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    # Ended by its runner, the test still leaves through its finally blocks.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    main()
