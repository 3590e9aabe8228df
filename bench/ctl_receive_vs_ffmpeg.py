#!/usr/bin/env python3
"""ctl_receive against agent_harness, next to ffmpeg decoding the same stream.

    bench/ctl_receive_vs_ffmpeg.py BUILD_DIR [SECONDS]

For H.264 and VP8 at 1280x720 the controller receives the stream for SECONDS
(60 by default) while tshark captures the datagrams on the loopback
interface; then ffmpeg decodes the same datagrams (rebuilt into an H.264
elementary stream or an IVF file). Printed per codec: pictures, CPU per
picture (user + system) and the peak resident memory of both, and the
hand-over delay that ctl_receive's picture times allow: the time from the
first datagram of a frame on the wire to its picture line is not
observable from outside the process, so for H.264 the hand-over times
against the pictures' presentation times, relative to the earliest, are
printed instead (median and 99th percentile; VP8 pictures carry no time).
A figure with nothing to measure (VP8's delay, the CPU per picture of a run
without pictures) is printed as "not measurable", with the reason.
"""
import argparse
import base64
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def run_measured(args):
    """Output, CPU seconds (user + system) and peak resident KiB of one run."""
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = p.stdout.read()
    _, _, ru = os.wait4(p.pid, 0)
    p.returncode = 0
    return out, ru.ru_utime + ru.ru_stime, ru.ru_maxrss


def rtp_payload(d):
    at = 12 + 4 * (d[0] & 0x0F)
    if d[0] & 0x10:
        at += 4 + 4 * (d[at + 2] << 8 | d[at + 3])
    return at


def es_h264(wire):
    out = bytearray()
    for d in wire:
        m = re.search(rb"avcC=([A-Za-z0-9+/=\\]+)", d)
        if m:
            rec = base64.b64decode(m.group(1).replace(b"\\", b""))
            p = 5
            for count_byte in (True, False):
                count = rec[p] & 0x1F if count_byte else rec[p]
                p += 1
                for _ in range(count):
                    n = rec[p] << 8 | rec[p + 1]
                    out += b"\0\0\0\1" + rec[p + 2:p + 2 + n]
                    p += 2 + n
            break
    for d in wire:
        if d[1] & 0x7F != 96:
            continue
        p = d[rtp_payload(d):]
        t = p[0] & 0x1F
        if 1 <= t <= 23:
            out += b"\0\0\0\1" + p
        elif t == 28:
            if p[1] & 0x80:
                out += b"\0\0\0\1" + bytes([(p[0] & 0xE0) | (p[1] & 0x1F)])
            out += p[2:]
    return bytes(out)


def ivf_vp8(wire, w, h):
    frames, ts = [], None
    for d in wire:
        if d[1] & 0x7F != 96:
            continue
        p = d[rtp_payload(d):]
        n = 1
        if p[0] & 0x80:
            x = p[1]
            n = 2
            if x & 0x80:
                n += 2 if p[n] & 0x80 else 1
            if x & 0x40:
                n += 1
            if x & 0x30:
                n += 1
        t = int.from_bytes(d[4:8], "big")
        if t != ts:
            frames.append(bytearray())
            ts = t
        frames[-1] += p[n:]
    out = bytearray(b"DKIF\0\0\x20\0VP80")
    out += w.to_bytes(2, "little") + h.to_bytes(2, "little")
    out += (30).to_bytes(4, "little") + (1).to_bytes(4, "little")
    out += len(frames).to_bytes(4, "little") + b"\0\0\0\0"
    for i, f in enumerate(frames):
        out += len(f).to_bytes(4, "little") + i.to_bytes(8, "little") + f
    return bytes(out)


def per_picture(cpu, pictures, done):
    """The CPU per picture ("cpu/picture=… ms"), or why there is no such figure."""
    if not pictures:
        return "cpu/picture: not measurable (no picture %s)" % done
    return f"cpu/picture={1000 * cpu / pictures:.2f} ms"


def arguments():
    parser = argparse.ArgumentParser(prog="ctl_receive_vs_ffmpeg.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", metavar="BUILD_DIR", help="the build folder (build)")
    parser.add_argument("seconds", metavar="SECONDS", type=int, nargs="?", default=60,
                        help="seconds per codec (60)")
    args = parser.parse_args()
    for path in ("tests/source/agent_harness", "tests/peer/ctl_receive"):
        path = os.path.join(args.build, path)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            parser.error("%s: no such executable file (scripts/build builds it with the tests)" % path)
    return args


def main():
    args = arguments()
    for tool in ("tshark", "ffmpeg"):
        if not shutil.which(tool):
            print("ctl_receive_vs_ffmpeg: %s is not installed" % tool, file=sys.stderr)
            return 1
    home = tempfile.mkdtemp()
    started = []
    try:
        return measure(args.build, args.seconds, home, started)
    finally:
        for proc in started:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def measure(build, seconds, home, started):
    """Both codecs' figures; the processes it starts go into `started`."""
    harness = os.path.join(build, "tests/source/agent_harness")
    ctl = os.path.join(build, "tests/peer/ctl_receive")
    print(f"machine: {os.cpu_count()} cores; {seconds} s per codec, 1280x720 at 30 frames/s")
    for codec in ("h264", "vp8"):
        agent = subprocess.Popen([harness, "--port", "5700"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home), text=True)
        started.append(agent)
        port = agent.stdout.readline().strip()
        pcap = os.path.join(home, "wire.pcapng")
        ts = subprocess.Popen(["tshark", "-i", "lo", "-f", f"udp src port {port}", "-w", pcap],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        started.append(ts)
        said = ""
        while "Capture started" not in said:
            line = ts.stderr.readline()
            if not line:
                print("ctl_receive_vs_ffmpeg: tshark captures nothing (status %s): %s" % (ts.wait(), said.strip()),
                      file=sys.stderr)
                return 1
            said += line
        out, cpu, rss = run_measured([ctl, "--host", "127.0.0.1", "--port", port, "--codec", codec, "--size",
                                      "1280x720", "--frames", "1000000", "--timeout", str(seconds)])
        agent.send_signal(signal.SIGTERM)
        agent.wait()
        time.sleep(0.5)
        ts.send_signal(signal.SIGINT)
        ts.wait()
        rows = [(m.group(1), int(m.group(2)))
                for m in re.finditer(r"^frame n=\d+ pts=(\S+) t=(\d+)", out, re.M)]
        t = [x for _, x in rows]
        # H.264 pictures carry their presentation time: each hand-over
        # against it, relative to the earliest (VP8 pictures carry none).
        grid = [x - int(p) for p, x in rows if p != "-"]
        late = sorted(v - min(grid) for v in grid)
        if late:
            delay = (f"median={statistics.median(late) / 1000:.1f} ms "
                     f"p99={late[int(0.99 * (len(late) - 1))] / 1000:.1f} ms")
        elif not t:
            delay = "not measurable (no picture received)"
        else:
            delay = "not measurable (%s)" % ("VP8 pictures carry no time" if codec == "vp8"
                                             else "no picture carried a time")
        hexes = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e", "udp.payload"],
                               capture_output=True, text=True).stdout.split()
        wire = [bytes.fromhex(h.replace(":", "")) for h in hexes]
        path = os.path.join(home, "wire." + ("h264" if codec == "h264" else "ivf"))
        with open(path, "wb") as f:
            f.write(es_h264(wire) if codec == "h264" else ivf_vp8(wire, 1280, 720))
        dec = ["-c:v", "libvpx"] if codec == "vp8" else []
        fout, fcpu, frss = run_measured(["ffmpeg", "-v", "error", *dec, "-i", path, "-f", "framemd5", "-"])
        fpics = sum(1 for line in fout.splitlines() if line and not line.startswith("#"))
        print(f"{codec}: ctl_receive pictures={len(t)} {per_picture(cpu, len(t), 'received')} "
              f"maxrss={rss // 1024} MiB hand-over delay beyond the earliest: {delay}")
        print(f"{codec}: ffmpeg      pictures={fpics} {per_picture(fcpu, fpics, 'decoded')} "
              f"maxrss={frss // 1024} MiB (decode only, from the captured datagrams)")
    return 0


if __name__ == "__main__":
    # Ended by SIGTERM, it still stops the harness and tshark on its way out.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    sys.exit(main())
