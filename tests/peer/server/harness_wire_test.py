#!/usr/bin/env python3
"""A controller written from the wire description alone, against server_harness.

Packets: RTP version 2 with a header extension (profile 0x9C40 plus flags,
0x10 = a 4-byte time word first), the extension carrying commands:
  seq (1 byte), id (1 byte), payload length (10 bits: low 2 bits of byte 2,
  then byte 3), payload, zero padding to a multiple of 4.
Id 0 is the acknowledgement of the last sequence number received in order.

Usage: harness_wire_test.py <path of server_harness>
"""
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import time

HELLO, WELCOME, BYE, NAME, CAP = 1, 2, 3, 4, 5
STREAM_REQ, STREAM_BEGIN = 60, 63


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def ext_commands(data):
    """(sequence number, id, payload) of each command that a datagram
    carries in its header extension (an ACK's number is the last one
    received in order)."""
    if len(data) < 16 or not data[0] & 0x10:
        return
    profile, words = struct.unpack(">HH", data[12:16])
    ext = data[16:16 + 4 * words]
    if profile & ~0x3F != 0x9C40:
        return
    pos = 4 * sum(1 for flag in (0x20, 0x10, 0x08) if profile & flag)
    if profile & 0x04:
        return  # neither side under test sends real-time values
    while pos + 4 <= len(ext):
        seq, cmd_id, hi, lo = ext[pos:pos + 4]
        n = ((hi & 3) << 8) | lo
        yield seq, cmd_id, ext[pos + 4:pos + 4 + n]
        pos += (n + 7) & ~3


class Controller:
    """One end of the command channel; the other side's end is the same
    (a source: sock bound to its port, connected once the controller sent)."""

    def __init__(self, port, sock=None):
        self.sock = sock or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if port is not None:
            self.sock.connect(("127.0.0.1", port))
        self.sock.settimeout(0.1)
        self.tx_seq = 0
        self.pending = []  # (seq, id, payload) not yet acknowledged
        self.rx_last = None  # last number received in order
        self.received = []  # (id, payload) in order
        self.rtp_seq = 0

    def put(self, cmd_id, payload=b""):
        self.tx_seq = (self.tx_seq + 1) & 0xFF
        self.pending.append((self.tx_seq, cmd_id, payload))

    def send(self):
        ext = struct.pack("<I", 0)  # time word
        if self.rx_last is not None:
            ext += bytes([self.rx_last, 0, 0, 0])
        for seq, cmd_id, payload in self.pending:
            n = len(payload)
            ext += bytes([seq, cmd_id, (n >> 8) & 3, n & 0xFF]) + payload
            ext += b"\0" * (-len(ext) % 4)
        head = struct.pack(">BBHI4sHH", 0x90, 0, self.rtp_seq, 0, b"\x55\x66\x77\x88",
                           0x9C40 | 0x10, len(ext) // 4)
        self.rtp_seq = (self.rtp_seq + 1) & 0xFFFF
        self.sock.send(head + ext)

    def receive(self):
        try:
            data = self.sock.recv(2048)
        except socket.timeout:
            return
        self.handle(data)

    def handle(self, data):
        for seq, cmd_id, payload in ext_commands(data):
            if cmd_id == 0:
                # Every command up to seq is acknowledged.
                self.pending = [p for p in self.pending if 0 < ((p[0] - seq) & 0xFF) < 128]
                continue
            if self.rx_last is None or seq == (self.rx_last + 1) & 0xFF:
                self.rx_last = seq
                self.received.append((cmd_id, payload))

    def wait(self, cmd_id, index=0, seconds=20):
        end = time.time() + seconds
        while time.time() < end:
            found = [p for i, p in self.received if i == cmd_id]
            if len(found) > index:
                return found[index].decode()
            self.send()
            self.receive()
        fail("no command %d (#%d); got %r" % (cmd_id, index, self.received))


def main():
    harness = sys.argv[1]
    first = random.randint(2000, 8999)
    proc = subprocess.Popen([harness, "--port", str(first), "--name", "Wire"], stdout=subprocess.PIPE,
                            text=True)
    try:
        port = int(proc.stdout.readline())
        if port < first:
            fail("port %d below %d" % (port, first))
        ctl = Controller(port)
        ctl.put(HELLO, b"maj=1;min=9")
        if ctl.wait(WELCOME) != "maj=1;min=9":
            fail("WELCOME")
        if ";sname=Wire" not in ctl.wait(NAME):
            fail("NAME")
        if ctl.wait(CAP) != "cap=video(w=1280\\;h=720\\;far=16:9)":
            fail("CAP " + ctl.wait(CAP))
        ctl.put(STREAM_REQ, b"enc=vp8;maxsize=320x240")
        begin = ctl.wait(STREAM_BEGIN)
        if begin != "pt=96;w=320;h=180;par=1.000000;rot=0":
            fail("STREAM_BEGIN " + begin)
        proc.send_signal(signal.SIGTERM)
        if ctl.wait(BYE) != "res=1":
            fail("BYE")
        if proc.wait(timeout=20) != 0:
            fail("exit status %d" % proc.returncode)
        lines = proc.stdout.read().splitlines()
        for expected in ("svrDidReceiveHello",
                         "svrDidReceiveStreamReq:sender: qmode=0 maxw=320 maxh=240 ds=0 enc=1", "exit"):
            if expected not in lines:
                fail("no line %r in %r" % (expected, lines))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    print("ok")


if __name__ == "__main__":
    main()
