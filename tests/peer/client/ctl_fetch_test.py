#!/usr/bin/env python3
"""ctl_fetch against server_harness --media-dir (and agent_harness), through
a UDP relay that drops a share of the datagrams each way.

ctl_fetch runs with a home of its own, so the files it receives land in
<home>/Videos/Tandrel and its side files in <home>/Videos/Tandrel/In progress.

Usage: ctl_fetch_test.py <ctl_fetch> <server_harness> <case>
       ctl_fetch_test.py <ctl_fetch> <agent_harness> agent
Exit status 77 (skipped) when a tool or right the case needs is missing.
"""
import hashlib
import os
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
from harness_wire_test import ext_commands  # noqa: E402
from xfer_receiver_test import XFER_CONTROL, media_file  # noqa: E402

BLOCK = 1024
SKIP = 77
LOSS = 0.1
# A guard against a hung program, not something a case waits for.
GUARD = 120


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def skip(msg):
    print("SKIP: " + msg)
    sys.exit(SKIP)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def is_data(datagram):
    """A data block of a transfer: RTP without extension, "XFR1", block."""
    return len(datagram) >= 20 and datagram[0] & 0xF0 == 0x80 and datagram[12:16] == b"XFR1"


class Relay:
    """Forwards datagrams between controllers and a source on loopback,
    dropping a share of them each way (seeded, so a run repeats). Each
    controller address gets a socket of its own towards the source, as a NAT
    gives it a mapping of its own: a restarted controller is a new address
    for the source. With rate, the source's datagrams pass a token bucket of
    that many bytes per second (a link of that capacity); the excess is
    dropped."""

    def __init__(self, source_port, loss=0.0, seed=1977, rate=None):
        self.source = ("127.0.0.1", source_port)
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.front.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.port = self.front.getsockname()[1]
        self.loss = loss
        self.drop_all = False
        self.rate = rate
        self.tokens = 0.0
        self.depth = 64 * BLOCK
        self.last = time.monotonic()
        self.up = random.Random(seed)
        self.down = random.Random(seed + 1)
        self.backs = {}  # controller address -> socket towards the source
        self.clients = {}  # socket towards the source -> controller address
        self.data_forwarded = {}  # controller address -> data blocks passed to it
        self.order = []  # controller addresses as they appeared
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def passes(self, rng, size):
        if self.drop_all or (self.loss and rng.random() < self.loss):
            return False
        if self.rate and rng is self.down:
            now = time.monotonic()
            self.tokens = min(self.depth, self.tokens + (now - self.last) * self.rate)
            self.last = now
            if self.tokens < size:
                return False
            self.tokens -= size
        return True

    def back_for(self, addr):
        back = self.backs.get(addr)
        if back is None:
            back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            back.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            back.connect(self.source)
            self.backs[addr] = back
            self.clients[back] = addr
            with self.lock:
                self.order.append(addr)
                self.data_forwarded[addr] = 0
        return back

    def run(self):
        while self.running:
            ready, _, _ = select.select([self.front] + list(self.clients), [], [], 0.1)
            for s in ready:
                try:
                    data, addr = s.recvfrom(65536)
                except OSError:
                    continue
                if s is self.front:
                    self.going_up(data)
                    if self.passes(self.up, len(data)):
                        try:
                            self.back_for(addr).send(data)
                        except OSError:
                            pass  # the source has gone
                elif self.passes(self.down, len(data)):
                    if is_data(data):
                        with self.lock:
                            self.data_forwarded[self.clients[s]] += 1
                    try:
                        self.front.sendto(data, self.clients[s])
                    except OSError:
                        pass

    def going_up(self, data):
        """Sees each datagram from a controller before it is passed on (or
        dropped); on the relay's thread."""

    def controllers(self):
        with self.lock:
            return len(self.order)

    def forwarded(self, index):
        """Data blocks passed to the index-th controller address."""
        with self.lock:
            return self.data_forwarded[self.order[index]]

    def close(self):
        self.running = False
        self.thread.join()
        self.front.close()
        for back in self.clients:
            back.close()


class Grants:
    """The rate schedules (XFER_CONTROL) a controller sends, read off the
    wire as a source receives them: each command once, in the order of its
    number, taken to arrive when the relay sees it. A source that paces
    each transfer by its own schedule follows every one from its arrival:
    its steps replace what was left of the one before for that transfer."""

    def __init__(self):
        self.lock = threading.Lock()
        self.last = None  # number of the last command taken in order
        self.steps = {}  # pt -> [(time, rate)]

    def __call__(self, data):
        now = time.monotonic()
        for seq, cmd_id, payload in ext_commands(data):
            if cmd_id == 0 or (self.last is not None and seq != (self.last + 1) & 0xFF):
                continue
            self.last = seq
            if cmd_id == XFER_CONTROL and len(payload) >= 12 and (len(payload) - 4) % 8 == 0:
                self.add(now, payload)

    def add(self, now, payload):
        at, steps = now, []
        for i in range(4, len(payload), 8):
            delay, rate = struct.unpack("<H2xi", payload[i:i + 8])
            at += delay / 1000.0
            steps.append((at, rate))
        with self.lock:
            kept = [step for step in self.steps.get(payload[0], []) if step[0] < now]
            self.steps[payload[0]] = kept + steps

    def overlaps(self, tolerance):
        """The stretches longer than tolerance (seconds) in which more than
        one transfer held a rate: [(start, seconds, transfers, sum)]; and
        the payload types that held one at all."""
        with self.lock:
            steps = {pt: list(v) for pt, v in self.steps.items()}

        def rate(pt, t):
            r = 0
            for at, value in steps[pt]:
                if at <= t:
                    r = value
            return r

        times = sorted({at for v in steps.values() for at, _ in v})
        found, start = [], None
        for t in times:
            rates = [rate(pt, t) for pt in steps]
            holders = sum(1 for r in rates if r > 0)
            if holders > 1 and start is None:
                start, most = t, (holders, sum(rates))
            elif holders > 1:
                most = max(most, (holders, sum(rates)))
            elif start is not None:
                if t - start > tolerance:
                    found.append((start, t - start) + most)
                start = None
        granted = sorted(pt for pt, v in steps.items() if any(r > 0 for _, r in v))
        return found, granted


class Lines:
    """A child process whose standard output is read line by line."""

    def __init__(self, args, env=None, stderr=None):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=stderr, env=env, text=True)
        self.lines = []
        self.eof = False
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    def wait_for(self, pred, what, guard=GUARD):
        """Waits until pred(lines) holds or the output ends, `guard` seconds
        at most."""
        with self.cond:
            if not self.cond.wait_for(lambda: pred(self.lines) or self.eof, guard):
                fail("hung waiting for %s (%d s)" % (what, guard))
            if not pred(self.lines):
                fail("%s never came; output %r" % (what, self.lines[-10:]))

    def wait_exit(self, guard=GUARD):
        try:
            code = self.proc.wait(timeout=guard)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("%s did not exit within %d s" % (self.proc.args[0], guard))
        self.reader.join()
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def clean_env(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env["HOME"] = home
    return env


class Harness(Lines):
    """A source program (server_harness, agent_harness) on the first free
    port from a random one; close() ends it with SIGTERM. prefix: a command
    that runs the program (one that execs it, so that the signal reaches it)."""

    def __init__(self, args, env=None, prefix=()):
        self.log = tempfile.TemporaryFile()
        super().__init__(list(prefix) + [args[0], "--port", str(random.randint(2000, 8999))] + args[1:], env=env,
                         stderr=self.log)
        self.wait_for(lambda ls: len(ls) >= 1, "the port")
        self.port = int(self.lines[0])

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.wait_exit()
        self.log.close()


def ServerHarness(path, media):
    return Harness([path, "--media-dir", media])


def AgentHarness(path, home):
    """agent_harness with a home of its own."""
    return Harness([path], env=clean_env(home))


class Fetch(Lines):
    def __init__(self, ctl_fetch, port, mid, home, timeout="60"):
        """mid: one media id, or a list of them (fetched at once)."""
        self.log = tempfile.TemporaryFile()
        self.home = home
        mids = [mid] if isinstance(mid, str) else list(mid)
        super().__init__([ctl_fetch, "--host", "127.0.0.1", "--port", str(port), "--timeout", timeout] + mids,
                         env=clean_env(home), stderr=self.log)

    def stderr(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def finish(self, guard=GUARD):
        code = self.wait_exit(guard)
        if code not in (0, 1, 3):
            print("ctl_fetch exit %d; its log:\n%s" % (code, self.stderr()[-3000:]))
        return code, self.lines


def media_dir(home):
    return os.path.join(home, "Videos", "Tandrel")


def progress_dir(home):
    return os.path.join(media_dir(home), "In progress")


LINE_BEGIN = re.compile(r"^begin name=(\S+) size=(\d+) pt=(\d+)$")
LINE_PROGRESS = re.compile(r"^progress fraction=(0\.\d{3})$")
LINE_END = re.compile(r"^end res=(\d+) path=(.+?) bytes=(\d+)(?: refused=(\d+))?$")


def check_output(lines, name, size):
    """begin, progress lines that never go back, end last; returns the end's
    (res, path, bytes)."""
    if not lines or not LINE_END.match(lines[-1]):
        fail("no end line last: %r" % lines[-5:])
    end = LINE_END.match(lines[-1])
    res, path, nbytes = int(end.group(1)), end.group(2), int(end.group(3))
    if name is None:
        if len(lines) != 1:
            fail("lines before the end of a transfer that never ran: %r" % lines)
        return res, path, nbytes
    begin = LINE_BEGIN.match(lines[0])
    if not begin or begin.group(1) != name or int(begin.group(2)) != size or not 97 <= int(begin.group(3)) <= 127:
        fail("begin line %r (want name=%s size=%d)" % (lines[0], name, size))
    fractions = []
    for line in lines[1:-1]:
        m = LINE_PROGRESS.match(line)
        if not m:
            fail("line %r" % line)
        fractions.append(float(m.group(1)))
    if not fractions or fractions[0] != 0.0 or fractions != sorted(fractions):
        fail("progress %r" % fractions)
    return res, path, nbytes


def expect_success(fetch, name, data):
    return expect_fetched(fetch, name, len(data), sha(data))


def expect_fetched(fetch, name, size, digest):
    code, lines = fetch.finish()
    res, path, nbytes = check_output(lines, name, size)
    want = os.path.join(media_dir(fetch.home), name)
    if code != 0 or res != 1 or path != want or nbytes != size:
        fail("exit %d, end %r (want path %s); log %s" % (code, lines[-1], want, fetch.stderr()[-2000:]))
    with open(path, "rb") as f:
        if sha(f.read()) != digest:
            fail("%s: SHA-256 differs from the source's" % path)
    return path


def side_files(home):
    d = progress_dir(home)
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def ack_blocks(home, mid):
    """Blocks the saved bitmap lists, or -1 without one."""
    try:
        with open(os.path.join(progress_dir(home), mid + ".ack"), "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return -1
    head, sep, bits = raw.partition(b"\n\n")
    if not sep or not head.startswith(b"xfer-ack 1\nmid=" + mid.encode() + b"\n"):
        fail("saved bitmap header %r" % head)
    return sum(bin(b).count("1") for b in bits)


def wait_ack(fetch, mid, blocks, guard=GUARD):
    """Until the saved bitmap lists at least `blocks` blocks (the file is
    replaced by rename, so it is read whole), `guard` seconds at most."""
    end = time.monotonic() + guard
    while ack_blocks(fetch.home, mid) < blocks:
        if fetch.proc.poll() is not None:
            fail("ctl_fetch ended first: %r; log %s" % (fetch.lines[-3:], fetch.stderr()[-3000:]))
        if time.monotonic() > end:
            fail("the saved bitmap lists %d of %d blocks after %d s; log %s" %
                 (ack_blocks(fetch.home, mid), blocks, guard, fetch.stderr()[-3000:]))
        # Watched as it changes: the receiver renames a new one into place.
        time.sleep(0.05)


# ---- cases -------------------------------------------------------------------------


def case_lossy(tools, top):
    ctl_fetch, harness = tools
    media = os.path.join(top, "media")
    home = os.path.join(top, "home")
    os.mkdir(home)
    data = media_file(media, "clip", 3 << 20)
    tiny = media_file(media, "tiny", 1025)
    h = ServerHarness(harness, media)
    relay = Relay(h.port, loss=LOSS)
    try:
        expect_success(Fetch(ctl_fetch, relay.port, "clip", home), "#clip.bin", data)
        # Two blocks, the last of one byte.
        expect_success(Fetch(ctl_fetch, relay.port, "tiny", home), "#tiny.bin", tiny)
        h.wait_for(lambda ls: "svrDidReceiveBye: 1" in ls, "BYE 1 at the source")
        # Only the lock files stay behind a success.
        if side_files(home) != ["clip.lock", "tiny.lock"]:
            fail("side files %r" % side_files(home))
        # A media id the source does not have: refused, nothing begun.
        code, lines = Fetch(ctl_fetch, relay.port, "nothing-here", home).finish()
        if code != 1 or check_output(lines, None, 0) != (3, "-", 0) or not lines[-1].endswith(" refused=3"):
            fail("unknown media: exit %d, %r" % (code, lines))
    finally:
        relay.close()
        h.close()


def case_movie(tools, top):
    ctl_fetch, harness = tools
    for tool in ("ffmpeg", "ffprobe"):
        if not shutil.which(tool):
            skip("%s is not installed" % tool)
    media = os.path.join(top, "media")
    home = os.path.join(top, "home")
    os.mkdir(home)
    src = os.path.join(media, "#take.mov")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-t", "4",
                    "-c:v", "mpeg4", "-q:v", "3", src], check=True, timeout=GUARD)
    with open(src, "rb") as f:
        data = f.read()
    h = ServerHarness(harness, media)
    relay = Relay(h.port, loss=LOSS)
    try:
        path = expect_success(Fetch(ctl_fetch, relay.port, "take", home), "#take.mov", data)
        judge_movie(path, "640,360", 100)
    finally:
        relay.close()
        h.close()


def judge_movie(path, size, frames):
    res = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height,nb_read_frames", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=GUARD)
    fields = res.stdout.strip().split(",")
    if res.returncode != 0 or res.stderr.strip() or len(fields) != 3 or ",".join(fields[:2]) != size or \
            int(fields[2]) < frames:
        fail("ffprobe %s: %r %r" % (path, res.stdout, res.stderr))
    print("ffprobe: %s frames of %s in %s" % (fields[2], size, path))


def case_interrupted(tools, top):
    """SIGTERM cancels and keeps the bitmap; SIGKILL leaves the one saved last;
    a new ctl_fetch takes up from there and ends with equal bytes."""
    ctl_fetch, harness = tools
    media = os.path.join(top, "media")
    home = os.path.join(top, "home")
    os.mkdir(home)
    data = media_file(media, "long", 4 << 20)
    blocks = len(data) // BLOCK
    h = ServerHarness(harness, media)
    relay = Relay(h.port, loss=LOSS)
    try:
        first = Fetch(ctl_fetch, relay.port, "long", home)
        wait_ack(first, "long", blocks // 10)
        first.proc.send_signal(signal.SIGTERM)
        code, lines = first.finish()
        if code != 1 or check_output(lines, "#long.bin", len(data)) != (5, "-", 0):
            fail("SIGTERM: exit %d, %r" % (code, lines[-1:]))
        kept = ack_blocks(home, "long")
        if not blocks // 10 <= kept < blocks or side_files(home) != ["long.ack", "long.data", "long.lock"]:
            fail("after SIGTERM: %d blocks saved, side files %r" % (kept, side_files(home)))
        h.wait_for(lambda ls: "svrDidReceiveBye: 1" in ls, "BYE 1 after the cancel")

        second = Fetch(ctl_fetch, relay.port, "long", home)
        wait_ack(second, "long", min(blocks - 1, kept + blocks // 4))
        second.proc.send_signal(signal.SIGKILL)
        second.wait_exit()
        kept = ack_blocks(home, "long")
        if kept >= blocks:
            fail("nothing left to resume")

        # The source learns that the killed controller has gone by probing
        # it; then it welcomes the new one.
        before = relay.controllers()
        third = Fetch(ctl_fetch, relay.port, "long", home)
        expect_success(third, "#long.bin", data)
        if relay.controllers() != before + 1:
            fail("%d controller addresses" % relay.controllers())
        sent = relay.forwarded(before)
        # Without the saved bitmap every block would have to pass at least
        # once (blocks sent before the sender has the bitmap pass as well).
        if sent >= blocks:
            fail("the resumed transfer passed %d blocks for the %d missing" % (sent, blocks - kept))
        print("resumed with %d of %d blocks saved: %d blocks passed" % (kept, blocks, sent))
        if side_files(home) != ["long.lock"]:
            fail("side files %r" % side_files(home))
    finally:
        relay.close()
        h.close()


def case_tmpfs(tools, top):
    """A media folder on a 1 MiB file system: a 2 MiB file does not fit (7)."""
    ctl_fetch, harness = tools
    if os.geteuid() != 0:
        skip("mounting a tmpfs needs root")
    unshare = shutil.which("unshare")
    if not unshare:
        skip("unshare is not installed")
    probe = subprocess.run([unshare, "-m", "--propagation", "private", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        skip("no private mount namespace here: " + probe.stderr.strip())
    media = os.path.join(top, "media")
    home = os.path.join(top, "home")
    videos = os.path.join(home, "Videos")
    os.makedirs(videos)
    media_file(media, "big", 2 << 20)
    h = ServerHarness(harness, media)
    try:
        log = tempfile.TemporaryFile()
        script = 'mount -t tmpfs -o size=1M mirevo-xfer "$1" && shift && exec "$@"'
        run = Lines([unshare, "-m", "--propagation", "private", "sh", "-c", script, "sh", videos, ctl_fetch,
                     "--host", "127.0.0.1", "--port", str(h.port), "--timeout", "60", "big"], env=clean_env(home),
                    stderr=log)
        code = run.wait_exit()
        if code != 1 or check_output(run.lines, None, 0) != (7, "-", 0):
            log.seek(0)
            fail("1 MiB tmpfs: exit %d, %r; log %s" % (code, run.lines, log.read()[-2000:]))
        # The mount went with its namespace; nothing was written beside it.
        if os.listdir(videos):
            fail("outside the tmpfs: %r" % os.listdir(videos))
    finally:
        h.close()


LINE_MID = re.compile(r"^mid=(\S+) (.*)$")


def expect_each(fetch, mids, files, unknown=None):
    """The lines of a ctl_fetch of several MIDs: each transfer's own lines
    are whole; each of files (mid -> (size, SHA-256)) arrived byte for byte
    and is removed; unknown was refused with 3. The exit status is 0 only
    when every transfer ended with 1. Returns the lines."""
    code, lines = fetch.finish()
    per_mid = {mid: [] for mid in mids}
    for line in lines:
        m = LINE_MID.match(line)
        if not m or m.group(1) not in per_mid:
            fail("line without a known mid= first: %r" % line)
        per_mid[m.group(1)].append(m.group(2))
    for mid, own in per_mid.items():
        if mid == unknown:
            if check_output(own, None, 0) != (3, "-", 0) or not own[-1].endswith(" refused=3"):
                fail("%s: %r" % (mid, own))
            continue
        size, digest = files[mid]
        res, path, nbytes = check_output(own, "#%s.bin" % mid, size)
        if res != 1 or os.path.dirname(path) != media_dir(fetch.home) or nbytes != size:
            fail("%s: %r; log %s" % (mid, own[-1], fetch.stderr()[-2000:]))
        with open(path, "rb") as f:
            if sha(f.read()) != digest:
                fail("%s: SHA-256 differs from the source's" % path)
        os.unlink(path)
    want = 1 if unknown else 0
    if code != want:
        fail("%r: exit %d, want %d; log %s" % (mids, code, want, fetch.stderr()[-2000:]))
    return lines


def media_files(media, sizes):
    """mid -> (size, SHA-256) of the files made for sizes (mid -> size)."""
    return {mid: (size, sha(media_file(media, mid, size))) for mid, size in sizes.items()}


def case_several(tools, top):
    """Several MIDs through one ctl_fetch: the transfers run at once and take
    turns; every line says whose it is, and the exit status is 0 only when
    every transfer ends with 1."""
    ctl_fetch, harness = tools
    media = os.path.join(top, "media")
    home = os.path.join(top, "home")
    os.mkdir(home)
    files = media_files(media, {"a": 1 << 20, "b": (1 << 20) + 1, "c": 700 * BLOCK + 3, "d": 1})
    h = ServerHarness(harness, media)
    try:
        for mids, unknown in ((sorted(files), None), (["b", "nothing-here", "d"], "nothing-here")):
            lines = expect_each(Fetch(ctl_fetch, h.port, mids, home), mids, files, unknown)
            print("%s: %d lines" % (" ".join(mids), len(lines)))
    finally:
        h.close()


def case_at_once(tools, top):
    """Two, three and four transfers of one controller at once end in about
    the time their bytes take as one file: they take turns at their source's
    one rate. Every fetch runs at the same time against a source of its own,
    so that all meet the same load, and each is timed from its own start to
    its own end. Each is bounded relative to the single file's time, with
    room for a loaded machine and for the turns' ends, and from below: files
    at once that end much sooner than their bytes as one file were sent at
    more than one rate."""
    ctl_fetch, harness = tools
    total, low, factor, slack = 20 << 20, 0.7, 2.0, 20.0
    runs = []
    try:
        for n in (1, 2, 3, 4):  # files at once; the single file is the measure
            media = os.path.join(top, "media%d" % n)
            home = os.path.join(top, "home%d" % n)
            os.mkdir(media)
            os.mkdir(home)
            files = media_files(media, {"n%d-%d" % (n, i): total // n for i in range(n)})
            runs.append({"n": n, "files": files, "home": home, "harness": ServerHarness(harness, media)})
        for run in runs:
            run["start"] = time.monotonic()
            run["fetch"] = Fetch(ctl_fetch, run["harness"].port, sorted(run["files"]), run["home"])
        # Each run's end as it comes; the single file's, only guarded
        # against a hung program, sets the bound of the others.
        one, guard = None, time.monotonic() + GUARD
        while any("seconds" not in run for run in runs):
            now = time.monotonic()
            for run in runs:
                if "seconds" not in run and run["fetch"].proc.poll() is not None:
                    run["seconds"] = now - run["start"]
            if one is None and "seconds" in runs[0]:
                one = runs[0]["seconds"]
            if now > (guard if one is None else min(guard, runs[0]["start"] + factor * one + slack)):
                break
            time.sleep(0.02)
        if one is None:
            fail("one file not fetched within %d s" % GUARD)
        wrong = []
        for run in runs:
            n, fetch, mids = run["n"], run["fetch"], sorted(run["files"])
            if "seconds" not in run:
                wrong.append("%d files not done after %.1f s" % (n, factor * one + slack))
                continue
            if n == 1:
                expect_fetched(fetch, "#%s.bin" % mids[0], *run["files"][mids[0]])
            else:
                expect_each(fetch, mids, run["files"])
                if run["seconds"] < low * one:
                    wrong.append("%d files done after %.1f s, sooner than %.2f x one file" % (n, run["seconds"], low))
            print("%d file(s) of %d bytes in all: %.1f s (%.2f x one file)" % (n, total, run["seconds"],
                                                                                run["seconds"] / one))
        if wrong:
            fail("%s (one file of the same %d bytes: %.1f s)" % ("; ".join(wrong), total, one))
    finally:
        for run in runs:
            if "fetch" in run:
                run["fetch"].kill()
            run["harness"].close()


def case_grants(tools, top):
    """The rate schedules a controller sends one source while it fetches
    four files at once, read off the wire: at no moment do two transfers
    hold a rate (a source may pace each transfer by its own schedule, so
    two at once would be two rates), and every transfer is given turns."""
    ctl_fetch, harness = tools
    media = os.path.join(top, "media")
    home = os.path.join(top, "home")
    os.mkdir(home)
    files = media_files(media, {"g%d" % i: 4 << 20 for i in range(4)})
    grants = Grants()
    h = ServerHarness(harness, media)
    relay = Relay(h.port)
    relay.going_up = grants  # before any controller sends
    try:
        expect_each(Fetch(ctl_fetch, relay.port, sorted(files), home), sorted(files), files)
        # A relay that the machine's load holds up now and then sees one
        # schedule late, the next on time: such stretches are short.
        found, granted = grants.overlaps(0.25)
        if found:
            fail("two rates at once: %s" % "; ".join("%d transfers for %.2f s at %.1f s (%d B/s in sum)" %
                                                        (k, seconds, at - found[0][0], total)
                                                        for at, seconds, k, total in found))
        if len(granted) != 4:
            fail("turns given to payload types %r only" % granted)
        print("4 transfers, turns for payload types %r, never two at once" % granted)
    finally:
        relay.close()
        h.close()


def case_command_line(tools, top):
    ctl_fetch, harness = tools
    bad = [[], ["--host", "127.0.0.1", "--port", "1977"], ["--host", "127.0.0.1", "--port", "0", "m"],
           ["--host", "127.0.0.1", "--port", "70000", "m"], ["--host", "127.0.0.1", "--port", "12x", "m"],
           ["--host", "127.0.0.1", "--port", "1977", "--timeout", "0", "m"],
           ["--host", "127.0.0.1", "--port", "1977", "m", "n", "m"], ["--port", "1977", "m"],
           ["--host", "127.0.0.1", "--port", "1977", "--bogus", "1", "m"],
           ["--host", "127.0.0.1", "--port", "1977", "m", "--timeout"]]
    for args in bad:
        res = subprocess.run([ctl_fetch] + args, capture_output=True, timeout=GUARD)
        if res.returncode != 2 or res.stdout:
            fail("%r: exit %d, %r" % (args, res.returncode, res.stdout))
    # A source that never answers: no WELCOME within the time-out.
    home = os.path.join(top, "home")
    os.mkdir(home)
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    try:
        code, lines = Fetch(ctl_fetch, silent.getsockname()[1], "m", home, timeout="0.5").finish()
        if code != 3 or lines:
            fail("no WELCOME: exit %d, %r" % (code, lines))
    finally:
        silent.close()


def case_agent(tools, top):
    """A movie the source recorded, fetched through the lossy relay."""
    ctl_fetch, agent = tools
    for tool in ("ffmpeg", "ffprobe"):
        if not shutil.which(tool):
            skip("%s is not installed" % tool)
    sys.path.insert(0, os.path.join(HERE, "..", "..", "source", "agent"))
    import agent_wire_test as wire  # noqa: E402

    shutil.rmtree(wire.TMP, ignore_errors=True)
    agent_home = os.path.join(top, "agent-home")
    home = os.path.join(top, "home")
    os.mkdir(agent_home)
    os.mkdir(home)
    harness = AgentHarness(agent, agent_home)
    try:
        port = harness.port
        ctl = wire.Controller(port)
        wire.connect_switching(ctl)
        # How many pictures the recording holds depends on the machine's
        # load; the fetched copy must decode every one of them.
        frames = wire.record(ctl, agent_home, b"FetchTake")
        wire.bye(ctl)
        ctl.close()
        with open(os.path.join(media_dir(agent_home), "FetchTake.mov"), "rb") as f:
            data = f.read()
        relay = Relay(port, loss=LOSS)
        try:
            fetch = Fetch(ctl_fetch, relay.port, "W-1", home)
            code, lines = fetch.finish()
            res, path, nbytes = check_output(lines, "FetchTake.mov", len(data))
            if code != 0 or res != 1 or nbytes != len(data) or os.path.dirname(path) != media_dir(home):
                fail("exit %d, %r; log %s" % (code, lines[-1], fetch.stderr()[-2000:]))
            with open(path, "rb") as f:
                if sha(f.read()) != sha(data):
                    fail("the fetched movie's SHA-256 differs from the recording's")
            judge_movie(path, "1280,720", frames)
        finally:
            relay.close()
    finally:
        harness.close()


def main():
    ctl_fetch, program, case = sys.argv[1], sys.argv[2], sys.argv[3]
    top = tempfile.mkdtemp(prefix="mirevo-ctl-fetch-")
    try:
        os.mkdir(os.path.join(top, "media"))
        {
            "lossy": case_lossy,
            "movie": case_movie,
            "interrupted": case_interrupted,
            "tmpfs": case_tmpfs,
            "command_line": case_command_line,
            "several": case_several,
            "at_once": case_at_once,
            "grants": case_grants,
            "agent": case_agent,
        }[case]((ctl_fetch, program), top)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    # Ended by its runner, the test still leaves through its finally blocks.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    main()
