#!/usr/bin/env python3
"""Media file transfer throughput on loopback against the rate the receiver
allows: the sender's own starting rate (750,000 B/s), 8,000,000 B/s, and no
limit (the largest rate a schedule can give).

Two receivers fetch from server_harness with a media folder:

- the Python receiver of the tests, which allows the rate by schedule
  itself (no loss). Printed: the rate the sender kept (RTP packet bytes, as
  the sender counts them: 20 + data per block, from the first data packet to
  the last) next to the allowed rate, the useful rate (the file's bytes over
  the time from the first data packet to the end), the packets that arrived
  per block of the file (1.00: no block sent twice) and the receiver's CPU
  time per MB. It reads with a 4 MiB socket buffer and does nothing else, so
  that it is not the limit.
- ctl_fetch (ComClient, the transfer receiver and its rate scheduler, which
  sets the sender's rate from what arrives), behind a relay that lets the
  allowed rate through and drops the excess (a link of that capacity), and
  once directly. Printed: the useful rate (the file's bytes over the time
  from its begin line to its end line) and its CPU time (user + system) per
  MB of the file.

Usage: xfer_throughput.py <server_harness> [<ctl_fetch>]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peer", "server"))
from xfer_receiver_test import Harness, Receiver, expect_fetched, media_file  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peer", "client"))
from ctl_fetch_test import Relay  # noqa: E402

INITIAL_RATE = 750000
UNLIMITED = 2**31 - 1


class TimedReceiver(Receiver):
    def on_data(self, data):
        now = time.monotonic()
        if self.current is not None and self.current.end is None and data[1] & 0x7F == self.current.pt:
            self.first = getattr(self, "first", None) or now
            self.last = now
            self.bytes = getattr(self, "bytes", 0) + len(data)
        super().on_data(data)


def measure(harness, media, mid, size, rate):
    data = media_file(media, mid, size)
    h = Harness(harness, media)
    try:
        rx = TimedReceiver(h.port, rate=rate)
        rx.connect()
        cpu = time.process_time()
        expect_fetched(rx, mid, data)
        done = time.monotonic()
        cpu = time.process_time() - cpu
        # The last packet's bytes went out after the span measured.
        kept = (rx.bytes - 1044) / (rx.last - rx.first)
        useful = size / (done - rx.first)
        allowed = rate or INITIAL_RATE
        blocks = (size + 1023) // 1024
        print("xfer %-9s allowed %10s B/s  sent %10.0f B/s (%5.1f %%)  useful %10.0f B/s  "
              "%.2f packets per block  %6.1f ms CPU per MB  (%d bytes in %d packets, %.2f s)" %
              ("unlimited" if rate == UNLIMITED else "schedule" if rate else "initial",
               "-" if rate == UNLIMITED else str(allowed), kept,
               0.0 if rate == UNLIMITED else 100.0 * kept / allowed, useful, rx.current.packets / blocks,
               1000.0 * cpu / (size / 1e6), rx.bytes, rx.current.packets, done - rx.first))
    finally:
        h.close()


def measure_ctl_fetch(harness, ctl_fetch, media, mid, size, rate):
    """ctl_fetch through a link of `rate` bytes per second (None: directly)."""
    data = media_file(media, mid, size)
    home = tempfile.mkdtemp(prefix="mirevo-xfer-bench-home-")
    h = Harness(harness, media)
    relay = Relay(h.port, rate=rate) if rate else None
    try:
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env["HOME"] = home
        proc = subprocess.Popen([ctl_fetch, "--host", "127.0.0.1", "--port", str(relay.port if relay else h.port),
                                 mid], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        begin = end = None
        last = ""
        for line in proc.stdout:
            if line.startswith("begin "):
                begin = time.monotonic()
            elif line.startswith("end "):
                end = time.monotonic()
            last = line.strip()
        _, status, usage = os.wait4(proc.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0 or begin is None or end is None:
            raise SystemExit("ctl_fetch %s: %s" % (mid, last))
        with open(os.path.join(home, "Videos", "Tandrel", "#%s.bin" % mid), "rb") as f:
            if f.read() != data:
                raise SystemExit("ctl_fetch %s: the bytes differ" % mid)
        cpu = usage.ru_utime + usage.ru_stime
        print("xfer ctl_fetch %-9s allowed %10s B/s  useful %10.0f B/s (%5.1f %%)  %6.1f ms CPU per MB  "
              "(%d bytes in %.2f s)" %
              ("link" if rate else "direct", str(rate) if rate else "-", size / (end - begin),
               100.0 * size / (end - begin) / rate if rate else 0.0, 1000.0 * cpu / (size / 1e6), size,
               end - begin))
    finally:
        if relay:
            relay.close()
        h.close()
        shutil.rmtree(home)


def arguments():
    parser = argparse.ArgumentParser(prog="xfer_throughput.py", description=__doc__.split("\n\nUsage:")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("harness", metavar="SERVER_HARNESS", help="build/tests/peer/server_harness")
    parser.add_argument("ctl_fetch", metavar="CTL_FETCH", nargs="?", help="build/tests/peer/ctl_fetch")
    args = parser.parse_args()
    for path in (args.harness, args.ctl_fetch):
        if path is not None and not (os.path.isfile(path) and os.access(path, os.X_OK)):
            parser.error("%s: no such executable file" % path)
    return args


def main():
    args = arguments()
    harness, ctl_fetch = args.harness, args.ctl_fetch
    top = tempfile.mkdtemp(prefix="mirevo-xfer-bench-")
    try:
        media = os.path.join(top, "media")
        os.mkdir(media)
        measure(harness, media, "initial", 3 << 20, None)
        measure(harness, media, "scheduled", 24 << 20, 8000000)
        measure(harness, media, "unlimited", 24 << 20, UNLIMITED)
        if ctl_fetch:
            measure_ctl_fetch(harness, ctl_fetch, media, "fetch-initial", 3 << 20, INITIAL_RATE)
            measure_ctl_fetch(harness, ctl_fetch, media, "fetch-link", 24 << 20, 8000000)
            measure_ctl_fetch(harness, ctl_fetch, media, "fetch-direct", 24 << 20, None)
    finally:
        shutil.rmtree(top)


if __name__ == "__main__":
    # Ended by SIGTERM, it still stops the harness on its way out.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    main()
