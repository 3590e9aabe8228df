#!/usr/bin/env python3
"""The controller of the whole-program test, run in the other network host.

Takes a display source of the running program: HELLO, NAME, a switch to
1280x720, an H.264 and a VP8 stream whose pictures ffprobe and ffmpeg judge,
a screenshot of the X server while it owns the source, and, while a third
stream runs, SIGTERM to the program: the answer must be BYE with reason 1.
The wire helpers are those of the agent's own wire test.

Usage: app_e2e_controller.py HOST PORT PROGRAM_PID SCREENSHOT.png
Exit status 77 (skipped) when ffprobe or ffmpeg is missing.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "source", "agent"))
import agent_wire_test as wire  # noqa: E402


class NetController(wire.Controller):
    """The agent test's controller, aimed at another host."""

    def __init__(self, host, port):
        super().__init__(port)
        # A socket connected to loopback cannot turn to another host.
        self.sock.close()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.connect((host, port))
        self.sock.settimeout(0.05)


def main():
    host, port, pid, screenshot = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    for tool in ("ffprobe", "ffmpeg"):
        if not shutil.which(tool):
            print("SKIP: %s is not installed" % tool)
            sys.exit(77)
    try:
        ctl = NetController(host, port)
        mark = wire.hello(ctl, 9)
        ctl.wait(wire.WELCOME, since=mark, seconds=40)
        ctl.put(wire.NAME, b"hname=e2e-controller")
        mark = len(ctl.received)
        ctl.put(wire.SWITCH_REQ, wire.SWITCH_720P)
        ctl.wait(wire.SWITCH_ACK, since=mark)
        ctl.settle(0.5)
        # The window while this controller owns the source.
        subprocess.run(["import", "-window", "root", screenshot], check=False)

        wire.check_h264(ctl, b"enc=avc;maxsize=1280x720", (1280, 720))
        wire.check_vp8(ctl, b"enc=vp8;maxsize=1280x720", (1280, 720))

        mark = len(ctl.received)
        ctl.media = []
        ctl.put(wire.STREAM_REQ, b"enc=avc;maxsize=1280x720")
        ctl.wait(wire.STREAM_BEGIN, since=mark)
        ctl.wait_until(lambda: sum(1 for m in ctl.media if m[2]) >= 5, "frames before SIGTERM")
        os.kill(pid, signal.SIGTERM)
        bye = ctl.wait(wire.BYE, since=mark)
        if bye != "res=1":
            wire.fail("BYE " + bye)
        ctl.pump(0.3)
        ctl.close()
    finally:
        shutil.rmtree(wire.TMP, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
