#!/usr/bin/env python3
"""Media file transfer throughput on loopback against the rate the receiver
allows: the sender's own starting rate, and a higher rate given by schedule.

Runs server_harness with a media folder and the transfer receiver of the
tests (no loss), fetches one file per rate and prints the rate the sender
kept (RTP packet bytes, as the sender counts them: 20 + data per block, from
the first data packet to the last) next to the allowed rate.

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
        # The last packet's bytes went out after the span measured.
        kept = (rx.bytes - 1044) / (rx.last - rx.first)
        allowed = rate or INITIAL_RATE
        print("xfer %-10s allowed %9d B/s  sent %9.0f B/s  %5.1f %%  (%d bytes in %d packets, %.2f s)" %
              ("schedule" if rate else "initial", allowed, kept, 100.0 * kept / allowed, rx.bytes,
               rx.current.packets, rx.last - rx.first))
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
    finally:
        shutil.rmtree(top)


if __name__ == "__main__":
    main()
