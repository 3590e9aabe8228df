#!/usr/bin/env python3
"""A transfer receiver written from the wire description alone, against
server_harness --media-dir.

Transfer commands ride in the command channel (see harness_wire_test.py):
  40 XFER_REQ      "mid=<id>"
  41 XFER_CANCEL   "pt=<payload type>"
  42 XFER_REFUSED  "mid=<id>;res=<3 no such media, 4 file error>"
  43 XFER_BEGIN    "mid=<id>;ssrc=0x22222222;pt=<pt>;size=<bytes>;name=<escaped name>"
  44 XFER_END      "mid=<id>;ssrc=0x22222222;pt=<pt>;res=<1 done, 4 file error, 5 cancelled>"
  45 XFER_ACK      1, pt, 0, 0, first block (big-endian, multiple of 8), bitmap
                   (bit 7 of byte k: block first + 8k)
  47 XFER_CONTROL  pt, 0, 0, 0, items of: delay ms (u16 LE), 0, 0, rate bytes/s (s32 LE)
Data: RTP without extension, payload type pt, sequence counting from 0,
timestamp 0, ssrc 0x22222222, "XFR1", block number (big-endian), then bytes
[block * 1024, block * 1024 + 1024) of the file.

Loss is simulated here: a share of the datagrams is dropped each way.

Usage: xfer_receiver_test.py <server_harness> <case>
"""
import hashlib
import os
import random
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness_wire_test import HELLO, WELCOME, BYE, Controller, fail  # noqa: E402

XFER_REQ, XFER_CANCEL, XFER_REFUSED, XFER_BEGIN, XFER_END, XFER_ACK, XFER_STAT, XFER_CONTROL = range(40, 48)
BLOCK = 1024
SKIP = 77


def params(text):
    out = {}
    for item in text.split(";"):
        key, _, value = item.partition("=")
        out[key] = value
    return out


class Transfer:
    def __init__(self, begin, kept=None):
        self.pt = int(begin["pt"])
        self.size = int(begin["size"])
        self.name = begin["name"]
        self.blocks = (self.size + BLOCK - 1) // BLOCK
        self.data = kept.data if kept else bytearray(self.size)
        self.bits = kept.bits if kept else bytearray((self.blocks + 7) // 8)
        self.packets = 0
        self.lengths = {}  # block -> data bytes its packets carried
        self.ack_from = 0  # the bitmap byte the next acknowledgement starts at
        self.end = None
        self.cancelled = False  # asked to stop: later blocks are not taken

    def have(self):
        return sum(bin(b).count("1") for b in self.bits)


class Receiver(Controller):
    def __init__(self, port, loss=0.0, rate=None):
        super().__init__(port)
        self.sock.settimeout(0.01)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.loss = loss
        self.rng = random.Random(1977)
        self.rate = rate  # bytes per second asked by schedule, None: the sender's own
        self.current = None
        self.done = 0  # commands looked at
        self.last_control = 0.0
        self.stray = 0  # data packets of no current transfer
        self.resume_from = None
        self.refused = None

    def send(self):
        if self.loss and self.rng.random() < self.loss:
            self.rtp_seq = (self.rtp_seq + 1) & 0xFFFF
            return
        super().send()

    def handle(self, data):
        if self.loss and self.rng.random() < self.loss:
            return
        if len(data) >= 20 and not data[0] & 0x10 and data[12:16] == b"XFR1":
            self.on_data(data)
        else:
            super().handle(data)

    def on_data(self, data):
        t = self.current
        pt, seq, stamp, ssrc, block = data[1] & 0x7F, *struct.unpack(">HII", data[2:12]), \
            struct.unpack(">I", data[16:20])[0]
        if data[0] != 0x80 or ssrc != 0x22222222 or stamp != 0:
            fail("data header %r" % data[:20])
        if t is None or pt != t.pt or t.end is not None or t.cancelled:
            self.stray += 1
            return
        if block >= t.blocks:
            fail("block %d of %d" % (block, t.blocks))
        body = data[20:]
        if len(body) != min(BLOCK, t.size - block * BLOCK):
            fail("block %d carries %d bytes" % (block, len(body)))
        t.packets += 1
        t.lengths[block] = len(body)
        t.data[block * BLOCK:block * BLOCK + len(body)] = body
        t.bits[block // 8] |= 0x80 >> (block % 8)

    def pending_ids(self):
        return [p[1] for p in self.pending]

    def refresh(self):
        t = self.current
        if t is None or t.end is not None:
            return
        if XFER_ACK not in self.pending_ids():
            # The bitmap in pieces that fit one datagram, one piece at a time.
            first = t.ack_from if t.ack_from < len(t.bits) else 0
            self.put(XFER_ACK, struct.pack(">BBHI", 1, t.pt, 0, first * 8) + bytes(t.bits[first:first + 1000]))
            t.ack_from = first + 1000
        now = time.time()
        if self.rate and now - self.last_control > 1 and XFER_CONTROL not in self.pending_ids():
            self.put(XFER_CONTROL, struct.pack("<B3xHHi", t.pt, 0, 0, self.rate))
            self.last_control = now

    def commands(self):
        """The commands not looked at yet."""
        new = self.received[self.done:]
        self.done = len(self.received)
        return new

    def pump(self, until, seconds=60):
        end = time.time() + seconds
        last = 0.0
        while time.time() < end:
            for cmd_id, payload in self.commands():
                self.on_command(cmd_id, params(payload.decode()))
            if until():
                return
            now = time.time()
            if now - last > 0.02:
                self.refresh()
                self.send()
                last = now
            self.receive()
        fail("timed out; commands %r" % self.received[-10:])

    def on_command(self, cmd_id, p):
        if cmd_id == XFER_BEGIN:
            if self.current is None or self.current.end is not None:
                kept = self.resume_from if self.resume_from and self.resume_from.size == int(p["size"]) else None
                self.current = Transfer(p, kept)
                self.last_control = 0.0
        elif cmd_id == XFER_END and self.current and int(p["pt"]) == self.current.pt:
            self.current.end = int(p["res"])
        elif cmd_id == XFER_REFUSED:
            self.refused = int(p["res"])

    def connect(self):
        self.put(HELLO, b"maj=1;min=9")
        self.wait(WELCOME)

    def fetch(self, mid, until=None, resume=False):
        """Asks for mid and runs until the transfer ended (or until()); with
        resume, what the last transfer received is kept and acknowledged."""
        before = self.current
        self.resume_from = before if resume else None
        self.refused = None
        self.put(XFER_REQ, ("mid=" + mid).encode())

        def ended():
            return self.refused is not None or (self.current is not before and self.current.end is not None)

        def begun():
            return self.current is not before and until()

        self.pump(begun if until else ended)
        return self.current if self.current is not before else None


class Harness:
    def __init__(self, harness, media):
        first = random.randint(2000, 8999)
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([harness, "--port", str(first), "--media-dir", media], stdout=subprocess.PIPE,
                                     stderr=self.err, text=True)
        self.port = int(self.proc.stdout.readline())

    def log(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def media_file(media, mid, size):
    data = random.Random(mid).randbytes(size)
    with open(os.path.join(media, "#%s.bin" % mid), "wb") as f:
        f.write(data)
    return data


def expect_fetched(rx, mid, data, resume=False):
    t = rx.fetch(mid, resume=resume)
    if t is None or t.end != 1:
        fail("%s ended with %r (refused %r)" % (mid, t and t.end, rx.refused))
    if t.size != len(data) or t.name != "#%s.bin" % mid:
        fail("begin: size %d name %r" % (t.size, t.name))
    if sha(bytes(t.data)) != sha(data):
        fail("%s: the bytes differ" % mid)
    return t


def case_fetch(harness, media, loss):
    data = media_file(media, "clip", 3 << 20)
    h = Harness(harness, media)
    try:
        rx = Receiver(h.port, loss=loss, rate=8000000)
        rx.connect()
        t = expect_fetched(rx, "clip", data)
        if t.pt != 97:
            fail("first transfer on pt %d" % t.pt)
        # A second transfer of the peer takes the next payload type.
        t = expect_fetched(rx, "clip", data)
        if t.pt != 98:
            fail("second transfer on pt %d" % t.pt)
    finally:
        h.close()


def case_resume(harness, media):
    data = media_file(media, "long", 2 << 20)
    h = Harness(harness, media)
    try:
        rx = Receiver(h.port, rate=4000000)
        rx.connect()
        t = rx.fetch("long", until=lambda: rx.current is not None and rx.current.have() * 2 >= rx.current.blocks)
        # A receiver that cancels keeps what it had then: on a loaded machine
        # the rest of the file may already wait in its socket buffer before
        # the cancel even leaves.
        t.cancelled = True
        rx.put(XFER_CANCEL, ("pt=%d" % t.pt).encode())
        rx.pump(lambda: t.end is not None)
        if t.end != 5:
            fail("cancel ended with %r" % t.end)
        had = t.have()
        if had >= t.blocks:
            fail("nothing left to resume")
        # Asked again, the receiver's bitmap makes the sender skip what it has.
        second = expect_fetched(rx, "long", data, resume=True)
        if second.pt == t.pt:
            fail("the resumed transfer reused pt %d" % t.pt)
        if second.packets >= second.blocks:
            fail("the resumed transfer sent %d packets for %d blocks" % (second.packets, second.blocks))
    finally:
        h.close()


def case_edges(harness, media):
    media_file(media, "empty", 0)
    os.mkdir(os.path.join(media, "#folder.tdvideo"))
    outside = tempfile.mkdtemp()
    try:
        with open(os.path.join(outside, "secret.bin"), "wb") as f:
            f.write(b"not for the controller")
        os.symlink(os.path.join(outside, "secret.bin"), os.path.join(media, "#away.bin"))
        h = Harness(harness, media)
        try:
            rx = Receiver(h.port)
            rx.connect()
            t = expect_fetched(rx, "empty", b"")
            if t.packets != 0:
                fail("an empty file sent %d packets" % t.packets)
            # No such media; a link that leads out of the media folder; a
            # recording that is a folder, not a file.
            for mid, res in (("nothing-here", 3), ("away", 3), ("folder", 4)):
                t = rx.fetch(mid)
                if rx.refused != res or t is not None:
                    fail("%s: refused %r, transfer %r" % (mid, rx.refused, t))
        finally:
            h.close()
    finally:
        shutil.rmtree(outside)


def case_block_sizes(harness, media):
    """Files that end inside a block, fill exactly one, or hold one byte:
    the last block's packet carries only the bytes the file has."""
    sizes = {"short-last": 2049, "one-block": 1024, "one-byte": 1, "odd": 5 * BLOCK + 333}
    files = {mid: media_file(media, mid, size) for mid, size in sizes.items()}
    h = Harness(harness, media)
    try:
        rx = Receiver(h.port)
        rx.connect()
        # Once as sent, once with datagrams lost both ways, so that short
        # blocks are sent again in later passes.
        for loss in (0.0, 0.2):
            rx.loss = loss
            for mid, size in sizes.items():
                t = expect_fetched(rx, mid, files[mid])
                want = {b: min(BLOCK, size - b * BLOCK) for b in range((size + BLOCK - 1) // BLOCK)}
                if t.lengths != want:
                    fail("%s (loss %.1f): blocks carried %r, want %r" % (mid, loss, t.lengths, want))
    finally:
        h.close()


def case_truncated(harness, media):
    data = media_file(media, "shrinks", 2 << 20)
    path = os.path.join(media, "#shrinks.bin")
    h = Harness(harness, media)
    try:
        rx = Receiver(h.port)  # at the sender's own rate
        rx.connect()
        t = rx.fetch("shrinks", until=lambda: rx.current is not None and rx.current.have() >= 64)
        os.truncate(path, 100 * BLOCK)
        rx.pump(lambda: t.end is not None)
        if t.end != 4:
            fail("a shrinking file ended with %r" % t.end)
        for block in range(t.blocks):
            if t.bits[block // 8] & (0x80 >> (block % 8)):
                if t.data[block * BLOCK:(block + 1) * BLOCK] != data[block * BLOCK:(block + 1) * BLOCK]:
                    fail("block %d carries other bytes than the file had" % block)
    finally:
        h.close()


def case_gone(harness, media, how):
    """The controller goes while a transfer runs: it says BYE, or it says
    HELLO again (it restarted). The sender's thread ends and closes its file,
    and nothing is sent to say so."""
    media_file(media, "left", 4 << 20)
    # The second file is in place before the server starts: a file that is
    # still being written when a controller asks for it may not be known yet.
    again = media_file(media, "again", 64 * BLOCK) if how == "hello" else None
    path = os.path.realpath(os.path.join(media, "#left.bin"))
    h = Harness(harness, media)
    try:
        rx = Receiver(h.port, rate=100000)
        rx.connect()
        t = rx.fetch("left", until=lambda: rx.current is not None and rx.current.packets > 0)
        if how == "bye":
            rx.put(BYE, b"res=1")
        else:
            rx.put(HELLO, b"maj=1;min=9")
        fds = "/proc/%d/fd" % h.proc.pid

        def file_open():
            for fd in os.listdir(fds):
                try:
                    if os.readlink(os.path.join(fds, fd)) == path:
                        return True
                except OSError:
                    pass
            return False

        try:
            rx.pump(lambda: "peer: no more xfer_src" in h.log() and not file_open(), seconds=30)
        except SystemExit:
            print(h.log()[-2000:])
            raise
        if t.end is not None:
            fail("a departed controller was sent XFER_END %r" % t.end)
        if how == "hello":
            # Welcomed again, the restarted controller (which forgot the
            # old transfer) fetches afresh.
            rx.wait(WELCOME, index=1)
            rx.current = None
            second = expect_fetched(rx, "again", again)
            if second.pt == t.pt:
                fail("the new transfer reused pt %d" % t.pt)
    finally:
        h.close()


class FloodReceiver(Receiver):
    """Asks for many files at once and acknowledges no block."""

    def __init__(self, port):
        super().__init__(port)
        self.begins = []  # (mid, pt) in order
        self.ends = {}  # pt: result
        self.refusals = []  # (mid, result) in order
        self.bytes = 0

    def on_data(self, data):
        self.bytes += len(data)

    def refresh(self):
        pass

    def on_command(self, cmd_id, p):
        if cmd_id == XFER_BEGIN:
            self.begins.append((p["mid"], int(p["pt"])))
        elif cmd_id == XFER_END:
            self.ends[int(p["pt"])] = int(p["res"])
        elif cmd_id == XFER_REFUSED:
            self.refusals.append((p["mid"], int(p["res"])))

    def run_for(self, seconds):
        end = time.time() + seconds
        last = 0.0
        while time.time() < end:
            for cmd_id, payload in self.commands():
                self.on_command(cmd_id, params(payload.decode()))
            now = time.time()
            if now - last > 0.02:
                self.send()
                last = now
            self.receive()


def case_flood(harness, media):
    """Many requests at once: a few transfers run, the others wait in the
    order asked up to a bound, and all that run share the sender's rate."""
    running, rate, count, max_waiting = 4, 750000, 12, 1024
    mids = ["f%02d" % i for i in range(count)]
    for mid in mids:
        media_file(media, mid, 512 * BLOCK)
    h = Harness(harness, media)
    try:
        rx = FloodReceiver(h.port)
        rx.connect()
        for mid in mids:
            rx.put(XFER_REQ, ("mid=" + mid).encode())
        rx.pump(lambda: len(rx.begins) >= running and rx.bytes > 0)

        def one_rate(what):
            # All that send together at the rate one transfer is allowed
            # (with room for the windows' edges), not at that rate each,
            # and not at a part of it either: a transfer that waits takes
            # no share, so those that send get the whole rate.
            start, before = time.time(), rx.bytes
            rx.run_for(2.0)
            seconds, sent = time.time() - start, rx.bytes - before
            print("%s: %.2f of one rate" % (what, sent / (rate * seconds)))
            if not 0.7 * rate * seconds <= sent <= 1.5 * rate * seconds:
                fail("%s: %d bytes in %.2f s at %d B/s for all" % (what, sent, seconds, rate))

        one_rate("%d at their first rate" % running)
        # The first ones start together (their order of opening is theirs).
        if sorted(mid for mid, _ in rx.begins) != mids[:running] or \
                sorted(pt for _, pt in rx.begins) != list(range(97, 97 + running)):
            fail("begun: %r" % rx.begins)
        threads = 0
        for task in os.listdir("/proc/%d/task" % h.proc.pid):
            with open("/proc/%d/task/%s/comm" % (h.proc.pid, task)) as f:
                threads += f.read().strip() == "xfer send"
        if threads != running:
            fail("%d sending threads" % threads)
        # A paused transfer takes no share, and one let go again takes its
        # share back: half of them paused by schedule and the others let go,
        # then the other way round, and still one rate in all.
        pts = list(range(97, 97 + running))
        for paused in (pts[:running // 2], pts[running // 2:]):
            for pt in pts:
                rx.put(XFER_CONTROL, struct.pack("<B3xHHi", pt, 0, 0, 0 if pt in paused else rate))
            rx.pump(lambda: not rx.pending)
            one_rate("%r paused" % paused)
        # A cancel frees a turn: the next in order begins.
        rx.put(XFER_CANCEL, b"pt=98")
        rx.pump(lambda: len(rx.begins) > running and 98 in rx.ends)
        if rx.ends[98] != 5 or rx.begins[running] != (mids[running], 97 + running):
            fail("after the cancel: ends %r, begun %r" % (rx.ends, rx.begins))
        # With as many requests waiting as allowed, the next one is refused
        # at once (result 4); those waiting are not. Sent 50 at a time: all
        # that wait for an acknowledgement go in one datagram.
        waiting = count - running - 1
        more = ["w%04d" % i for i in range(max_waiting - waiting)] + ["over"]
        for i in range(0, len(more), 50):
            for mid in more[i:i + 50]:
                rx.put(XFER_REQ, ("mid=" + mid).encode())
            rx.pump(lambda: not rx.pending)
        rx.pump(lambda: rx.refusals)
        if rx.refusals != [("over", 4)]:
            fail("refused: %r" % rx.refusals[:10])
    finally:
        h.close()


# What tshark says where it cannot capture here: no permission, no loopback
# interface (or one that is down), no dumpcap that this user may run.
TSHARK_CANNOT = ("You do not have permission to capture", "There is no device named",
                 "There are no interfaces on which a capture can be done", "is not up", "Couldn't run")
# A loaded machine takes a minute or more to start tshark.
TSHARK_START_S = 300


def wait_capture_started(tshark):
    """Waits until tshark says that its capture has started. Skips where it
    cannot capture here; fails where it ends for another reason or has not
    started within TSHARK_START_S, with its own words."""
    said = b""
    end = time.monotonic() + TSHARK_START_S
    while b"Capture started" not in said:
        if not select.select([tshark.stderr], [], [], max(0, end - time.monotonic()))[0]:
            fail("tshark did not start its capture on the loopback interface within %d s; %s"
                 % (TSHARK_START_S, "it said: " + said.decode(errors="replace") if said else "it said nothing"))
        c = os.read(tshark.stderr.fileno(), 4096)
        if not c:
            status = tshark.wait()
            text = said.decode(errors="replace")
            if any(w in text for w in TSHARK_CANNOT):
                print("skip: tshark cannot capture on the loopback interface here: " + text)
                sys.exit(SKIP)
            fail("tshark ended before its capture started (status %d): %s" % (status, text))
        said += c


def case_tshark(harness, media):
    if not shutil.which("tshark"):
        print("skip: tshark is not installed")
        sys.exit(SKIP)
    data = media_file(media, "seen", 64 * BLOCK)
    h = Harness(harness, media)
    cap = os.path.join(media, "..", "xfer.pcapng")
    tshark = None
    try:
        tshark = subprocess.Popen(["tshark", "-i", "lo", "-f", "udp src port %d and greater 1000" % h.port, "-c", "8",
                                   "-w", cap], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_capture_started(tshark)
        rx = Receiver(h.port)
        rx.connect()
        expect_fetched(rx, "seen", data)
        # It ends once it has counted its packets, as slow as its start on a
        # loaded machine.
        tshark.wait(timeout=TSHARK_START_S)
        out = subprocess.run(["tshark", "-r", cap, "-d", "udp.port==%d,rtp" % h.port, "-T", "fields", "-E",
                              "separator=,", "-e", "rtp.p_type", "-e", "rtp.ssrc", "-e", "rtp.seq", "-e",
                              "rtp.payload"], capture_output=True, text=True).stdout.split()
        if len(out) != 8:
            fail("tshark: %r" % out)
        for line in out:
            pt, ssrc, seq, payload = line.split(",")
            payload = payload.replace(":", "")
            if pt != "97" or ssrc != "0x22222222" or not payload.startswith("58465231"):
                fail("tshark: %s" % line)
            block = int(payload[8:16], 16)
            if bytes.fromhex(payload[16:]) != data[block * BLOCK:(block + 1) * BLOCK]:
                fail("tshark: block %d" % block)
    finally:
        # A capture that has not seen its packets (a failed fetch) would
        # wait on the loopback interface for ever. SIGTERM, not SIGKILL:
        # tshark then ends the capture process it started too.
        if tshark is not None and tshark.poll() is None:
            tshark.terminate()
            tshark.wait()
        h.close()


def main():
    harness, case = sys.argv[1], sys.argv[2]
    media = tempfile.mkdtemp(prefix="mirevo-xfer-")
    try:
        media_dir = os.path.join(media, "media")
        os.mkdir(media_dir)
        {
            "fetch": lambda: case_fetch(harness, media_dir, 0.0),
            "fetch_lossy": lambda: case_fetch(harness, media_dir, 0.1),
            "resume": lambda: case_resume(harness, media_dir),
            "edges": lambda: case_edges(harness, media_dir),
            "block_sizes": lambda: case_block_sizes(harness, media_dir),
            "truncated": lambda: case_truncated(harness, media_dir),
            "bye": lambda: case_gone(harness, media_dir, "bye"),
            "hello_again": lambda: case_gone(harness, media_dir, "hello"),
            "tshark": lambda: case_tshark(harness, media_dir),
            "flood": lambda: case_flood(harness, media_dir),
        }[case]()
    finally:
        shutil.rmtree(media)
    print("ok")


if __name__ == "__main__":
    # Ended by its runner, the test still leaves through its finally blocks.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    main()
