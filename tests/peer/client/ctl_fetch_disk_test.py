#!/usr/bin/env python3
"""ctl_fetch against server_harness --media-dir when the receiving disk does
not do what the receiver asked: the final move fails, the partial data file
is removed before a resumption, the disk is nearly full when a transfer is
taken up again, the media folder takes no new file, the media folder cannot
be made. And which thread waits for the disk while a file arrives.

A fetch ends with result 1 only when the file in the media folder holds the
source's bytes.

Usage: ctl_fetch_disk_test.py <ctl_fetch> <server_harness> <case>
Exit status 77 (skipped) when a tool or right the case needs is missing.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "server"))
from ctl_fetch_test import (BLOCK, GUARD, Fetch, Lines, ServerHarness, ack_blocks, check_output,  # noqa: E402
                            clean_env, expect_success, fail, media_dir, progress_dir, sha, side_files, skip,
                            wait_ack)
from xfer_receiver_test import media_file  # noqa: E402

MID = "long"
NAME = "#long.bin"
SIZE = 4 << 20


def chattr(flag, path):
    return subprocess.run(["chattr", flag, path], capture_output=True, text=True)


def freeze(path):
    """Makes path immutable (its folder takes no new entry), or fails."""
    res = chattr("+i", path)
    if res.returncode != 0:
        fail("chattr +i %s: %s" % (path, res.stderr))


def need_chattr(top):
    """Skips unless the file system under top takes the immutable flag."""
    if not shutil.which("chattr"):
        skip("chattr is not installed")
    probe = os.path.join(top, "chattr-probe")
    os.mkdir(probe)
    res = chattr("+i", probe)
    if res.returncode != 0:
        os.rmdir(probe)
        skip("the immutable flag is not permitted here: " + res.stderr.strip())
    chattr("-i", probe)
    os.rmdir(probe)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def case_failed_move(tools, top):
    """The media folder refuses the final move: result 4, the data kept
    whole; the next request of the MID completes from it."""
    ctl_fetch, harness = tools
    need_chattr(top)
    media = os.path.join(top, "media")
    home = os.path.join(top, "home")
    os.mkdir(home)
    data = media_file(media, MID, SIZE)
    h = ServerHarness(harness, media)
    folder = media_dir(home)
    try:
        first = Fetch(ctl_fetch, h.port, MID, home)
        wait_ack(first, MID, 1)
        freeze(folder)
        try:
            code, lines = first.finish()
            if code != 1 or check_output(lines, NAME, SIZE) != (4, "-", 0):
                fail("immutable media folder: exit %d, %r; log %s" % (code, lines[-1:], first.stderr()[-2000:]))
        finally:
            chattr("-i", folder)
        if os.listdir(folder) != ["In progress"]:
            fail("media folder %r" % os.listdir(folder))
        kept = side_files(home)
        whole = os.path.isfile(os.path.join(progress_dir(home), MID + ".data")) and \
            sha(read(os.path.join(progress_dir(home), MID + ".data"))) == sha(data)
        expect_success(Fetch(ctl_fetch, h.port, MID, home), NAME, data)
        # The side files described one another: the data file was whole.
        if kept != [MID + ".ack", MID + ".data", MID + ".lock"] or not whole:
            fail("after the failed move: side files %r, data file whole: %s" % (kept, whole))
        if side_files(home) != [MID + ".lock"]:
            fail("side files %r" % side_files(home))
    finally:
        chattr("-i", folder)
        h.close()


def case_read_only_folder(tools, top):
    """A media folder that exists but takes no new file, or its "In progress"
    folder so: a file error (4) before anything is received, with one line
    that names the folder; nothing is written."""
    ctl_fetch, harness = tools
    need_chattr(top)
    media = os.path.join(top, "media")
    media_file(media, MID, 4 * BLOCK)
    h = ServerHarness(harness, media)
    try:
        for n, frozen in enumerate(("media folder", "In progress")):
            home = os.path.join(top, "home%d" % n)
            folder = media_dir(home) if frozen == "media folder" else progress_dir(home)
            os.makedirs(folder)
            freeze(folder)
            try:
                fetch = Fetch(ctl_fetch, h.port, MID, home)
                code, lines = fetch.finish()
            finally:
                chattr("-i", folder)
            said = [ln for ln in fetch.stderr().splitlines() if "cannot write in the folder" in ln]
            want = "xfer_dst: cannot write in the folder %s: " % progress_dir(home)
            if code != 1 or check_output(lines, None, 0) != (4, "-", 0):
                fail("read-only %s: exit %d, %r; log %s" % (frozen, code, lines, fetch.stderr()[-2000:]))
            if len(said) != 1 or not said[0].startswith(want):
                fail("read-only %s: lines %r (want one beginning %r)" % (frozen, said, want))
            if os.listdir(media_dir(home)) != ([] if frozen == "media folder" else ["In progress"]) or \
                    side_files(home):
                fail("read-only %s: written %r, %r" % (frozen, os.listdir(media_dir(home)), side_files(home)))
            print("read-only %s: %s" % (frozen, said[0]))
    finally:
        h.close()


def case_read_only_home(tools, top):
    """A home where the media folder cannot be made: the fetch lands in /tmp,
    which one warning line on standard error names."""
    ctl_fetch, harness = tools
    need_chattr(top)
    media = os.path.join(top, "media")
    mid = "ro-home-%d" % os.getpid()
    data = media_file(media, mid, 3 * BLOCK + 1)
    home = os.path.join(top, "home")
    os.mkdir(home)
    landed = os.path.join("/tmp", "#%s.bin" % mid)
    made_progress = not os.path.isdir("/tmp/In progress")
    h = ServerHarness(harness, media)
    freeze(home)
    try:
        fetch = Fetch(ctl_fetch, h.port, mid, home)
        code, lines = fetch.finish()
        res, path, nbytes = check_output(lines, "#%s.bin" % mid, len(data))
        if code != 0 or res != 1 or path != landed or sha(read(path)) != sha(data):
            fail("read-only home: exit %d, %r; log %s" % (code, lines[-1:], fetch.stderr()[-2000:]))
        said = [ln for ln in fetch.stderr().splitlines() if "media folder" in ln]
        want = "mlib: WARNING: cannot use the media folder %s/Videos/Tandrel (" % home
        if len(said) != 1 or not said[0].startswith(want) or not said[0].endswith(": using /tmp"):
            fail("read-only home: lines %r (want one beginning %r)" % (said, want))
        print(said[0])
    finally:
        chattr("-i", home)
        h.close()
        for leftover in (landed, os.path.join("/tmp/In progress", mid + ".lock")):
            if os.path.exists(leftover):
                os.unlink(leftover)
        if made_progress:
            try:
                os.rmdir("/tmp/In progress")
            except OSError:
                pass  # another program uses it now


def case_data_removed(tools, top):
    """The partial data file goes between an interrupted fetch and its
    resumption: the saved bitmap no longer counts."""
    ctl_fetch, harness = tools
    media = os.path.join(top, "media")
    home = os.path.join(top, "home")
    os.mkdir(home)
    data = media_file(media, MID, SIZE)
    blocks = SIZE // BLOCK
    h = ServerHarness(harness, media)
    try:
        first = Fetch(ctl_fetch, h.port, MID, home)
        wait_ack(first, MID, blocks // 10)
        first.proc.send_signal(signal.SIGTERM)
        code, lines = first.finish()
        if code != 1 or check_output(lines, NAME, SIZE) != (5, "-", 0):
            fail("SIGTERM: exit %d, %r" % (code, lines[-1:]))
        if ack_blocks(home, MID) < blocks // 10:
            fail("the bitmap saved %d blocks" % ack_blocks(home, MID))
        os.unlink(os.path.join(progress_dir(home), MID + ".data"))
        expect_success(Fetch(ctl_fetch, h.port, MID, home), NAME, data)
    finally:
        h.close()


class Namespace:
    """A private mount namespace holding a tmpfs of `size` at `path`, kept
    by a sleeping process; its files are reached through /proc/PID/root."""

    def __init__(self, path, size):
        unshare, nsenter = shutil.which("unshare"), shutil.which("nsenter")
        if os.geteuid() != 0:
            skip("mounting a tmpfs needs root")
        if not unshare or not nsenter:
            skip("unshare or nsenter is not installed")
        script = 'mount -t tmpfs -o size=%s mirevo-xfer "$1" && echo mounted && exec sleep %d' % (size, 4 * GUARD)
        self.log = tempfile.TemporaryFile()
        self.holder = Lines([unshare, "-m", "--propagation", "private", "sh", "-c", script, "sh", path],
                            stderr=self.log)
        with self.holder.cond:
            self.holder.cond.wait_for(lambda: self.holder.lines or self.holder.eof, GUARD)
        if self.holder.lines != ["mounted"]:
            self.log.seek(0)
            skip("no private tmpfs here: " + self.log.read().decode(errors="replace").strip())
        self.nsenter = nsenter

    def outside(self, path):
        """The path inside the namespace as this process reaches it."""
        return "/proc/%d/root%s" % (self.holder.proc.pid, path)

    def run(self, args):
        return [self.nsenter, "-t", str(self.holder.proc.pid), "-m", "--"] + args

    def close(self):
        self.holder.kill()
        self.log.close()


class InsideFetch(Fetch):
    """ctl_fetch run inside the namespace; home is seen from outside."""

    def __init__(self, ns, ctl_fetch, port, mid, home):
        self.log = tempfile.TemporaryFile()
        self.home = ns.outside(home)
        Lines.__init__(self, ns.run([ctl_fetch, "--host", "127.0.0.1", "--port", str(port), "--timeout", "60", mid]),
                       env=clean_env(home), stderr=self.log)


def case_nearly_full(tools, top):
    """A 6 MiB media home; a 4 MiB fetch interrupted at a quarter holds its
    reservation, leaving about 2 MB free; the resumption counts the
    reservation it already holds and completes."""
    ctl_fetch, harness = tools
    media = os.path.join(top, "media")
    home = os.path.join(top, "home")
    videos = os.path.join(home, "Videos")
    os.makedirs(videos)
    data = media_file(media, MID, SIZE)
    blocks = SIZE // BLOCK
    ns = Namespace(videos, "6M")
    h = ServerHarness(harness, media)
    try:
        first = InsideFetch(ns, ctl_fetch, h.port, MID, home)
        wait_ack(first, MID, blocks // 4)
        first.proc.send_signal(signal.SIGTERM)
        code, lines = first.finish()
        if code != 1 or check_output(lines, NAME, SIZE) != (5, "-", 0):
            fail("SIGTERM: exit %d, %r" % (code, lines[-1:]))
        vfs = os.statvfs(ns.outside(videos))
        free = vfs.f_bavail * vfs.f_frsize
        if free >= SIZE:
            fail("%d bytes free beside the partial file: the case needs less than %d" % (free, SIZE))
        print("free beside the partial file: %d bytes" % free)
        second = InsideFetch(ns, ctl_fetch, h.port, MID, home)
        path = expect_success_inside(ns, second, data)
        if os.path.dirname(path) != ns.outside(media_dir(home)):
            fail("landed at %s" % path)
    finally:
        h.close()
        ns.close()
    if os.listdir(videos):
        fail("outside the tmpfs: %r" % os.listdir(videos))


def expect_success_inside(ns, fetch, data):
    code, lines = fetch.finish()
    res, path, nbytes = check_output(lines, NAME, len(data))
    if code != 0 or res != 1 or nbytes != len(data):
        fail("exit %d, end %r; log %s" % (code, lines[-1], fetch.stderr()[-2000:]))
    path = ns.outside(path)
    if sha(read(path)) != sha(data):
        fail("%s: SHA-256 differs from the source's" % path)
    return path


def strace_args():
    strace = shutil.which("strace")
    if not strace:
        skip("strace is not installed")
    for extra in (["--seccomp-bpf"], []):
        args = [strace, "-f", "-qq"] + extra + ["-e", "trace=fdatasync"]
        if subprocess.run(args + ["-o", "/dev/null", "true"], capture_output=True).returncode == 0:
            return args
    skip("strace cannot trace here (ptrace not permitted)")


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def watch_threads(proc, names):
    """Records the name of every thread of proc's child (the traced
    ctl_fetch) until proc ends."""
    while proc.poll() is None:
        for child in children(proc.pid):
            try:
                tasks = os.listdir("/proc/%d/task" % child)
            except OSError:
                continue
            for tid in tasks:
                try:
                    with open("/proc/%d/task/%s/comm" % (child, tid)) as f:
                        names[int(tid)] = f.read().strip()
                except OSError:
                    pass
        time.sleep(0.01)


def case_sync_thread(tools, top):
    """Every fdatasync of a fetch runs on the transfer's disk thread, none on
    the receive queue that every datagram of the process passes."""
    ctl_fetch, harness = tools
    trace = strace_args()
    media = os.path.join(top, "media")
    home = os.path.join(top, "home")
    os.mkdir(home)
    data = media_file(media, MID, SIZE)
    out = os.path.join(top, "strace.out")
    h = ServerHarness(harness, media)
    try:
        log = tempfile.TemporaryFile()
        # A build with the leak checker: it cannot run under ptrace, and
        # fails the traced program at its exit.
        env = clean_env(home)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        fetch = Lines(trace + ["-o", out, ctl_fetch, "--host", "127.0.0.1", "--port", str(h.port), "--timeout", "60",
                               MID], env=env, stderr=log)
        names = {}
        watcher = threading.Thread(target=watch_threads, args=(fetch.proc, names), daemon=True)
        watcher.start()
        code = fetch.wait_exit()
        watcher.join()
        res, path, nbytes = check_output(fetch.lines, NAME, SIZE)
        if code != 0 or res != 1 or sha(read(path)) != sha(data):
            log.seek(0)
            fail("traced fetch: exit %d, %r; log %s" % (code, fetch.lines[-1:], log.read()[-2000:]))
    finally:
        h.close()
    calls = {}
    with open(out) as f:
        for line in f:
            m = re.match(r"^(\d+)\s+fdatasync\(", line)
            if m:
                tid = int(m.group(1))
                calls[tid] = calls.get(tid, 0) + 1
    if not calls:
        fail("no fdatasync at all: %r" % open(out).read()[-500:])
    by_name = {}
    for tid, n in calls.items():
        name = names.get(tid, "?")
        by_name[name] = by_name.get(name, 0) + n
    print("fdatasync calls by thread: %r" % by_name)
    if set(by_name) != {"xfer sync"}:
        fail("fdatasync on threads other than \"xfer sync\": %r" % by_name)


def main():
    # Absolute: ctl_fetch may start in another mount namespace.
    ctl_fetch, program, case = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    top = tempfile.mkdtemp(prefix="mirevo-ctl-fetch-disk-")
    try:
        os.mkdir(os.path.join(top, "media"))
        {
            "failed_move": case_failed_move,
            "data_removed": case_data_removed,
            "nearly_full": case_nearly_full,
            "sync_thread": case_sync_thread,
            "read_only_folder": case_read_only_folder,
            "read_only_home": case_read_only_home,
        }[case]((ctl_fetch, program), top)
    finally:
        # An immutable folder left behind would stop the removal.
        subprocess.run(["chattr", "-R", "-i", top], capture_output=True)
        shutil.rmtree(top, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    # Ended by its runner, the test still leaves through its finally blocks.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    main()
