#!/usr/bin/env python3
"""Media file transfer throughput on loopback against the rate the receiver
allows: the sender's own starting rate (750,000 B/s), 8,000,000 B/s given by
schedule, and no limit (the largest rate a schedule can give).

Runs server_harness with a media folder and the transfer receiver of the
tests (no loss), fetches one file per rate and prints the rate the sender
kept (RTP packet bytes, as the sender counts them: 20 + data per block, from
the first data packet to the last) next to the allowed rate, the useful rate
(the file's bytes over the time from the first data packet to the end) and
the packets that arrived per block of the file (1.00: no block sent twice).
The receiver reads with a 4 MiB socket buffer and does nothing else, so that
it is not the limit.

Usage: xfer_throughput.py <server_harness>
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peer", "server"))
from xfer_receiver_test import Harness, Receiver, expect_fetched, media_file  # noqa: E402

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
        expect_fetched(rx, mid, data)
        done = time.monotonic()
        # The last packet's bytes went out after the span measured.
        kept = (rx.bytes - 1044) / (rx.last - rx.first)
        useful = size / (done - rx.first)
        allowed = rate or INITIAL_RATE
        blocks = (size + 1023) // 1024
        print("xfer %-9s allowed %10s B/s  sent %10.0f B/s (%5.1f %%)  useful %10.0f B/s  "
              "%.2f packets per block  (%d bytes in %d packets, %.2f s)" %
              ("unlimited" if rate == UNLIMITED else "schedule" if rate else "initial",
               "-" if rate == UNLIMITED else str(allowed), kept,
               0.0 if rate == UNLIMITED else 100.0 * kept / allowed, useful, rx.current.packets / blocks,
               rx.bytes, rx.current.packets, done - rx.first))
    finally:
        h.close()


def main():
    harness = sys.argv[1]
    top = tempfile.mkdtemp(prefix="mirevo-xfer-bench-")
    try:
        media = os.path.join(top, "media")
        os.mkdir(media)
        measure(harness, media, "initial", 3 << 20, None)
        measure(harness, media, "scheduled", 24 << 20, 8000000)
        measure(harness, media, "unlimited", 24 << 20, UNLIMITED)
    finally:
        shutil.rmtree(top)


if __name__ == "__main__":
    main()
