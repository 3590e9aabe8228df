#!/usr/bin/env python3
"""ctl_fetch against a source written from the wire description that
welcomes it and then falls silent in one way or another. Every wait ends, on
the real clock: with "end res=4", status 1 and one line on standard error
that says why, 10 s after the source last said a word of the transfer.

The command channel is the one of harness_wire_test.py, seen from the
source's end; data blocks are RTP without extension: "XFR1", the block
number (big-endian), the bytes.

Usage: quiet_source_test.py <ctl_fetch> deaf|other|stall|vanish
"""
import os
import select
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "server"))
from ctl_fetch_test import LINE_BEGIN, LINE_END, Fetch, fail, progress_dir  # noqa: E402
from harness_wire_test import Controller  # noqa: E402

HELLO, WELCOME, CAP = 1, 2, 5
XFER_REQ, XFER_CANCEL, XFER_BEGIN = 40, 41, 43
# The bound the client keeps (XFER_DST_SILENCE_US).
TRANSFER_SILENCE = 10.0
# "Well within a minute", with room for a loaded machine.
LIMIT = 45.0
# How long the test waits for ctl_fetch to end before it fails saying so:
# past LIMIT, and well before ctest's own limit of 120 s.
GUARD = 75


class QuietSource(Controller):
    """The source's side of the wire on a port of its own. It answers HELLO
    with WELCOME (and CAP, as a source of version 1.2 that switches no
    configuration), then does what its mode says:
      deaf: acknowledges every command and answers none;
      other: answers XFER_REQ with XFER_BEGIN for another media id;
      stall: announces the file, sends two of its four blocks (send_blocks,
             once the receiver has begun the transfer), then nothing but
             acknowledgements;
      vanish: sends nothing at all once XFER_REQ came.
    """

    def __init__(self, mode):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        super().__init__(None, sock)
        self.port = sock.getsockname()[1]
        self.mode = mode
        self.peer = None
        self.silent = False
        self.seen = []  # (time, id, payload text) in order
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def block(self, pt, number, data):
        head = struct.pack(">BBHI4s", 0x80, pt, number, 0, b"\x22\x22\x22\x22")
        self.sock.send(head + b"XFR1" + struct.pack(">I", number) + data)

    def on_command(self, cmd_id, text):
        if cmd_id == HELLO:
            self.put(WELCOME, b"maj=1;min=2")
            self.put(CAP, b"cap=video(w=320\\;h=240)")
        elif cmd_id == XFER_REQ and self.mode == "vanish":
            self.silent = True
        elif cmd_id == XFER_REQ and self.mode == "other":
            self.put(XFER_BEGIN, b"mid=X-elsewhere;ssrc=0x22222222;pt=98;size=4096;name=o.bin")
        elif cmd_id == XFER_REQ and self.mode == "stall":
            mid = text.partition("mid=")[2]
            self.put(XFER_BEGIN, ("mid=%s;ssrc=0x22222222;pt=97;size=4096;name=q.bin" % mid).encode())
            self.send()

    def send_blocks(self):
        """The two blocks of the stalled transfer."""
        for number in (0, 1):
            self.block(97, number, bytes([number]) * 1024)

    def run(self):
        last = 0.0
        while self.running:
            ready, _, _ = select.select([self.sock], [], [], 0.05)
            if ready:
                try:
                    data, addr = self.sock.recvfrom(65536)
                except OSError:
                    continue
                if self.peer is None:
                    self.peer = addr
                    self.sock.connect(addr)
                before = len(self.received)
                self.handle(data)
                for cmd_id, payload in self.received[before:]:
                    text = payload.decode(errors="replace")
                    with self.lock:
                        self.seen.append((time.monotonic(), cmd_id, text))
                    self.on_command(cmd_id, text)
            now = time.monotonic()
            if self.peer is not None and not self.silent and now - last >= 0.1:
                last = now
                self.send()

    def first(self, cmd_id):
        with self.lock:
            for t, i, _ in self.seen:
                if i == cmd_id:
                    return t
        return None

    def payloads(self, cmd_id):
        with self.lock:
            return [p for _, i, p in self.seen if i == cmd_id]

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def elapsed_since(source, cmd_id, end):
    got = source.first(cmd_id)
    if got is None:
        fail("the source never received command %d" % cmd_id)
    return end - got


def fetch_case(ctl_fetch, mode, top):
    home = os.path.join(top, "home")
    os.mkdir(home)
    source = QuietSource(mode)
    try:
        mid = "Q-" + mode
        fetch = Fetch(ctl_fetch, source.port, mid, home, timeout="30")
        if mode == "stall":
            # The receiver takes the blocks of a transfer once it has opened
            # its files on XFER_BEGIN; its begin line says it has.
            fetch.wait_for(lambda ls: any(LINE_BEGIN.match(line) for line in ls), "the begin line", GUARD)
            source.send_blocks()
        code, lines = fetch.finish(GUARD)
        end = time.monotonic()
        log = fetch.stderr()
        took = elapsed_since(source, XFER_REQ, end)
        m = LINE_END.match(lines[-1]) if lines else None
        if code != 1 or not m or m.group(1) != "4" or m.group(2) != "-":
            fail("exit %d, %r; log %s" % (code, lines[-3:], log[-2000:]))
        # The one line that says why.
        why = "ctl_fetch: the source sent nothing of the transfer for "
        if why not in log:
            fail("no %r on standard error: %s" % (why, log[-2000:]))
        if not TRANSFER_SILENCE <= took < LIMIT:
            fail("ended %.1f s after its request" % took)
        files = sorted(os.listdir(progress_dir(home))) if os.path.isdir(progress_dir(home)) else []
        cancels = source.payloads(XFER_CANCEL)
        if mode == "stall":
            # What was received stays for a later request, and the source
            # was told to stop.
            want = [mid + ".ack", mid + ".data", mid + ".lock"]
            if files != want or cancels != ["pt=97"]:
                fail("side files %r, cancels %r" % (files, cancels))
            with open(os.path.join(progress_dir(home), mid + ".data"), "rb") as f:
                if f.read(2048) != bytes([0]) * 1024 + bytes([1]) * 1024:
                    fail("the blocks received are not in the data file")
        elif files or cancels != (["pt=98"] if mode == "other" else []):
            fail("side files %r, cancels %r" % (files, cancels))
    finally:
        source.close()


def main():
    ctl_fetch, mode = sys.argv[1], sys.argv[2]
    top = tempfile.mkdtemp(prefix="mirevo-quiet-source-")
    try:
        fetch_case(ctl_fetch, mode, top)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    # Ended by its runner, the test still leaves through its finally blocks.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    main()
