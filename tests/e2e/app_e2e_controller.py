#!/usr/bin/env python3
"""The controller of the whole-program test, run in the other network host.

Takes a display source of the running program: HELLO, NAME, a switch to
1280x720; copies the program's picture and text of its window while it owns
the source; streams H.264 and VP8, whose pictures ffprobe and ffmpeg judge;
starts a recording and, while it and a third stream run, sends SIGTERM to the
program: the answer must be BYE with reason 1. Then it times the program's
end and prints "exit_ms=N", the milliseconds from SIGTERM to the end.
The wire helpers are those of the agent's own wire test.

Usage: app_e2e_controller.py HOST PORT PROGRAM_PID WINDOW_DUMP_DIR ARTIFACT_DIR
Exit status 77 (skipped) when ffprobe or ffmpeg is missing.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "source", "agent"))
import agent_wire_test as wire  # noqa: E402

REC_ON, START_TIME = 23, 25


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


def ended(pid):
    """The process has ended (a zombie waiting for its parent counts)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def copy_window(ctl, dump, artifacts):
    """Waits until the window names this controller, then keeps its table and picture."""
    txt = os.path.join(dump, "window.txt")

    def owned():
        try:
            with open(txt) as f:
                return "\te2e-controller\t" in f.read()
        except OSError:
            return False

    ctl.wait_until(owned, "the window naming the controller")
    shutil.copy(txt, os.path.join(artifacts, "app_e2e_window_running.txt"))
    shutil.copy(os.path.join(dump, "window.png"), os.path.join(artifacts, "app_e2e_window_running.png"))
    # The whole screen as well, where ImageMagick is there.
    if shutil.which("import"):
        subprocess.run(["import", "-window", "root", os.path.join(artifacts, "app_e2e_screen_running.png")],
                       check=False)


def main():
    host, port, pid, dump, artifacts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
    # The folder that importing the wire controller made goes on every way
    # out, a skip too.
    try:
        for tool in ("ffprobe", "ffmpeg"):
            if not shutil.which(tool):
                print("SKIP: %s is not installed" % tool)
                sys.exit(77)
        ctl = NetController(host, port)
        mark = wire.hello(ctl, 9)
        ctl.wait(wire.WELCOME, since=mark, seconds=wire.HANG_S)
        ctl.put(wire.NAME, b"hname=e2e-controller")
        mark = len(ctl.received)
        ctl.put(wire.SWITCH_REQ, wire.SWITCH_720P)
        ctl.wait(wire.SWITCH_ACK, since=mark)
        copy_window(ctl, dump, artifacts)

        wire.check_h264(ctl, b"enc=avc;maxsize=1280x720", (1280, 720))
        wire.check_vp8(ctl, b"enc=vp8;maxsize=1280x720", (1280, 720))

        mark = len(ctl.received)
        ctl.put(REC_ON, b"name=e2e-rec;mid=E2E-1;gid=E2E;fmt=seg")
        ctl.wait(START_TIME, since=mark)
        mark = len(ctl.received)
        ctl.media = []
        ctl.put(wire.STREAM_REQ, b"enc=avc;maxsize=1280x720")
        ctl.wait(wire.STREAM_BEGIN, since=mark)
        ctl.wait_until(lambda: sum(1 for m in ctl.media if m[2]) >= 5, "frames before SIGTERM")
        sent = time.monotonic()
        os.kill(pid, signal.SIGTERM)
        bye = ctl.wait(wire.BYE, since=mark)
        if bye != "res=1":
            wire.fail("BYE " + bye)
        while not ended(pid) and time.monotonic() - sent < 10:
            ctl.step()
        print("exit_ms=%d" % ((time.monotonic() - sent) * 1000))
        ctl.close()
    finally:
        shutil.rmtree(wire.TMP, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
