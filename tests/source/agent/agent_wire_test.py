#!/usr/bin/env python3
"""A controller written from the wire description alone, against agent_harness.

Packets: RTP version 2 with a header extension (profile 0x9C40 plus flags:
0x20 a pts word, 0x10 a time word, 0x08 a VU word, each 4 bytes, in that
order), the extension carrying commands after the words:
  seq (1 byte), id (1 byte), payload length (10 bits: low 2 bits of byte 2,
  then byte 3), payload, zero padding to a multiple of 4.
Id 0 is the acknowledgement of the last sequence number received in order.
Video rides in payload type 96 after the extension: H.264 as RFC 6184
(single NAL units, STAP-A, FU-A), VP8 as RFC 7741 (payload descriptor, frames
ending at the marker bit). The streams are reassembled into an Annex B file
and an IVF file and judged by ffprobe and ffmpeg.

Usage: agent_wire_test.py <path of agent_harness>
Exit status 77 (skipped) when ffprobe or ffmpeg is missing.
"""
import base64
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HELLO, WELCOME, BYE, NAME, CAP, SWITCH_CAP, SWITCH_REQ, SWITCH_ACK = 1, 2, 3, 4, 5, 7, 8, 9
CC_CAP, CC_STATE, AC_CAP, STORAGE_STATE, BATTERY_STATE = 10, 12, 14, 18, 19
REC_ON, REC_OFF, START_TIME = 23, 24, 25
STREAM_REQ, STREAM_STOP, STREAM_REFUSED, STREAM_BEGIN, STREAM_END = 60, 61, 62, 63, 64
STREAM_CONTROL, SYSTEM_ROTATION, PTZ_CAP, PTZ_STATE, ERROR = 66, 79, 80, 82, 100
NAMES = {v: k for k, v in dict(globals()).items() if k.isupper() and isinstance(v, int)}

SWITCH_720P = b"v=1;size=1280x720;vfr=30;a=0"

TMP = tempfile.mkdtemp(prefix="agent_wire_")

# Bounds against a hang only, never a speed check: on a machine loaded to
# five times its cores, the first stream of a source has taken more than
# 20 s to begin.
HANG_S = 90


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def params(text):
    out = {}
    for part in text.split(";"):
        if "=" in part:
            k, v = part.split("=", 1)
            out[k] = v
    return out


class Controller:
    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.connect(("127.0.0.1", port))
        self.sock.settimeout(0.05)
        self.tx_seq = 0
        self.pending = []  # (seq, id, payload) not yet acknowledged
        self.rx_last = None  # last number received in order
        self.received = []  # (id, payload) in order
        self.rtp_seq = 0
        self.media = []  # (rtp seq, timestamp, marker, payload) of payload type 96
        self.last_send = 0.0
        self.ack_due = False  # a command was taken since the last send

    def put(self, cmd_id, payload=b""):
        self.tx_seq = (self.tx_seq + 1) & 0xFF
        self.pending.append((self.tx_seq, cmd_id, payload))
        self.send()

    def send(self):
        self.last_send = time.time()
        self.ack_due = False
        ext = struct.pack("<I", 0)  # time word
        if self.rx_last is not None:
            ext += bytes([self.rx_last, 0, 0, 0])
        for seq, cmd_id, payload in self.pending:
            n = len(payload)
            ext += bytes([seq, cmd_id, (n >> 8) & 3, n & 0xFF]) + payload
            ext += b"\0" * (-len(ext) % 4)
        head = struct.pack(">BBHI4sHH", 0x90, 0, self.rtp_seq, 0, b"\x55\x66\x77\x88", 0x9C40 | 0x10,
                           len(ext) // 4)
        self.rtp_seq = (self.rtp_seq + 1) & 0xFFFF
        try:
            self.sock.send(head + ext)
        except ConnectionRefusedError:
            pass  # the source has gone; the caller judges what it received

    def receive(self):
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, ConnectionRefusedError):
            return False  # nothing yet, or the source has gone
        if len(data) < 12 or data[0] >> 6 != 2:
            return True
        pt, marker = data[1] & 0x7F, bool(data[1] & 0x80)
        rseq, ts = struct.unpack(">HI", data[2:8])
        pos = 12 + 4 * (data[0] & 0x0F)
        if data[0] & 0x10:
            profile, words = struct.unpack(">HH", data[pos:pos + 4])
            ext = data[pos + 4:pos + 4 + 4 * words]
            pos += 4 + 4 * words
            if profile & ~0x3F == 0x9C40 and not profile & 0x04:
                self._commands(ext, 4 * sum(1 for flag in (0x20, 0x10, 0x08) if profile & flag))
        if pt == 96 and pos < len(data):
            self.media.append((rseq, ts, marker, data[pos:]))
        return True

    def _commands(self, ext, pos):
        while pos + 4 <= len(ext):
            seq, cmd_id, hi, lo = ext[pos:pos + 4]
            n = ((hi & 3) << 8) | lo
            payload = ext[pos + 4:pos + 4 + n]
            pos += (n + 7) & ~3
            if cmd_id == 0:
                self.pending = [p for p in self.pending if 0 < ((p[0] - seq) & 0xFF) < 128]
                continue
            if self.rx_last is None or seq == (self.rx_last + 1) & 0xFF:
                self.rx_last = seq
                self.ack_due = True
                self.received.append((cmd_id, payload))
                if cmd_id == STREAM_BEGIN:
                    # A stream's media follow its STREAM_BEGIN (this packet's
                    # own media included). A VP8 stream's last packets may
                    # still trail its STREAM_END; they are not the new one's.
                    self.media = []

    def pump(self, seconds):
        """Receives (and acknowledges) for a while."""
        end = time.time() + seconds
        while time.time() < end:
            self.step()

    def step(self):
        """Receives one datagram (or waits briefly for one). A command taken is
        acknowledged before this returns: the source takes a controller that
        leaves a command unacknowledged for 20 s as gone, and whoever looks at
        what came in may then be busy for a while."""
        got = self.receive()
        if self.ack_due or time.time() - self.last_send > 0.05 or not got:
            self.send()

    def ids(self, start=0):
        return [i for i, _ in self.received[start:]]

    def wait(self, cmd_id, index=0, seconds=HANG_S, since=0):
        end = time.time() + seconds
        while time.time() < end:
            found = [p for i, p in self.received[since:] if i == cmd_id]
            if len(found) > index:
                return found[index].decode(errors="replace")
            self.step()
        fail("no %s (#%d); got %s" % (NAMES.get(cmd_id, cmd_id), index, self.names(since)))

    def wait_until(self, cond, what, seconds=HANG_S):
        end = time.time() + seconds
        while time.time() < end:
            if cond():
                return
            self.step()
        fail("timed out waiting for " + what)

    def names(self, start=0):
        return [NAMES.get(i, str(i)) for i in self.ids(start)]

    def run(self, args, seconds=120):
        """Runs an outside tool while this controller goes on receiving and
        acknowledging: a judge can take longer than the source waits for a
        silent controller. Returns the exit status, output and error output."""
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        end = time.time() + seconds
        try:
            while True:
                try:
                    # Asked again after a timeout, communicate() keeps what it read.
                    out, err = proc.communicate(timeout=0.01)
                    return proc.returncode, out, err
                except subprocess.TimeoutExpired:
                    if time.time() > end:
                        fail("%s took more than %d s" % (" ".join(args), seconds))
                self.step()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()

    def settle(self, seconds=0.5):
        """Pumps until everything queued was acknowledged, then a little more."""
        self.wait_until(lambda: not self.pending, "acknowledgements")
        self.pump(seconds)

    def close(self):
        self.sock.close()


def in_order(seen, expected):
    """True when the ids of `expected` that occur in `seen` occur in that order."""
    filtered = [i for i in seen if i in expected]
    positions = [expected.index(i) for i in filtered]
    return positions == sorted(positions)


def hello(ctl, minor):
    mark = len(ctl.received)
    ctl.put(HELLO, b"maj=1;min=%d" % minor)
    return mark


# ---- stream reassembly -----------------------------------------------------------


def annexb_from_rtp(packets, avcc):
    """RFC 6184 into Annex B, led by the parameter sets of the avcC record."""
    out = bytearray()
    rec = avcc
    n_sps = rec[5] & 0x1F
    pos = 6
    for _ in range(n_sps):
        ln = struct.unpack(">H", rec[pos:pos + 2])[0]
        out += b"\0\0\0\1" + rec[pos + 2:pos + 2 + ln]
        pos += 2 + ln
    n_pps = rec[pos]
    pos += 1
    for _ in range(n_pps):
        ln = struct.unpack(">H", rec[pos:pos + 2])[0]
        out += b"\0\0\0\1" + rec[pos + 2:pos + 2 + ln]
        pos += 2 + ln
    started = False
    for _, _, _, p in packets:
        t = p[0] & 0x1F
        if 1 <= t <= 23:
            out += b"\0\0\0\1" + p
        elif t == 24:
            i = 1
            while i + 2 <= len(p):
                ln = struct.unpack(">H", p[i:i + 2])[0]
                out += b"\0\0\0\1" + p[i + 2:i + 2 + ln]
                i += 2 + ln
        elif t == 28:
            if p[1] & 0x80:
                out += b"\0\0\0\1" + bytes([(p[0] & 0xE0) | (p[1] & 0x1F)])
                started = True
            if started:
                out += p[2:]
    return bytes(out)


def ivf_from_rtp(packets, width, height):
    """RFC 7741 payloads into IVF frames (timestamps in microseconds)."""
    frames = []
    cur, cur_ts = bytearray(), None
    for _, ts, marker, p in packets:
        i = 1
        if p[0] & 0x80:  # extended control bits
            x = p[1]
            i = 2
            if x & 0x80:  # picture id
                i += 2 if p[i] & 0x80 else 1
            if x & 0x40:
                i += 1
            if x & 0x30:
                i += 1
        if cur_ts is not None and ts != cur_ts and cur:
            frames.append((cur_ts, bytes(cur)))
            cur = bytearray()
        cur_ts = ts
        cur += p[i:]
        if marker:
            frames.append((ts, bytes(cur)))
            cur, cur_ts = bytearray(), None
    out = bytearray(b"DKIF" + struct.pack("<HHIHHIIII", 0, 32, 0x30385056, width, height, 1000000, 1,
                                          len(frames), 0))
    base = frames[0][0] if frames else 0
    for ts, data in frames:
        out += struct.pack("<IQ", len(data), (ts - base) & 0xFFFFFFFF) + data
    return bytes(out), frames


def ffprobe_frames(ctl, path, fmt):
    args = ["ffprobe", "-v", "error", "-f", fmt, "-show_frames", "-show_entries",
            "frame=width,height,key_frame,pict_type", "-of", "compact=p=0", path]
    code, out, err = ctl.run(args)
    if code != 0:
        fail("ffprobe %s: %s" % (path, err))
    rows = []
    for line in out.splitlines():
        f = dict(kv.split("=", 1) for kv in line.strip().split("|") if "=" in kv)
        if "width" in f:
            rows.append((int(f["width"]), int(f["height"]), int(f["key_frame"])))
    return rows


def ffmpeg_errors(ctl, path, fmt):
    # IVF frames carry their capture times, a variable rate (the schedule
    # steps down, a late frame is followed by an on-time one). ffmpeg would
    # round them into a frame period it guesses from the first frames, where
    # a late frame and the next one can land on the same tick and be
    # reported as "non monotonically increasing dts"; the stream's own
    # microsecond time base keeps distinct times distinct (and equal ones
    # still fail).
    keep_times = ["-enc_time_base", "-1"] if fmt == "ivf" else []
    _, _, err = ctl.run(["ffmpeg", "-v", "error", "-f", fmt, "-i", path] + keep_times + ["-f", "null", "-"])
    return err.strip()


def judge(ctl, path, fmt, w, h, what, key_gap=None, min_frames=20):
    """ffprobe and ffmpeg judge a stream while ctl stays answered."""
    rows = ffprobe_frames(ctl, path, fmt)
    if len(rows) < min_frames:
        fail("%s: %d frames decoded" % (what, len(rows)))
    sizes = {(r[0], r[1]) for r in rows}
    if sizes != {(w, h)}:
        fail("%s: decoded sizes %s, announced %dx%d" % (what, sizes, w, h))
    if key_gap is not None:
        keys = [i for i, r in enumerate(rows) if r[2] == 1]
        if not keys or keys[0] != 0:
            fail("%s: the first frame is not a key frame" % what)
        gaps = [b - a for a, b in zip(keys, keys[1:])] + [len(rows) - keys[-1]]
        if max(gaps) > key_gap:
            fail("%s: key frames %s apart, at most %d wanted" % (what, max(gaps), key_gap))
    errors = ffmpeg_errors(ctl, path, fmt)
    if errors:
        fail("%s: ffmpeg says %s" % (what, errors))
    return rows


def run_stream(ctl, req, frames=45):
    """Asks for a stream, collects `frames` frames, stops it; returns (begin params, packets)."""
    mark = len(ctl.received)
    ctl.media = []
    ctl.put(STREAM_REQ, req)
    begin = params(ctl.wait(STREAM_BEGIN, since=mark))
    ctl.wait_until(lambda: sum(1 for m in ctl.media if m[2]) >= frames, "%d frames of %r" % (frames, req),
                   seconds=2 * HANG_S)
    packets = list(ctl.media)
    mark2 = len(ctl.received)
    ctl.put(STREAM_STOP)
    ctl.wait(STREAM_END, since=mark2)
    return begin, packets


def check_h264(ctl, req, want):
    begin, packets = run_stream(ctl, req)
    w, h = int(begin["w"]), int(begin["h"])
    if (w, h) != want:
        fail("%r announced %dx%d, expected %dx%d" % (req, w, h, want[0], want[1]))
    if begin.get("enc") != "avc" or "avcC" not in begin:
        fail("%r: STREAM_BEGIN without avc and avcC: %r" % (req, begin))
    avcc = base64.b64decode(begin["avcC"])
    path = os.path.join(TMP, "s_%dx%d.h264" % (w, h))
    with open(path, "wb") as f:
        f.write(annexb_from_rtp(packets, avcc))
    judge(ctl, path, "h264", w, h, "H.264 %r" % req, key_gap=5)


def check_vp8(ctl, req, want):
    begin, packets = run_stream(ctl, req)
    w, h = int(begin["w"]), int(begin["h"])
    if (w, h) != want:
        fail("%r announced %dx%d, expected %dx%d" % (req, w, h, want[0], want[1]))
    data, frames = ivf_from_rtp(packets, w, h)
    # Every frame has a time of its own, later than the one before.
    steps = [(b - a) & 0xFFFFFFFF for (a, _), (b, _) in zip(frames, frames[1:])]
    if any(d == 0 or d >= 1 << 31 for d in steps):
        fail("%r: frame times do not increase: steps %s" % (req, steps))
    path = os.path.join(TMP, "s_%dx%d.ivf" % (w, h))
    with open(path, "wb") as f:
        f.write(data)
    judge(ctl, path, "ivf", w, h, "VP8 %r" % req, min_frames=15)


# ---- scenes -------------------------------------------------------------------------------

PRE_SWITCH = [NAME, SWITCH_CAP, SYSTEM_ROTATION]
POST_SWITCH = [CC_CAP, CC_STATE, CAP, AC_CAP, PTZ_CAP, STORAGE_STATE, BATTERY_STATE, SYSTEM_ROTATION]
# What the camera reports while it completes a switch, before the bundle.
CAMERA_REPORTS = [CC_CAP, CC_STATE, PTZ_CAP, PTZ_STATE]


def switch_sends_in_order(seen, last):
    """The camera's reports in their order, then from CAP on the bundle and last."""
    cut = seen.index(CAP) if CAP in seen else len(seen)
    return in_order(seen[:cut], CAMERA_REPORTS) and in_order(seen[cut:], POST_SWITCH + [last])


def pre_switch(ctl, mark):
    """The sends from mark on, after the post-switch properties that lead when the
    camera already knows its picture; they must begin with NAME and SWITCH_CAP."""
    seen = ctl.ids(mark)
    lead = seen.index(NAME) if NAME in seen else len(seen)
    if not in_order(seen[:lead], POST_SWITCH) or any(i not in POST_SWITCH for i in seen[:lead]):
        fail("before NAME: %s" % ctl.names(mark))
    if seen[lead:lead + 2] != [NAME, SWITCH_CAP]:
        fail("first sends: %s" % ctl.names(mark))
    return seen[lead:]


def connect_switching(ctl):
    """HELLO and the first switch of a controller that can switch; checks the send order."""
    mark = hello(ctl, 9)
    ctl.wait(WELCOME, since=mark, seconds=HANG_S)
    first = pre_switch(ctl, mark)
    if first[first.index(WELCOME) - 1] not in (SWITCH_CAP, SYSTEM_ROTATION):
        fail("first sends of a switching controller: %s" % ctl.names(mark))
    mark = len(ctl.received)
    ctl.put(SWITCH_REQ, SWITCH_720P)
    ctl.wait(SWITCH_ACK, since=mark)
    second = ctl.ids(mark)
    second = second[:second.index(SWITCH_ACK) + 1]
    for needed in (CAP, AC_CAP, PTZ_CAP):
        if needed not in second:
            fail("no %s after the switch: %s" % (NAMES[needed], ctl.names(mark)))
    if not switch_sends_in_order(second, SWITCH_ACK) or WELCOME in second:
        fail("second sends of a switching controller: %s" % ctl.names(mark))
    cap = ctl.received[mark + second.index(CAP)][1].decode()
    if "w=1280" not in cap or "h=720" not in cap:
        fail("CAP " + cap)


def connect_plain(ctl):
    """A controller that cannot switch: WELCOME comes after the default switch's second sends."""
    mark = hello(ctl, 2)
    ctl.wait(WELCOME, since=mark, seconds=HANG_S)
    seen = pre_switch(ctl, mark)
    seen = seen[:seen.index(WELCOME) + 1]
    for needed in (CAP, AC_CAP, PTZ_CAP):
        if needed not in seen:
            fail("no %s before WELCOME: %s" % (NAMES[needed], ctl.names(mark)))
    if seen[-1] != WELCOME or SWITCH_ACK in seen or not switch_sends_in_order(seen[2:], WELCOME):
        fail("second sends of a plain controller: %s" % ctl.names(mark))


def record(ctl, home, name=b"WireTake", stop=REC_OFF):
    """REC_ON and REC_OFF (or BYE: a recording ends with its controller): a
    movie lands in the media folder of the harness's user. Returns how many
    pictures it holds."""
    mark = len(ctl.received)
    ctl.put(REC_ON, b"name=" + name + b";mid=W-1;gid=G-1;fmt=mov")
    ctl.wait(START_TIME, since=mark)
    start = [p for i, p in ctl.received[mark:] if i == START_TIME][0]
    if len(start) < 8 or start[8:] != b"W-1" or struct.unpack("<q", start[:8])[0] <= 0:
        fail("START_TIME %r" % start)
    ctl.pump(1.5)
    ctl.put(stop, b"res=0" if stop == BYE else b"")
    ctl.settle()
    if ERROR in ctl.ids(mark):
        fail("recording: %s" % ctl.names(mark))
    path = os.path.join(home, "Videos", "Tandrel", name.decode() + ".mov")
    size = ""
    end = time.time() + 30
    while time.time() < end and size != "1280,720":
        ctl.pump(0.3)  # the file is complete once the writer has finished
        if os.path.exists(path):
            _, out, _ = ctl.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "stream=width,height", "-of", "csv=p=0", path], seconds=60)
            size = out.strip()
    if size != "1280,720":
        fail("recording %s: %r (folder holds %s)" % (path, size, os.listdir(os.path.dirname(path))
                                                     if os.path.isdir(os.path.dirname(path)) else "nothing"))
    rows = ffprobe_frames(ctl, path, "mov")
    # How many pictures 1.5 s hold depends on the machine's load (7 were seen
    # beside a busy build); what matters is a movie that opens on a key frame
    # and whose every picture decodes at the camera's size.
    if not rows or rows[0][2] != 1 or any(r[:2] != (1280, 720) for r in rows):
        fail("recording: %d frames %r" % (len(rows), rows[:3]))
    print("recording: %d frames of 1280x720 in %s" % (len(rows), path))
    return len(rows)


def bye(ctl):
    ctl.put(BYE, b"res=0")
    ctl.settle(0.3)


def vp8_schedule(ctl):
    """The default schedule: 20, 10, 5 and 1 frames per second, two seconds each."""
    ctl.media = []
    mark = len(ctl.received)
    ctl.put(STREAM_REQ, b"enc=vp8;maxsize=320x240")
    ctl.wait(STREAM_BEGIN, since=mark)
    # Until a picture from past the schedule's 8 s has come: the last
    # window's pictures, however late a loaded machine delivers them.
    ctl.wait_until(lambda: ctl.media and ((ctl.media[-1][1] - ctl.media[0][1]) & 0xFFFFFFFF) >= 8000000,
                   "a picture 8 s into the VP8 schedule")
    _, frames = ivf_from_rtp(list(ctl.media), 320, 180)
    mark = len(ctl.received)
    ctl.put(STREAM_STOP)
    ctl.wait(STREAM_END, since=mark)
    if len(frames) < 10:
        fail("VP8 schedule: %d frames" % len(frames))
    t0 = frames[0][0]
    secs = [((ts - t0) & 0xFFFFFFFF) / 1e6 for ts, _ in frames]
    windows = [(0.2, 1.8), (2.2, 3.8), (4.2, 5.8), (6.4, 8.0)]
    counts = [sum(1 for s in secs if a <= s < b) for a, b in windows]
    # Each window holds at most what its rate allows (two more for its
    # edges): a loaded machine sends fewer pictures, never more. And the
    # pictures flow: the first window holds more than the last.
    rates = [20, 10, 5, 1]
    if any(n > rate * (b - a) + 2 for n, rate, (a, b) in zip(counts, rates, windows)) or counts[0] <= counts[-1]:
        fail("VP8 frame rate does not step down: %s frames in %s, at %s per second at most" %
             (counts, windows, rates))
    print("VP8 default schedule: frames per 1.6 s window %s" % counts)


def hostile(port):
    # STREAM_REQ before HELLO, and before the first switch.
    ctl = Controller(port)
    ctl.put(STREAM_REQ, b"enc=avc")
    ctl.pump(0.5)
    mark = hello(ctl, 9)
    ctl.wait(WELCOME, since=mark)
    mark = len(ctl.received)
    ctl.put(STREAM_REQ, b"enc=avc;maxsize=640x360")
    ctl.wait(STREAM_REFUSED, since=mark)
    # Two switch requests back to back during the first switch: both reach the camera.
    mark = len(ctl.received)
    ctl.put(SWITCH_REQ, SWITCH_720P)
    ctl.put(SWITCH_REQ, SWITCH_720P)
    ctl.wait(SWITCH_ACK, since=mark)
    ctl.settle()
    # A later switch: acknowledged again. (This provider completes a later
    # switch at once, so a nested one cannot be provoked from outside; the
    # agent's tests cover it.)
    mark = len(ctl.received)
    ctl.put(SWITCH_REQ, SWITCH_720P)
    ctl.wait(SWITCH_ACK, since=mark)
    ctl.settle()
    # Two STREAM_REQs: the first stream ends before the second begins.
    mark = len(ctl.received)
    ctl.put(STREAM_REQ, b"enc=avc;maxsize=640x360")
    ctl.wait(STREAM_BEGIN, since=mark)
    ctl.put(STREAM_REQ, b"enc=vp8;maxsize=320x240")
    ctl.wait(STREAM_BEGIN, index=1, since=mark)
    seen = [i for i in ctl.ids(mark) if i in (STREAM_BEGIN, STREAM_END)]
    if seen[:3] != [STREAM_BEGIN, STREAM_END, STREAM_BEGIN]:
        fail("two stream requests: %s" % ctl.names(mark))
    # HELLO again from the same controller: renegotiated, not refused.
    ctl.settle()
    mark = hello(ctl, 9)
    ctl.wait(WELCOME, since=mark)
    if BYE in ctl.ids(mark):
        fail("a repeated HELLO was refused: %s" % ctl.names(mark))
    if STREAM_END not in ctl.ids(mark):
        fail("a repeated HELLO left the stream running: %s" % ctl.names(mark))
    mark = len(ctl.received)
    ctl.put(SWITCH_REQ, SWITCH_720P)
    ctl.wait(SWITCH_ACK, since=mark)
    # Garbage and unknown commands.
    for cmd_id, payload in ((STREAM_CONTROL, b"\xff" * 7), (STREAM_REQ, b"enc=;maxsize=-5x99999999;ds=-2147483648"),
                            (200, b"x" * 300), (SWITCH_REQ, b";;;==;size=0x0")):
        ctl.put(cmd_id, payload)
    ctl.settle()
    mark = len(ctl.received)
    ctl.put(STREAM_REQ, b"enc=vp8;ds=2")
    ctl.wait(STREAM_BEGIN, since=mark)
    # BYE in the middle of a VP8 stream: STREAM_END first.
    mark = len(ctl.received)
    ctl.put(BYE, b"res=0")
    ctl.wait(STREAM_END, since=mark)
    ctl.settle(0.3)
    # A controller that vanishes without BYE: a newcomer that keeps saying
    # HELLO gets the source once the server's liveness probe has found the
    # first one gone (about 10 s), with the whole sequence and a stream.
    a = Controller(port)
    connect_switching(a)
    a.settle(0.1)
    a.close()
    b = Controller(port)
    connect_switching(b)
    check_vp8(b, b"enc=vp8;maxsize=640x360", (640, 360))
    bye(b)
    b.close()
    ctl.close()


def session(harness):
    for tool in ("ffprobe", "ffmpeg"):
        if not shutil.which(tool):
            print("SKIP: %s is not installed" % tool)
            sys.exit(77)
    first = random.randint(2000, 8999)
    log = open(os.path.join(TMP, "harness.log"), "w")
    # The harness records into the media folder of its user: a home of its own.
    home = os.path.join(TMP, "home")
    os.mkdir(home)
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env["HOME"] = home
    proc = subprocess.Popen([harness, "--port", str(first)], stdout=subprocess.PIPE, stderr=log, text=True,
                            env=env)
    passed = False
    try:
        line = proc.stdout.readline()
        if not line.strip().isdigit():
            fail("first line %r is not the port alone" % line)
        port = int(line)
        if port < first:
            fail("port %d below %d" % (port, first))

        ctl = Controller(port)
        connect_switching(ctl)
        record(ctl, home)
        for req, want in ((b"enc=avc;maxsize=640x360", (640, 360)), (b"enc=avc;ds=2", (640, 360)),
                          (b"enc=avc;maxsize=1920x1080;qmode=hq", (1920, 1080)),
                          (b"enc=avc;maxsize=400x400", (400, 224))):
            check_h264(ctl, req, want)
        for req, want in ((b"enc=vp8;maxsize=640x360", (640, 360)), (b"enc=vp8", (320, 180)),
                          (b"enc=vp8;maxsize=1280x720;ds=2", (640, 360)),
                          (b"enc=vp8;maxsize=1280x720;ds=3", (320, 180))):
            check_vp8(ctl, req, want)
        vp8_schedule(ctl)
        bye(ctl)
        ctl.close()

        ctl = Controller(port)
        connect_plain(ctl)
        check_h264(ctl, b"enc=avc;maxsize=320x240", (320, 180))
        record(ctl, home, b"ByeTake", BYE)
        ctl.close()

        hostile(port)

        # After all that, a normal session still works, and SIGTERM says BYE 1.
        ctl = Controller(port)
        connect_switching(ctl)
        check_vp8(ctl, b"enc=vp8;maxsize=640x360", (640, 360))
        mark = len(ctl.received)
        ctl.media = []
        ctl.put(STREAM_REQ, b"enc=avc;maxsize=640x360")
        ctl.wait(STREAM_BEGIN, since=mark)
        proc.send_signal(signal.SIGTERM)
        if ctl.wait(BYE, since=mark) != "res=1":
            fail("BYE")
        ctl.pump(0.3)
        if proc.wait(timeout=30) != 0:
            fail("exit status %d" % proc.returncode)
        passed = True
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()
        if not passed:
            # What the source said goes before its folder does.
            with open(log.name, errors="replace") as f:
                tail = f.readlines()[-80:]
            print("---- the last %d lines of agent_harness's log ----" % len(tail))
            sys.stdout.writelines(tail)
            print("----")


def main():
    # TMP goes on every way out, a skip too.
    try:
        session(sys.argv[1])
    finally:
        if os.environ.get("AGENT_WIRE_KEEP"):
            print("kept " + TMP)
        else:
            shutil.rmtree(TMP, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    # Ended by its runner, the test still leaves through its finally blocks.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    main()
