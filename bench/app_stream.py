#!/usr/bin/env python3
"""The whole program streaming one display: figures for a minute of H.264.

Starts a private Xvfb with one 1920x1080 monitor and the program on it (its
DNS-SD publication finds no daemon: the program runs without), connects a
controller on loopback (the agent wire test's), switches the display to
1280x720 and streams H.264 at 1280x720 for a minute. Meanwhile the root
window's colour flips every two seconds; afterwards ffmpeg decodes the
stream, and the first frame showing each new colour, by the arrival of its
last packet, gives the screen-to-wire latency (capture interval, grab,
encode and send). Then the same for ffmpeg on the same display: x11grab at
30 frames per second scaled to 1280x720, libx264 with the same settings
(veryfast, zerolatency, Main, the same bit rate, a key frame every 5 frames,
no B-frames) sent as RTP to a socket on loopback, while the program still
runs with its controller connected (stream stopped), so that both grab the
same screen with the program's window on it. Both are measured in steady
state: the figures start WARMUP seconds after the first media packet, so
neither start-up (ffmpeg's first frames come in a burst) counts as frames
or CPU. Printed for both: CPU use over the minute, resident memory at the
end, frames received, the latency's median, 99th percentile and maximum,
and the ratios (ours / ffmpeg).

Usage: app_stream.py PROGRAM [SECONDS]
"""
import argparse
import atexit
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

# SIGINT, SIGHUP and SIGTERM wait until their handler is in place (at the
# end): the wire module makes its folder when it is imported.
STOPS = {signal.SIGINT, signal.SIGHUP, signal.SIGTERM}
# What interrupts it: Ctrl-C, and the terminal that hangs up.
INTERRUPTS = (signal.SIGINT, signal.SIGHUP)
if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "source", "agent"))
import agent_wire_test as wire  # noqa: E402

# The wire module makes its folder when it is imported.
atexit.register(shutil.rmtree, wire.TMP, True)

COLOURS = [("red", (255, 0, 0)), ("blue", (0, 0, 255))]
# The program's bit rate for 1280x720 without "hq" (2,600,000 per 921,600
# pixels, plus 400,000, two thirds of it); ffmpeg gets the same.
BIT_RATE = 2000000
# Seconds after the first media packet before the figures start.
WARMUP = 3.0
# The long-lived children end with this script, even when it is killed
# (SIGKILL leaves it no clean-up).
WITH_PARENT = ["setpriv", "--pdeathsig", "TERM"]
# Removes the folders (its arguments) once the end of its standard input
# comes: when this script and the program, which hold the other end, have
# both ended.
REMOVER = 'read -r _; rm -rf -- "$@"'

# The first SIGINT, SIGHUP or SIGTERM ends the run; another, as an impatient
# Ctrl-C sends, does not cut the clean-up short (stopping the program, Xvfb
# and ffmpeg, removing the folders). While `cleaning`, a first one is only
# noted.
stopping = None
cleaning = False


def stop(signum, _frame):
    global stopping
    if stopping is not None:
        return
    stopping = signum
    if cleaning:
        return
    if signum in INTERRUPTS:
        raise KeyboardInterrupt
    raise SystemExit(128 + signum)


def end_children():
    """Ends the children no one waits for: one that was being started when
    the signal came is not yet known by name."""
    me = str(os.getpid())
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[1] != me:
                    continue
        except OSError:
            continue
        pid = int(pid)
        os.kill(pid, signal.SIGTERM)
        end = time.time() + 10
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.time() > end:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                break
            time.sleep(0.01)


class TimedController(wire.Controller):
    """Notes when each media packet arrived."""

    def __init__(self, port):
        super().__init__(port)
        self.arrivals = []

    def receive(self):
        n = len(self.media)
        got = super().receive()
        if len(self.media) > n:
            self.arrivals.append(time.time())
        return got


def udp_ports(pid):
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    ports = []
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[9] in inodes:
                ports.append(int(cols[1].split(":")[1], 16))
    return sorted(ports)


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        cols = f.read().rsplit(")", 1)[1].split()
    return int(cols[11]) + int(cols[12])  # utime, stime


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def latencies_of(media, arrivals, avcc, flips, tmp):
    """Screen-to-wire latencies (ms) of the colour changes, and the count of
    access units and of decoded frames."""
    units = []
    for (_, ts, _, _), at in zip(media, arrivals):
        if units and units[-1][0] == ts:
            units[-1][1] = at
        else:
            units.append([ts, at])
    path = os.path.join(tmp, "stream.h264")
    with open(path, "wb") as f:
        f.write(wire.annexb_from_rtp(media, avcc))
    raw = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", path, "-vf", "scale=8:8", "-f",
                          "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True).stdout
    frames = [raw[i:i + 192] for i in range(0, len(raw) - 191, 192)]
    means = [tuple(sum(fr[c::3]) / 64 for c in range(3)) for fr in frames]
    received = len(units)
    latencies = []
    # The decoder drops what precedes the first key frame it can use:
    # the decoded frames are the last access units.
    if 0 < len(means) <= len(units):
        units = units[len(units) - len(means):]
        for when, idx in flips:
            want, other = COLOURS[idx][1], COLOURS[idx ^ 1][1]
            for (ts, at), m in zip(units, means):
                if at < when:
                    continue
                d_want = sum((a - b) ** 2 for a, b in zip(m, want))
                d_other = sum((a - b) ** 2 for a, b in zip(m, other))
                if d_want < d_other:
                    latencies.append((at - when) * 1000)
                    break
    return latencies, received, len(means)


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(q * (len(v) - 1))))]


def report(name, cpu, rss, received, decoded, latencies, seconds):
    print("%s: CPU %.1f %% of one core, resident memory %.1f MiB, %d frames received (%.1f per second), "
          "%d decoded" % (name, cpu, rss / 1024.0, received, received / seconds, decoded))
    if latencies:
        print("%s: screen-to-wire latency over %d colour changes: median %.1f ms, p99 %.1f ms, max %.1f ms"
              % (name, len(latencies), statistics.median(latencies), percentile(latencies, 0.99),
                 max(latencies)))
    else:
        print("%s: no latency figure (%d decoded frames for %d access units)" % (name, decoded, received))


def settle(step, media):
    """Steps until the first media packet, then WARMUP seconds more."""
    end = time.time() + 20
    while not media and time.time() < end:
        step()
    end = time.time() + WARMUP
    while time.time() < end:
        step()


def flip_colours(env, seconds, step):
    """Flips the root window's colour every two seconds for `seconds`,
    calling step() in between; returns the flips (time, colour index)."""
    t0 = time.time()
    flips = []
    next_flip, colour = t0 + 1.0, 0
    while time.time() - t0 < seconds:
        step()
        if time.time() >= next_flip:
            subprocess.run(["xsetroot", "-solid", COLOURS[colour][0]], env=env, check=True)
            flips.append((time.time(), colour))
            colour ^= 1
            next_flip += 2.0
    return flips


def run_ffmpeg(display, env, seconds, bit_rate, tmp, also):
    """ffmpeg's pipeline on the same display, calling also() between its
    packets; its figures as report() takes them."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(0.005)
    port = sock.getsockname()[1]
    ff = subprocess.Popen(WITH_PARENT + [
        "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "30",
        "-video_size", "1920x1080", "-i", display, "-vf", "scale=1280:720", "-pix_fmt", "yuv420p", "-c:v", "libx264",
        "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "main", "-coder", "cabac", "-b:v", str(bit_rate),
        "-g", "5", "-bf", "0", "-sc_threshold", "0", "-f", "rtp", "rtp://127.0.0.1:%d" % port],
        env=env, stdout=subprocess.DEVNULL)
    media, arrivals = [], []

    def step():
        also()
        try:
            data = sock.recv(65536)
        except socket.timeout:
            return
        if len(data) < 12 or data[1] & 0x7F != 96:
            return
        cc = data[0] & 0x0F
        pos = 12 + 4 * cc
        if data[0] & 0x10:
            pos += 4 + 4 * struct.unpack(">H", data[pos + 2:pos + 4])[0]
        seq, ts = struct.unpack(">HI", data[2:8])
        media.append((seq, ts, bool(data[1] & 0x80), data[pos:]))
        arrivals.append(time.time())

    try:
        # Its start-up (loading, probing, the first burst) stays out of the
        # figures.
        settle(step, media)
        ticks0, t0 = cpu_ticks(ff.pid), time.time()
        n0 = len(media)
        flips = flip_colours(env, seconds, step)
        ticks1, t1 = cpu_ticks(ff.pid), time.time()
        rss = rss_kib(ff.pid)
    finally:
        ff.terminate()
        ff.wait()
        sock.close()
    # No parameter-set record: ffmpeg's stream carries them in band.
    no_sets = bytes([1, 77, 0, 31, 0xFF, 0xE0, 0])
    lat, received, decoded = latencies_of(media[n0:], arrivals[n0:], no_sets, flips, tmp)
    hz = os.sysconf("SC_CLK_TCK")
    return 100.0 * (ticks1 - ticks0) / hz / (t1 - t0), rss, received, decoded, lat, t1 - t0


def arguments():
    parser = argparse.ArgumentParser(prog="app_stream.py", description=__doc__.split("\n\nUsage:")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program", metavar="PROGRAM", help="the program (build/apps/mirevo/mirevo)")
    parser.add_argument("seconds", metavar="SECONDS", type=float, nargs="?", default=60.0,
                        help="seconds of each stream (60)")
    args = parser.parse_args()
    if not (os.path.isfile(args.program) and os.access(args.program, os.X_OK)):
        parser.error("%s: no such executable file" % args.program)
    return args


def main():
    global cleaning
    args = arguments()
    program, seconds = args.program, args.seconds
    for tool in ("Xvfb", "xsetroot", "ffmpeg"):
        if not shutil.which(tool):
            print("app_stream: %s is not installed; no figures" % tool)
            return 0
    tmp = remover = xvfb = proc = log = None
    try:
        # A signal that comes while the folder is made ends the run once its
        # name is known.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
        tmp = tempfile.mkdtemp(prefix="app_stream_")
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)
        # Killed, this script leaves the folders to the remover. In a process
        # group of its own, out of the reach of what kills the whole job;
        # the clean-up below ends it.
        held, holder = os.pipe()
        remover = subprocess.Popen(["sh", "-c", REMOVER, "sh", tmp, wire.TMP], stdin=held,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, process_group=0)
        os.close(held)
        rfd, wfd = os.pipe()
        # In a process group of its own: the X server resets on SIGHUP even
        # where it was ignored, dropping the program's connection, and a
        # hang-up passed on to the whole job (under nohup too) is this
        # script's to handle. The clean-up below ends it.
        xvfb = subprocess.Popen(WITH_PARENT + ["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1920x1080x24",
                                               "-nolisten", "tcp", "-noreset"], pass_fds=(wfd,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, process_group=0)
        os.close(wfd)
        # The number comes with its newline in a separate write: closing
        # the pipe before the newline is read kills the server.
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(rfd, 32)
            if not chunk:
                break
            number += chunk
        display = ":" + number.decode().strip()
        os.close(rfd)
        # The program's runtime folder too is made in ours (its toolkit
        # makes one in TMPDIR without it, left there).
        runtime = os.path.join(tmp, "runtime")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, DISPLAY=display, HOME=tmp, XDG_RUNTIME_DIR=runtime,
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(tmp, "no-bus"))
        log = open(os.path.join(tmp, "program.log"), "w")
        # The program writes into `tmp` (its home) until it has ended: the
        # remover waits for it too.
        proc = subprocess.Popen(WITH_PARENT + [program], env=env, stdout=log, stderr=log, pass_fds=(holder,))
        # The display may take connections a moment after it said its number.
        for _ in range(100):
            if subprocess.run(["xsetroot", "-solid", COLOURS[1][0]], env=env,
                              stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        else:
            print("app_stream: the display %s takes no connection" % display, file=sys.stderr)
            return 1
        ports = []
        for _ in range(200):
            if proc.poll() is not None:
                log.flush()
                with open(log.name, errors="replace") as f:
                    said = f.read().split("\n")
                print("app_stream: %s ended with status %d before it bound a port: %s"
                      % (program, proc.returncode, next((line for line in reversed(said) if line), "")),
                      file=sys.stderr)
                return 1
            ports = [p for p in udp_ports(proc.pid) if p >= 1977]
            if ports:
                break
            time.sleep(0.05)
        if not ports:
            print("app_stream: the program bound no port", file=sys.stderr)
            return 1
        ctl = TimedController(ports[0])
        mark = wire.hello(ctl, 9)
        ctl.wait(wire.WELCOME, since=mark, seconds=40)
        mark = len(ctl.received)
        ctl.put(wire.SWITCH_REQ, wire.SWITCH_720P)
        ctl.wait(wire.SWITCH_ACK, since=mark)
        mark = len(ctl.received)
        ctl.put(wire.STREAM_REQ, b"enc=avc;maxsize=1280x720")
        begin = wire.params(ctl.wait(wire.STREAM_BEGIN, since=mark))
        avcc = wire.base64.b64decode(begin["avcC"])

        settle(ctl.step, ctl.media)
        n0 = len(ctl.media)
        ticks0, t0 = cpu_ticks(proc.pid), time.time()
        flips = flip_colours(env, seconds, ctl.step)  # (time the new colour was on the screen, colour index)
        ticks1, t1 = cpu_ticks(proc.pid), time.time()
        rss = rss_kib(proc.pid)
        mark = len(ctl.received)
        ctl.put(wire.STREAM_STOP)
        ctl.wait(wire.STREAM_END, since=mark)

        hz = os.sysconf("SC_CLK_TCK")
        ours_cpu = 100.0 * (ticks1 - ticks0) / hz / (t1 - t0)
        lat, received, decoded = latencies_of(ctl.media[n0:], ctl.arrivals[n0:], avcc, flips, tmp)
        print("app_stream: one 1920x1080 display, H.264 %sx%s at %d bit/s to a receiver on loopback for %.0f s; "
              "load average %s" % (begin["w"], begin["h"], BIT_RATE, t1 - t0,
                                  " ".join(open("/proc/loadavg").read().split()[:3])))
        report("ours  ", ours_cpu, rss, received, decoded, lat, t1 - t0)
        # The program stays on the screen, its controller connected and
        # answered (briefly, not to hold up ffmpeg's packets).
        ctl.sock.settimeout(0.001)
        ff_cpu, ff_rss, ff_received, ff_decoded, ff_lat, ff_seconds = run_ffmpeg(display, env, seconds, BIT_RATE,
                                                                                tmp, ctl.step)
        ctl.close()
        report("ffmpeg", ff_cpu, ff_rss, ff_received, ff_decoded, ff_lat, ff_seconds)
        if lat and ff_lat and ff_cpu > 0:
            print("app_stream: ratio (ours / ffmpeg): CPU %.2f x, memory %.2f x, frames %.2f x, latency median "
                  "%.2f x, p99 %.2f x" % (ours_cpu / ff_cpu, rss / max(1, ff_rss),
                                          (received / (t1 - t0)) / max(0.001, ff_received / ff_seconds),
                                          statistics.median(lat) / statistics.median(ff_lat),
                                          percentile(lat, 0.99) / percentile(ff_lat, 0.99)))
        return 0
    finally:
        cleaning = True
        if proc:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        if remover:
            remover.terminate()
            remover.wait()
        end_children()
        if log:
            log.close()
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    # Ended by SIGTERM, SIGINT or SIGHUP, it still stops the program and Xvfb
    # on its way out; SIGINT and SIGHUP end it with one line and status 130
    # and 129. Each of them stays ignored where it was: SIGINT in a
    # background job of a shell, SIGHUP under nohup.
    for signum in INTERRUPTS:
        if signal.getsignal(signum) is not signal.SIG_IGN:
            signal.signal(signum, stop)
    signal.signal(signal.SIGTERM, stop)
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)
        status = main()
    except KeyboardInterrupt:
        status = 130
    except SystemExit as e:
        status = e.code
    # Nor is the way out (the wire module's folder goes at exit), and a
    # signal then no longer ends the process by its default action.
    for signum in STOPS:
        signal.signal(signum, signal.SIG_IGN)
    if stopping in INTERRUPTS:
        # A terminal that hung up takes no line (EIO): the status still
        # says why it ended.
        try:
            os.write(2, b"app_stream: interrupted\n")
        except OSError:
            pass
        status = 128 + stopping
    elif stopping == signal.SIGTERM:
        status = 128 + signal.SIGTERM
    sys.exit(status)
