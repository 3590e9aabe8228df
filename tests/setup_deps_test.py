#!/usr/bin/env python3
"""What `scripts/setup-deps` asks the package manager for, what it unpacks,
and what it leaves behind.

The stand-in cases run a copy of the script, its lists beside it, with a
package manager that records what it is asked and installs nothing (its
downloads are real .deb files, unpacked by the real dpkg-deb), in a private
mount namespace (root, or a user namespace) with empty folders over
/usr/sbin, /etc/systemd/system, /etc/rc[2-5].d and /var/lib; where none can be
made they are skipped with a message and status 77. Each case runs under
a German locale, asked for by one of the variables that apt heeds, in turn,
in a checkout whose path holds a space and a letter that is not ASCII.
The cases and the check below run side by side.

- `--run` installs the program's packages and no test tool; the full mode
  installs both, waiting for dpkg's lock, and unpacks nginx with its
  modules into .cache/nginx, never installing them; nothing is done where
  nothing is missing; a copy of another version is replaced, and so is one
  whose nginx or module is truncated or missing, or whose nginx does not
  run; what a killed run left beside the copy goes; a run killed in the
  download leaves no copy that a later run takes for whole, and the later
  run makes one.
- Where the copy cannot be made (no network, apt's lists out of date, apt
  knows no version, .cache or the checkout read-only) the run says why in
  one line, naming the network where it is the cause, a read-only file
  system where that is, and the path as it is, and ends with 0: the tests
  use a whole copy of another version, or one of apt's versions that an
  earlier version of this script unpacked with no md5sums, or one that
  cannot be removed, or skip the RTMP tests; the copy there stays as it
  was.
- In a checkout whose path holds a newline it says so in one line, asks
  apt for nothing, writes nothing, and ends with 1.
- It never touches policy-rc.d or a start at boot, but what an earlier
  version left to hold services: that hold goes, the machine's own
  policy-rc.d comes back where nothing stands in the way, and what it
  cannot mend (another policy-rc.d in the way, nginx set to start at boot)
  is named with the command that mends it, with status 1. Only that
  version's own policy-rc.d goes: the owner's copy with rules of its own
  stays and is named, with status 1.
- A package install cut short or a package left half-installed is named
  with the command that finishes it, and the run ends with 1; one at work
  (dpkg's lock held) is no install cut short: waited for, saying so, where
  something is to be installed, and left alone where nothing is.

A check reads what apt would bring for the test tools' lists, installed
or not (what is not installed is downloaded and read): no package of it
(but for what the program's own packages bring, and what is installed of
priority required or important) ships a systemd unit or an init script;
where apt cannot fetch a package, the check says so and the test ends
with 77. It must catch avahi-daemon, memcached and, where it is not
installed, cron (of priority important), each taken as a test tool.

With --real-dpkg, only the real dpkg's cases run, as root (else they are
skipped with status 77), in overlays over /etc, /usr, /var and /run that
keep the machine as it is, with no network, apt answering in German, on a
copy of the machine's dpkg database made while no install is at work on
the machine (one at work is waited for; one that holds dpkg's lock for
minutes skips the cases, saying so): a package unpacked and not
configured, one left half-installed by a dpkg killed in its first moment,
one that an install at work holds (dpkg's lock) while nothing is missing,
the tests' nginx that cannot be downloaded (no route; a proxy that takes
the connection and never answers, within the download's bound), a
stand-in of it downloaded from a mirror on the loopback through a proxy
that holds each answer 8 s (and the mirror's 404 named as it is), and the
real apt-get installing a package that is missing once an install at
work has ended.

usage: setup_deps_test.py [--real-dpkg] SOURCE_DIR
"""
import concurrent.futures
import fcntl
import functools
import hashlib
import http.client
import http.server
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

# The candidates of the stand-in apt: what apt-cache policy names, and
# apt-get download fetches.
CANDIDATES = {"nginx": "1.22.1-9", "libnginx-mod-rtmp": "1:1.2.2-3", "libnginx-mod-stream": "1.22.1-9"}
UNPACKED = sorted(CANDIDATES)
MODULES = {p: f"usr/lib/nginx/modules/ngx_{p[len('libnginx-mod-'):]}_module.so" for p in UNPACKED if p != "nginx"}
# Packages the program cannot be built or run without, and test tools.
NEEDED = ["build-essential", "cmake", "qt6-base-dev", "libavahi-client-dev", "avahi-daemon", "libvpx-dev"]
TEST_ONLY = ["tshark", "xvfb", "ffmpeg", "avahi-utils", "libgtest-dev", "clang"]

# The stand-ins. apt-get records each call in $SD/log; "install" marks its
# packages installed, waiting for dpkg's lock with DPkg::Lock::Timeout and
# failing at once without, as apt-get does; "download" writes real .deb
# files of the candidates asked for, and with $SD/hang there stops after
# the first, saying so in $SD/hanging, and with $SD/fails fails as apt-get
# does, giving the reason that file holds for each package. dpkg-query answers from $SD/installed
# ("PACKAGE [STATUS]"), dpkg --audit from $SD/audit.
APT_GET = r"""#!/bin/bash
echo "apt-get $*" >>"$SD/log"
case " $* " in
*" update "*)
  # Refused at once while another update holds the lists' lock, as apt-get does.
  python3 - <<'PY' || { echo "apt-get update refused" >>"$SD/log" && exit 100; }
import fcntl, sys
try:
    fcntl.lockf(open("/var/lib/apt/lists/lock", "a"), fcntl.LOCK_EX | fcntl.LOCK_NB)
except OSError:
    print("E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)", file=sys.stderr)
    sys.exit(1)
PY
  echo "apt-get update done" >>"$SD/log"
  ;;
*" install "*)
  if ls /var/lib/dpkg/updates/[0-9]* >/dev/null 2>&1; then
    echo "E: dpkg was interrupted, you must manually run 'dpkg --configure -a' to correct the problem." >&2
    exit 100
  fi
  wait=0
  case " $* " in *" DPkg::Lock::Timeout="*) wait=1 ;; esac
  python3 - "$wait" <<'PY' || exit 100
import fcntl, sys
f = open("/var/lib/dpkg/lock-frontend", "a")
try:
    fcntl.lockf(f, fcntl.LOCK_EX | (0 if sys.argv[1] == "1" else fcntl.LOCK_NB))
except OSError:
    print("E: Could not get lock /var/lib/dpkg/lock-frontend", file=sys.stderr)
    sys.exit(1)
PY
  for p in "$@"; do
    case $p in -* | *=* | install) ;; *) echo "$p" >>"$SD/installed" ;; esac
  done
  ;;
*" download "*)
  if [ -e "$SD/fails" ]; then
    for pinned in "$@"; do
      case $pinned in *::*) ;; *=*)
        printf 'E: Failed to fetch http://deb.debian.org/debian/%s.deb  %s\n' "${pinned%%=*}" "$(cat "$SD/fails")" >&2
        ;;
      esac
    done
    exit 100
  fi
  first=1
  for pinned in "$@"; do
    # PACKAGE=VERSION; an option's value (APT::...=...) is no package.
    case $pinned in *::*) continue ;; *=*) ;; *) continue ;; esac
    p=${pinned%%=*} v=${pinned#*=}
    d=$(mktemp -d)
    mkdir -p "$d/DEBIAN" "$d/usr/share/doc/$p"
    printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: t <t@t>\nDescription: t\n' "$p" "$v" \
      >"$d/DEBIAN/control"
    case $p in
    nginx) mkdir -p "$d/usr/sbin" && printf '#!/bin/sh\necho nginx %s\n' "$v" >"$d/usr/sbin/nginx" &&
      chmod 755 "$d/usr/sbin/nginx" ;;
    # libnginx-mod-rtmp ships ngx_rtmp_module.so, and so on.
    *) mkdir -p "$d/usr/lib/nginx/modules" && echo "$v" >"$d/usr/lib/nginx/modules/ngx_${p#libnginx-mod-}_module.so" ;;
    esac
    (cd "$d" && find usr -type f -exec md5sum {} + >DEBIAN/md5sums)
    dpkg-deb -Znone --root-owner-group -b "$d" "${p}_${v//:/%3a}_all.deb" >/dev/null
    rm -rf "$d"
    if [ -n "$first" ] && [ -e "$SD/hang" ]; then
      : >"$SD/hanging"
      exec sleep 600
    fi
    first=
  done
  ;;
esac
"""
# apt-cache answers in German where apt would: the messages' locale is
# LC_ALL, else LC_MESSAGES, else LANG, and LANGUAGE counts where that is not C.
APT_CACHE = r"""#!/bin/bash
[ "$1" = policy ] || exit 0
shift
locale=${LC_ALL:-${LC_MESSAGES:-${LANG:-C}}}
case $locale in C | POSIX) ;; *) locale=${LANGUAGE:-$locale} ;; esac
case $locale in
de*) installed=Installiert candidate=Installationskandidat none=keine ;;
*) installed=Installed candidate=Candidate none=none ;;
esac
for p in "$@"; do
  v=$(sed -n "s/^$p //p" "$SD/candidates")
  printf '%s:\n  %s: (%s)\n  %s: %s\n' "$p" "$installed" "$none" "$candidate" "${v:-($none)}"
done
"""
DPKG_QUERY = r"""#!/bin/bash
# -W -f=FORMAT [PACKAGE...]: "installed PACKAGE" for the packages asked for
# (status), or "STATUS PACKAGE" of every one (abbreviated status).
case $2 in
*Status-Abbrev*) awk '{ print ($2 == "" ? "ii " : $2), $1 }' "$SD/installed" ;;
*)
  shift 2
  printf '%s\n' "$@" | awk 'FNR == NR { if ($2 == "") ok[$1] = 1; next }
    $1 in ok { print "installed", $1; next } { print "dpkg-query: no packages found matching " $1 >"/dev/stderr" }' \
    "$SD/installed" -
  ;;
esac
"""
STUBS = {
    "apt-get": APT_GET,
    "apt-cache": APT_CACHE,
    "dpkg-query": DPKG_QUERY,
    "dpkg": "#!/bin/sh\n[ \"$1\" = --audit ] && cat \"$SD/audit\" 2>/dev/null\nexit 0\n",
    # Root unless SETUP_DEPS_UID says otherwise; then sudo is used.
    "id": "#!/bin/sh\necho \"${SETUP_DEPS_UID:-0}\"\n",
    "sudo": "#!/bin/sh\necho \"sudo $*\" >>\"$SD/log\"\nexec \"$@\"\n",
    # The comma-decimal locale is there: the machine's locale files stay untouched.
    "locale": "#!/bin/sh\necho de_DE.utf8\n",
}

MOUNTS = r"""set -eu
for d in /usr/sbin /etc/systemd/system /etc/rc2.d /etc/rc3.d /var/lib; do
  mount -t tmpfs -o mode=755 setup-deps-test "$d"
done
# setup-deps reads the starts at boot of runlevels 2 to 5: the machine's own
# stay out of sight. One that does not exist holds none.
for d in /etc/rc4.d /etc/rc5.d; do
  [ ! -d "$d" ] || mount -t tmpfs -o mode=755 setup-deps-test "$d"
done
mkdir -p /var/lib/dpkg /var/lib/apt/lists /etc/systemd/system/multi-user.target.wants
: >/var/lib/dpkg/lock-frontend
: >/var/lib/dpkg/lock
exec "$@"
"""

# What asks apt for German: each case runs under one of them.
GERMAN = [{"LANG": "de_DE.UTF-8"}, {"LANG": "C.UTF-8", "LANGUAGE": "de"}, {"LC_MESSAGES": "de_DE.UTF-8"},
          {"LC_ALL": "de_DE.UTF-8"}]
LOCALE_VARIABLES = ("LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE")


def german(env, locale):
    """env with the locale variables of locale alone."""
    return dict({k: v for k, v in env.items() if k not in LOCALE_VARIABLES}, **locale)


MARKER = "# Written by scripts/setup-deps while it installs test tools."
MACHINE_POLICY = "#!/bin/sh\n# the machine's own\nexit 0\n"
OWN_POLICY = f"#!/bin/sh\n{MARKER}\nexit 101\n"
# A copy of it that the owner gave rules of their own.
OWNERS_POLICY = f"#!/bin/sh\n{MARKER}\n[ \"$1\" = ssh ] && exit 101\nexit 0\n"
ANOTHER_POLICY = "#!/bin/sh\n# another\nexit 0\n"
POLICY = "/usr/sbin/policy-rc.d"
NGINX_LINK = "/etc/systemd/system/multi-user.target.wants/nginx.service"
SSH_LINK = "/etc/systemd/system/multi-user.target.wants/ssh.service"


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def finish(p, seconds=120):
    """The status and output of a started run (bytes decoded), or None and
    why when it did not end within the seconds (it is killed then)."""
    try:
        out, _ = p.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        return None, f"did not end within {seconds} s"
    return p.returncode, out.decode(errors="replace") if isinstance(out, bytes) else out


def machine_state():
    """What the script must leave alone: policy-rc.d and whatever lies beside
    it, the starts at boot."""
    state = {}
    for d in ("/usr/sbin", "/etc/systemd/system/multi-user.target.wants", "/etc/rc2.d", "/etc/rc3.d"):
        for n in sorted(os.listdir(d)):
            p = os.path.join(d, n)
            state[p] = "-> " + os.readlink(p) if os.path.islink(p) else read(p)
    return state


class Case:
    """One run (or two) of a copy of the script in the private namespace."""

    # A checkout's name with a space and a letter that is not ASCII: the
    # script prints such a path as it is.
    def __init__(self, source, stubs, work, locale, checkout="check out \u00e9"):
        self.source, self.stubs, self.work, self.locale = source, stubs, work, locale
        self.top = os.path.join(work, checkout)
        self.sd = os.path.join(work, "sd")
        os.makedirs(os.path.join(self.top, "scripts"))
        os.makedirs(self.sd)
        shutil.copy(os.path.join(source, "scripts", "setup-deps"), os.path.join(self.top, "scripts"))
        shutil.copytree(os.path.join(source, "scripts", "deps"), os.path.join(self.top, "scripts", "deps"))
        self.env = german(dict(os.environ, PATH=stubs + os.pathsep + os.environ.get("PATH", ""), SD=self.sd), locale)
        self.candidates(CANDIDATES)
        write(os.path.join(self.sd, "installed"), "")
        self.nginx = os.path.join(self.top, ".cache", "nginx")

    def candidates(self, c):
        write(os.path.join(self.sd, "candidates"), "".join(f"{p} {v}\n" for p, v in c.items()))

    def install_all(self):
        """Every package of the lists installed: the script has nothing to install."""
        parts = lists(self.top)
        write(os.path.join(self.sd, "installed"), "".join(w + "\n" for w in sorted(parts["run"] | parts["[tests]"])))

    def start(self, *args, uid=None):
        env = dict(self.env)
        if uid is not None:
            env["SETUP_DEPS_UID"] = str(uid)
        return subprocess.Popen(["bash", os.path.join(self.top, "scripts", "setup-deps")] + list(args), env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, start_new_session=True)

    def run(self, *args, uid=None):
        return finish(self.start(*args, uid=uid))

    def log(self):
        return (read(os.path.join(self.sd, "log")) or "").splitlines()

    def clear_log(self):
        write(os.path.join(self.sd, "log"), "")

    def installed_packages(self):
        return [w for line in read(os.path.join(self.sd, "installed")).splitlines() for w in line.split()[:1]]

    def copy_versions(self):
        return read(os.path.join(self.nginx, "versions"))

    def copy_whole(self, candidates=CANDIDATES, leftovers=False):
        """The failures of the copy in .cache/nginx, against the versions it should hold."""
        want = "".join(f"{p} {candidates[p]}\n" for p in UNPACKED)
        failures = []
        if self.copy_versions() != want:
            failures.append(f"versions {self.copy_versions()!r}, not {want!r}")
        nginx = read(os.path.join(self.nginx, "usr/sbin/nginx"))
        if nginx is None or candidates["nginx"] not in nginx or not os.access(os.path.join(self.nginx, "usr/sbin/nginx"),
                                                                                os.X_OK):
            failures.append("usr/sbin/nginx is not the candidate's, or not executable")
        for m in ("libnginx-mod-rtmp", "libnginx-mod-stream"):
            if read(os.path.join(self.nginx, MODULES[m])) != candidates[m] + "\n":
                failures.append(f"the module of {m} is not the candidate's")
        left = [n for n in os.listdir(os.path.dirname(self.nginx)) if n.startswith(("nginx.new", "nginx.old"))]
        if left and not leftovers:
            failures.append(f"left {left} beside the copy")
        return failures


def install_calls(log):
    return [line for line in log if line.startswith("apt-get ") and " install " in f" {line} "]


def case_fresh(c):
    """Nothing installed: one install of the program's and the tests'
    packages, waiting for dpkg's lock, then the copy unpacked."""
    write(POLICY, MACHINE_POLICY, 0o755)
    before = machine_state()
    status, out = c.run()
    f = [] if status == 0 else [f"status {status}: {out}"]
    calls = install_calls(c.log())
    if len(calls) != 1:
        return f + [f"{len(calls)} install calls, not 1: {calls}"]
    words = calls[0].split()
    f += [f"does not install {p}" for p in NEEDED + TEST_ONLY if p not in words]
    f += [f"installs {p}, which is unpacked, not installed" for p in UNPACKED + ["nginx-light", "nginx-common"]
          if p in words]
    if "DPkg::Lock::Timeout=" not in calls[0]:
        f.append("apt-get does not wait for dpkg's lock")
    f += c.copy_whole()
    if machine_state() != before:
        f.append(f"touched the machine: {machine_state()} for {before}")
    return f


def case_run_only(c):
    """--run: the program's packages, no test tool, nothing unpacked."""
    status, out = c.run("--run")
    f = [] if status == 0 else [f"status {status}: {out}"]
    words = " ".join(install_calls(c.log())).split()
    f += [f"--run does not install {p}" for p in NEEDED if p not in words]
    f += [f"--run installs {p}, which only the tests need" for p in TEST_ONLY + UNPACKED if p in words]
    if os.path.exists(c.nginx):
        f.append("--run unpacked nginx")
    return f


def case_nothing_to_do(c):
    """All installed, the copy of apt's version there: no apt-get at all."""
    c.install_all()
    status, out = c.run()
    c.clear_log()
    status, out = c.run()
    f = [] if status == 0 else [f"status {status}: {out}"]
    f += [f"runs {line} with nothing to do" for line in c.log()]
    if out.strip():
        f.append(f"says {out!r} with nothing to do")
    return f


def case_other_version(c):
    """A copy of another version is replaced, whole."""
    c.install_all()
    old = dict(CANDIDATES, nginx="1.20.0-1")
    c.candidates(old)
    c.run()
    write(os.path.join(c.nginx, "usr/sbin/stray"), "of the old copy\n")
    c.candidates(CANDIDATES)
    status, out = c.run()
    f = [] if status == 0 else [f"status {status}: {out}"]
    f += c.copy_whole()
    if os.path.exists(os.path.join(c.nginx, "usr/sbin/stray")):
        f.append("the old copy's files stay in the new one")
    return f


def case_killed_in_download(c):
    """Killed in its download (SIGKILL to its group), over an older copy and
    with none: no part is taken for whole, and the next run makes the copy."""
    c.install_all()
    f = []
    for older in (None, dict(CANDIDATES, nginx="1.20.0-1")):
        shutil.rmtree(os.path.dirname(c.nginx), ignore_errors=True)
        if older:
            c.candidates(older)
            c.run()
            c.candidates(CANDIDATES)
        write(os.path.join(c.sd, "hang"), "")
        p = c.start()
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(c.sd, "hanging")) and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        os.remove(os.path.join(c.sd, "hang"))
        if not os.path.exists(os.path.join(c.sd, "hanging")):
            f.append("the download was never reached")
        os.remove(os.path.join(c.sd, "hanging"))
        if older and c.copy_whole(older, leftovers=True):
            f.append(f"the older copy is not whole after the kill: {c.copy_whole(older, leftovers=True)}")
        if not older and os.path.exists(c.nginx):
            f.append("a copy is in place after a kill before it was whole")
        status, out = c.run()
        if status != 0:
            f.append(f"the run after the kill: status {status}: {out}")
        f += [f"after the kill: {x}" for x in c.copy_whole()]
    return f


OLDER = dict(CANDIDATES, nginx="1.20.0-1")


def files_of(folder):
    """The files under folder, by path, with their bytes (links by target)."""
    out = {}
    for root, dirs, names in os.walk(folder):
        for n in dirs + names:
            p = os.path.join(root, n)
            if os.path.islink(p):
                out[p] = "-> " + os.readlink(p)
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    out[p] = f.read()
    return out


# Each makes the copy of apt's versions impossible, and returns what undoes that.
def download_fails(reason):
    def fail(c):
        write(os.path.join(c.sd, "fails"), reason)
        return lambda: os.remove(os.path.join(c.sd, "fails"))
    return fail


offline = download_fails("Temporary failure resolving 'deb.debian.org'")


def no_version(c):
    c.candidates({"libnginx-mod-rtmp": CANDIDATES["libnginx-mod-rtmp"]})
    return lambda: c.candidates(CANDIDATES)


def read_only(folder):
    def fail(c):
        path = os.path.join(c.top, folder)
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "--bind", path, path], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", path], check=True)
        return lambda: subprocess.run(["umount", path], check=True)
    return fail


# The copies a run that cannot make apt's may find: how each is made, and
# what the run must say that the tests get (None: nothing is said, there
# being nothing to make). Each but none stays as it is.
def copy_of(versions, damage=None):
    def make(c):
        c.candidates(versions)
        c.run()
        c.candidates(CANDIDATES)
        if damage:
            damage(c.nginx)
    return make


def drop_md5sums(nginx):
    os.remove(os.path.join(nginx, "md5sums"))


def change_rtmp_module(nginx):
    write(os.path.join(nginx, MODULES["libnginx-mod-rtmp"]), "changed\n")


EARLIER = "an earlier version's copy of apt's versions, with no md5sums"
COPIES = {
    "no copy": (None, "the RTMP tests will be skipped"),
    "a copy of another version": (copy_of(OLDER), r"the tests use the copy of \S+ \S+ nginx=1\.20\.0-1 in {nginx}"),
    "a copy of apt's versions": (copy_of(CANDIDATES), None),
    # Unpacked before copies kept their md5sums: it runs, and nothing better can be had.
    EARLIER: (
        copy_of(CANDIDATES, drop_md5sums),
        r"the tests use the copy of \S+ \S+ nginx=1\.22\.1-9 in {nginx}, unpacked by an earlier version of this script"
        r" with no md5sums to check it by"),
    # In a folder that cannot be written, the copy stays, and the tests run it.
    "a copy that does not match its md5sums": (
        copy_of(CANDIDATES, change_rtmp_module),
        r"the RTMP tests will run the copy in {nginx} as it is, though its files are not those of its packages"
        r" \(it cannot be removed\)"),
}
EVERY_COPY = ("no copy", "a copy of another version", "a copy of apt's versions", EARLIER)
PINNED = r"libnginx-mod-rtmp=1:1\.2\.2-3 libnginx-mod-stream=1\.22\.1-9 nginx=1\.22\.1-9"
# Why the copy of apt's versions cannot be made, what the run must say
# ({top}: the checkout's path, as it is), and the copies it is tried over.
NOT_UNPACKED = [
    # The network is the cause: apt's lists are not.
    ("offline", offline,
     rf"could not download {PINNED} for the tests: the network does not reach the mirror \(Temporary failure"
     r" resolving 'deb\.debian\.org'\)", EVERY_COPY),
    ("apt's lists out of date", download_fails("404  Not Found [IP: 203.0.113.80 80]"),
     rf"could not download {PINNED} for the tests: 404  Not Found \[IP: 203\.0\.113\.80 80\]; where apt's lists are"
     r" out of date: apt-get update, then run this again", EVERY_COPY),
    ("apt knows no version", no_version,
     r"apt knows no version of libnginx-mod-stream nginx to unpack for the tests \(apt-get update, then run this"
     r" again\)", ("no copy", "a copy of another version", EARLIER)),
    # No command mends a read-only file system: it is named.
    (".cache read-only", read_only(".cache"),
     r"cannot write {top}/\.cache, where the tests' nginx is unpacked \(its file system is mounted read-only\)",
     EVERY_COPY + ("a copy that does not match its md5sums",)),
    ("the checkout read-only", read_only(""),
     r"cannot write {top}, where the tests' nginx is unpacked \(its file system is mounted read-only\)",
     ("no copy",)),
]


def case_not_unpacked(c, fail, says, copy):
    """The copy of apt's versions cannot be made, over the copy named: one
    line that says why and what the tests get, the paths as they are, or
    nothing where the copy there is apt's; status 0, and the copy there
    stays as it was, or (where none stays) none is there."""
    c.install_all()
    make, gets = COPIES[copy]
    if make:
        make(c)
    before = files_of(c.nginx)
    undo = fail(c)
    try:
        status, out = c.run()
    finally:
        undo()
    f = []
    names = {"top": re.escape(c.top), "nginx": re.escape(c.nginx)}
    line = f"setup-deps: {says}; {gets}".format(**names) if gets else ""
    if status != 0 or not re.fullmatch(line, out.rstrip("\n")) or out.count("\n") > 1:
        f.append(f"status {status}, not saying /{line}/ in one line: {out!r}")
    after = files_of(c.nginx)
    if after != before:
        f.append(f"the copy changed: {sorted(set(after.items()) ^ set(before.items()))}"[:2000])
    return f


def stop_running(path):
    # Its md5sum is kept right: only the run of nginx -V can tell.
    write(path, "#!/bin/sh\nexit 1\n", 0o755)
    sums = os.path.join(os.path.dirname(path), "../../md5sums")
    with open(path, "rb") as data:
        line = hashlib.md5(data.read()).hexdigest() + "  usr/sbin/nginx\n"
    write(sums, "".join(line if x.endswith("  usr/sbin/nginx\n") else x for x in open(sums)))


def truncate(path):
    with open(path, "r+") as f:
        f.truncate(4)


# How a copy whose versions are apt's is damaged: each is unpacked again.
DAMAGE = [
    ("nginx truncated", "usr/sbin/nginx", truncate),
    ("nginx missing", "usr/sbin/nginx", os.remove),
    ("nginx does not run", "usr/sbin/nginx", stop_running),
    ("the RTMP module truncated", MODULES["libnginx-mod-rtmp"], truncate),
    ("the stream module missing", MODULES["libnginx-mod-stream"], os.remove),
    ("no md5sums", "md5sums", os.remove),
]


def case_damaged(c, path, damage):
    """A copy of apt's versions that is not whole is unpacked again."""
    c.install_all()
    c.run()
    damage(os.path.join(c.nginx, path))
    status, out = c.run()
    f = [] if status == 0 and "unpacking" in out else [f"status {status}, saying {out!r}"]
    return f + c.copy_whole()


def case_damaged_offline(c):
    """Offline, a copy of apt's versions that is not whole goes, saying that
    the RTMP tests will be skipped."""
    c.install_all()
    c.run()
    truncate(os.path.join(c.nginx, "usr/sbin/nginx"))
    undo = offline(c)
    status, out = c.run()
    undo()
    if status != 0 or "the RTMP tests will be skipped" not in out or os.path.exists(c.nginx):
        return [f"status {status}, the copy {'is' if os.path.exists(c.nginx) else 'is not'} there, saying {out!r}"]
    return []


def case_left_by_killed_run(c):
    """What a run killed after its rename left beside a whole copy goes,
    and nothing is said."""
    c.install_all()
    c.run()
    for left in ("nginx.new.123456/root/usr/sbin", "nginx.old.4242/usr/sbin"):
        os.makedirs(os.path.join(os.path.dirname(c.nginx), left))
    status, out = c.run()
    f = [] if status == 0 and not out else [f"status {status}, saying {out!r}"]
    return f + c.copy_whole()


def case_newline_in_path(c, checkout):
    """A checkout whose path holds a newline, where apt-get download would
    write outside it and CMake cannot build: one line that says so, status
    1, apt asked for nothing, and nothing written anywhere."""
    n = Case(c.source, c.stubs, os.path.join(c.work, "n"), c.locale, checkout)
    before = files_of(n.work)
    status, out = n.run()
    f = []
    # The path as bash quotes it, its letters as they are.
    shown = "$'" + n.top.replace("\n", "\\n") + "'"
    if status != 1 or out.count("\n") != 1 or not out.startswith("setup-deps: the checkout's path holds a newline") \
            or shown not in out:
        f.append(f"status {status}, not saying {shown} in one line: {out!r}")
    f += [f"asked {line}" for line in n.log()]
    after = files_of(n.work)
    f += [f"wrote {p!r}" for p in sorted(set(after) - set(before)) if p != os.path.join(n.sd, "log")]
    return f


def read_until(p, text, seconds):
    """What p writes until it writes text, ends, or the seconds pass."""
    out = b""
    deadline = time.monotonic() + seconds
    while text.encode() not in out and time.monotonic() < deadline:
        ready, _, _ = select.select([p.stdout], [], [], 0.1)
        if ready:
            chunk = os.read(p.stdout.fileno(), 4096)
            if not chunk:
                break
            out += chunk
    return out.decode(errors="replace")


def case_install_at_work(c, lock, says):
    """Another install holds dpkg's lock, or another update the lock of
    apt's lists: the run says it waits, installs nothing while the lock is
    held and what is missing once it is free."""
    holder = open(lock, "a")
    fcntl.lockf(holder, fcntl.LOCK_EX)
    p = c.start()
    f = []
    try:
        out = read_until(p, says, 60)
        if says not in out:
            f.append(f"did not say it waits while the lock was held: {out!r}")
        if p.poll() is not None:
            f.append("ended while the lock was held")
        if lock.startswith("/var/lib/dpkg/") and install_calls(c.log()):
            f.append("asked apt-get to install while another install held dpkg's lock")
    finally:
        holder.close()
    status, rest = finish(p)
    if status != 0:
        f.append(f"once the lock was free: status {status}: {out + rest}")
    if "tshark" not in c.installed_packages():
        f.append("installed nothing once the lock was free")
    return f


def case_nothing_missing_beside_install(c):
    """Nothing missing, the copy there, and another install at work, with
    its journal and what dpkg --audit says of it: dpkg configuring (its
    lock), or an apt-get at its prompt (the front end's lock), which holds
    it for as long as it sits there. The run does not wait, calls nothing
    cut short and ends with 0 while the lock is held."""
    c.install_all()
    c.run()
    write("/var/lib/dpkg/updates/0001", "")
    write(os.path.join(c.sd, "audit"), "The following packages are only half configured:\n memcached\n")
    f = []
    for lock in ("/var/lib/dpkg/lock", "/var/lib/dpkg/lock-frontend"):
        holder = open(lock, "a")
        fcntl.lockf(holder, fcntl.LOCK_EX)
        try:
            status, out = finish(c.start(), 60)
        finally:
            holder.close()
        if status != 0 or out:
            f.append(f"{lock} held: status {status}, saying {out!r}")
    return f


def case_cut_short(c):
    """dpkg's journal left unmerged: with something to install, nothing is
    installed; either way, status 1 naming `dpkg --configure -a`."""
    write("/var/lib/dpkg/updates/0001", "")
    f = []
    for what in ("missing", "installed"):
        if what == "installed":
            c.install_all()
        status, out = c.run()
        if status != 1 or "dpkg --configure -a" not in out:
            f.append(f"{what}: status {status}, saying {out!r}")
        if install_calls(c.log()):
            f.append(f"{what}: installs over a cut install")
    return f


def case_half_installed(c):
    """A package left half-installed (dpkg --audit names it): status 1,
    naming its reinstall; once mended, 0."""
    c.install_all()
    c.run()
    write(os.path.join(c.sd, "audit"), "The following packages are in a mess due to serious problems during\n"
                                       "installation.  They must be reinstalled for them to function properly:\n"
                                       " memcached   high-performance memory object caching system\n")
    with open(os.path.join(c.sd, "installed"), "a") as out:
        out.write("memcached iHR\n")
    f = []
    for uid, prefix in ((None, ""), (1000, "sudo ")):
        status, out = c.run(uid=uid)
        if status != 1 or f"{prefix}apt-get install --reinstall memcached" not in out or \
                f"{prefix}dpkg --configure -a" not in out:
            f.append(f"uid {uid}: status {status}, saying {out!r}")
    os.remove(os.path.join(c.sd, "audit"))
    write(os.path.join(c.sd, "installed"), "")
    c.install_all()
    status, out = c.run()
    if status != 0:
        f.append(f"once mended: status {status}, saying {out!r}")
    return f


def case_not_root(c):
    """Not root: installs through sudo, downloads and unpacks without it;
    without sudo, says what to install as root."""
    status, out = c.run(uid=1000)
    f = [] if status == 0 else [f"status {status}: {out}"]
    log = c.log()
    if not any(line.startswith("sudo env DEBIAN_FRONTEND=noninteractive apt-get install") for line in log):
        f.append(f"did not install through sudo: {log}")
    f += [f"downloads through sudo: {line}" for line in log if line.startswith("sudo ") and " download " in line]
    f += c.copy_whole()
    env_path = c.env["PATH"]
    # No sudo: a PATH with the stand-ins but sudo, and the system's tools.
    nosudo = os.path.join(c.sd, "nosudo")
    os.makedirs(nosudo)
    for n in os.listdir(env_path.split(os.pathsep)[0]):
        if n != "sudo":
            os.symlink(os.path.join(env_path.split(os.pathsep)[0], n), os.path.join(nosudo, n))
    write(os.path.join(c.sd, "installed"), "")
    c.env["PATH"] = nosudo + os.pathsep + "/usr/bin:/bin"
    status, out = c.run(uid=1000)
    c.env["PATH"] = env_path
    if status != 1 or "not root and sudo is not installed" not in out:
        f.append(f"without sudo: status {status}, saying {out!r}")
    return f


# What an earlier version left: (name, set up, expected status, what it
# must say, the policy-rc.d expected after, what must stay, and the next
# run's status).
def legacy_files(policy, asides=()):
    """The set-up of a policy-rc.d and (suffix, text) asides beside it."""
    def setup(c):
        write(POLICY, policy, 0o755)
        for suffix, text in asides:
            write(f"{POLICY}.setup-deps-{suffix}", text, 0o700)
    return setup


def legacy_record_nginx(c):
    os.makedirs("/var/lib/mirevo-setup-deps")
    # A record planted to name the machine's own services: read by nothing.
    write("/var/lib/mirevo-setup-deps/install-record", "# setup-deps: what the test tools install brings, and the"
          " starts at boot before it\npackage openssh-server\n# end\n")
    os.symlink("/lib/systemd/system/nginx.service", NGINX_LINK)
    os.symlink("../init.d/nginx", "/etc/rc2.d/S01nginx")


LEGACY = [
    ("its policy-rc.d alone", legacy_files(OWN_POLICY), 0, "removing what an earlier version", None, [], 0),
    ("the machine's own aside", legacy_files(OWN_POLICY, [("aside", MACHINE_POLICY)]), 0, "put the machine's own",
     MACHINE_POLICY, [], 0),
    ("the machine's own aside under a process number", legacy_files(OWN_POLICY, [("4242", MACHINE_POLICY)]), 0,
     "put the machine's own", MACHINE_POLICY, [], 0),
    ("the owner's policy-rc.d with its marker line", legacy_files(OWNERS_POLICY), 0,
     r"/usr/sbin/policy-rc.d carries the line(.|\n)*sed -i .* /usr/sbin/policy-rc.d", OWNERS_POLICY, [], 0),
    ("the owner's aside with its marker line", legacy_files(OWN_POLICY, [("aside", OWNERS_POLICY)]), 0,
     r"put the machine's own(.|\n)*sed -i", OWNERS_POLICY, [], 0),
    ("its policy-rc.d, and its new one left empty", legacy_files(OWN_POLICY, [("new", "")]), 0,
     "removing what an earlier version", None, [], 0),
    ("another policy-rc.d in the way", legacy_files(ANOTHER_POLICY, [("aside", MACHINE_POLICY)]), 1,
     r"cannot be told(.|\n)*mv -fT ONE /usr/sbin/policy-rc.d", ANOTHER_POLICY, [POLICY + ".setup-deps-aside"], 1),
    ("its record, nginx set to start at boot", legacy_record_nginx, 1, r"(systemctl|update-rc\.d) .*nginx",
     None, [NGINX_LINK, "/etc/rc2.d/S01nginx", SSH_LINK], 0),
]


def case_legacy(c, setup, want_status, says, policy, stays, next_status):
    os.symlink("/lib/systemd/system/ssh.service", SSH_LINK)
    setup(c)
    c.install_all()
    status, out = c.run()
    f = []
    if status != want_status or not re.search(says, out):
        f.append(f"status {status}, not {want_status}, or not saying /{says}/: {out!r}")
    if read(POLICY) != policy:
        f.append(f"policy-rc.d is {read(POLICY)!r}, not {policy!r}")
    f += [f"{p} is gone" for p in stays if not os.path.lexists(p)]
    left = [n for n in os.listdir("/usr/sbin") if n.startswith("policy-rc.d.") and "/usr/sbin/" + n not in stays]
    if left:
        f.append(f"left {left}")
    if os.path.lexists("/var/lib/mirevo-setup-deps"):
        f.append("left its record")
    # The next run has nothing more to say.
    status, out = c.run()
    if status != next_status:
        f.append(f"the next run: status {status}: {out!r}")
    return f


CASES = [
    ("nothing installed", case_fresh),
    ("--run", case_run_only),
    ("nothing to do", case_nothing_to_do),
    ("a copy of another version", case_other_version),
    ("killed in the download", case_killed_in_download),
] + [(f"the copy cannot be made: {name}, {copy}", lambda c, a=(fail, says, copy): case_not_unpacked(c, *a))
       for name, fail, says, copies in NOT_UNPACKED for copy in copies] + [
    (f"a damaged copy: {what}", lambda c, a=(path, damage): case_damaged(c, *a)) for what, path, damage in DAMAGE] + [
    ("a damaged copy, offline", case_damaged_offline),
    ("what a killed run left beside the copy", case_left_by_killed_run),
    ("a newline in the checkout's path", lambda c: case_newline_in_path(c, "\u00e9\nb/checkout")),
    ("a newline at the end of the checkout's path", lambda c: case_newline_in_path(c, "checkout \u00e9\n")),
    ("another install at work", lambda c: case_install_at_work(
        c, "/var/lib/dpkg/lock-frontend", "setup-deps: waiting for the package install at work")),
    ("another install at work, with nothing missing", case_nothing_missing_beside_install),
    ("another update at work", lambda c: case_install_at_work(
        c, "/var/lib/apt/lists/lock", "setup-deps: waiting for the apt-get update at work")),
    ("an install cut short", case_cut_short),
    ("a package half-installed", case_half_installed),
    ("not root", case_not_root),
] + [(f"left by an earlier version: {name}", lambda c, a=args: case_legacy(c, *a)) for name, *args in LEGACY]


def inside(source, stubs, index):
    """Runs one case, in the private namespace: its failures, one a line."""
    name, fn = CASES[index]
    locale = GERMAN[index % len(GERMAN)]
    work = tempfile.mkdtemp(prefix="case.", dir=stubs)
    try:
        failures = fn(Case(source, stubs, work, locale))
    except Exception as e:  # a fault of the case is a failure, named
        failures = [f"{type(e).__name__}: {e}"]
    for f in failures:
        print(f"{name} ({' '.join(f'{k}={v}' for k, v in locale.items())}): {f}")
    return 1 if failures else 0


def unshare_command():
    """The command that makes the private namespace here, or None."""
    for cmd in (["unshare", "-m"], ["unshare", "-r", "-m"]):
        try:
            p = subprocess.run(cmd + ["bash", "-c", MOUNTS, "sandbox", "true"], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if p.returncode == 0:
            return cmd
    return None


# A systemd unit or an init script, as dpkg -L or dpkg-deb -c names it.
SERVICE_FILE = re.compile(r"(/usr)?/lib/systemd/system/[^/]+\.(service|socket|timer)|/etc/init\.d/[^/]+")


def services_brought_for_tests(run_packages, test_packages):
    """What apt would bring for the tests, installed or not (with what it
    brings with them, but for what the program's packages bring, and what
    the machine has installed of priority required or important, with what
    of theirs it has installed), that ships a systemd unit or an init
    script: the failures, and why it could not be told ("" when it could).
    The packages not installed are downloaded and read; where apt cannot
    fetch them, it cannot be told."""
    def closure(pkgs):
        if not pkgs:
            return set()
        out = subprocess.run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                              "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances"] + sorted(pkgs),
                             capture_output=True, text=True, timeout=300).stdout
        return {line.split(":")[0] for line in out.splitlines() if line and not line[0].isspace()
                and not line.startswith("<")}

    def services(pkg, files):
        found = [p for p in files if SERVICE_FILE.fullmatch(p)]
        return [f"{pkg}, brought for the tests, ships {' '.join(found)}"] if found else []

    # What the machine has of what every Debian 12 has: the packages of
    # priority required and important that are installed, and what they
    # bring that is installed (util-linux brings util-linux-extra, with its
    # init script). One of them that is not installed is what the tests
    # would bring.
    installed, base = set(), set()
    for line in subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status} ${Package} ${Priority}\n"],
                               capture_output=True, text=True).stdout.splitlines():
        status, pkg, priority = (line.split() + ["", "", ""])[:3]
        if status == "installed":
            installed.add(pkg)
            if priority in ("required", "important"):
                base.add(pkg)
    aside = closure(run_packages) | (closure(base) & installed)
    # What an install would add: "Inst PACKAGE (VERSION ...)", where an
    # installed one has its version in brackets before.
    c_locale = dict(os.environ, LC_ALL="C")
    sim = subprocess.run(["apt-get", "-s", "install", "--no-install-recommends"] + sorted(test_packages),
                         env=c_locale, capture_output=True, text=True, timeout=300)
    if sim.returncode != 0:
        return [f"apt-get cannot tell what the tests' lists bring: {sim.stderr.strip()}"], ""
    new = sorted({w[1] for w in (line.split() for line in sim.stdout.splitlines())
                  if len(w) > 2 and w[0] == "Inst" and w[2].startswith("(")} - aside)

    failures = []
    for pkg in sorted((closure(test_packages) & installed) - aside):
        listing = subprocess.run(["dpkg", "-L", pkg], capture_output=True, text=True).stdout.splitlines()
        failures += services(pkg, listing)
    if not new:
        return failures, ""
    folder = tempfile.mkdtemp(prefix="setup_deps_debs.")
    try:
        # As root into a folder that apt's download user cannot write, apt
        # would warn that it downloads as root.
        sandbox = ["-o", "APT::Sandbox::User=root"] if os.geteuid() == 0 else []
        try:
            p = subprocess.run(["apt-get", "download", "-qq"] + sandbox + new, cwd=folder, env=c_locale,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
            why = p.stderr.strip() if p.returncode != 0 else ""
        except subprocess.TimeoutExpired:
            why = "did not end within 600 s"
        if why:
            return failures, f"apt-get download of what is not installed ({' '.join(new)}) failed: {why}"
        for deb in sorted(os.listdir(folder)):
            deb = os.path.join(folder, deb)
            package = subprocess.run(["dpkg-deb", "-f", deb, "Package"], capture_output=True, text=True).stdout.strip()
            listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True).stdout.splitlines()
            # "MODE OWNER SIZE DATE TIME ./PATH", with " -> TARGET" after a link.
            paths = [w[5].split(" -> ")[0][1:] for w in (line.split(None, 5) for line in listing) if len(w) == 6]
            failures += services(package or deb, paths)
    finally:
        shutil.rmtree(folder)
    return failures, ""


# The real package manager, in overlays over the machine's own folders:
# what dpkg does there is lost when the namespace ends. Its database is a
# copy of the machine's, so that an install at work on the machine (whose
# lock the overlay hides) changes nothing under it.
OVERLAYS = r"""set -eu
for d in etc usr var run; do
  mkdir "$OVERLAY_WORK/$d.upper" "$OVERLAY_WORK/$d.work"
  mount -t overlay setup-deps-test -o "lowerdir=/$d,upperdir=$OVERLAY_WORK/$d.upper,workdir=$OVERLAY_WORK/$d.work" "/$d"
done
mount --bind "$OVERLAY_WORK/dpkg" /var/lib/dpkg
mount -t tmpfs setup-deps-test /run/lock
exec "$@"
"""


def machine_install_at_work():
    """Whether a package install is at work on the machine: dpkg's locks
    held. They are fcntl locks; /proc/locks names each by the device
    (MAJOR:MINOR, in hex) and inode of its file."""
    held = set()
    for f in ("/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"):
        try:
            st = os.stat(f)
        except OSError:
            continue
        held.add(f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}")
    with open("/proc/locks") as locks:
        return any(line.split()[-3] in held for line in locks if len(line.split()) > 3)


def copy_dpkg_database(into, seconds=300):
    """A copy of the machine's dpkg database (/var/lib/dpkg) in into, made
    while no install is at work on the machine (one is waited for, up to
    the seconds): "", or why it could not be made."""
    def state():
        st = os.stat("/var/lib/dpkg/status")
        return st.st_ino, st.st_mtime_ns, sorted(os.listdir("/var/lib/dpkg/updates"))

    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if machine_install_at_work():
            time.sleep(0.2)
            continue
        before = state()
        shutil.rmtree(into, ignore_errors=True)
        subprocess.run(["cp", "-a", "/var/lib/dpkg", into], check=True)
        # One that began meanwhile may have changed the database under the copy.
        if not machine_install_at_work() and state() == before:
            return ""
    return f"a package install on this machine held dpkg's lock for {seconds} s (an apt-get at its prompt?)"

PROBE = "setup-deps-probe"


def probe_state():
    """dpkg's abbreviated state of the probe package ("" where it has none)."""
    return subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", PROBE], capture_output=True,
                          text=True).stdout.strip()


def build_deb(root, package, version, files, preinst=None):
    """A package built with dpkg-deb from the folder root: files by path
    (executable where they start with "#!"), with their md5sums; preinst is
    its script's body. Its path."""
    for path, text in files.items():
        write(os.path.join(root, path), text, 0o755 if text.startswith("#!") else 0o644)
    write(os.path.join(root, "DEBIAN/md5sums"), "".join(
        f"{hashlib.md5(text.encode()).hexdigest()}  {path}\n" for path, text in files.items()))
    write(os.path.join(root, "DEBIAN/control"), f"Package: {package}\nVersion: {version}\nArchitecture: all\n"
                                                f"Maintainer: tests <tests@localhost>\nDescription: probe\n")
    if preinst:
        write(os.path.join(root, "DEBIAN/preinst"), f"#!/bin/sh\n{preinst}\n", 0o755)
    deb = root + ".deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", root, deb], check=True, capture_output=True)
    return deb


def probe_deb(work, name, preinst=None):
    """A package of one file; preinst is its script's body."""
    return build_deb(os.path.join(work, name), PROBE, "1", {f"usr/share/{PROBE}/file": "probe\n"}, preinst)


def serve_from(repo, debs, source):
    """apt's only source: the packages debs, copied into the folder repo
    with their index, as source (a "deb" line) names it."""
    os.makedirs(repo, exist_ok=True)
    index = ""
    for deb in debs:
        name = os.path.basename(deb)
        shutil.copy(deb, os.path.join(repo, name))
        with open(deb, "rb") as f:
            data = f.read()
        control = subprocess.run(["dpkg-deb", "-f", deb], capture_output=True, text=True, check=True).stdout
        index += control.rstrip("\n") + f"\nFilename: ./{name}\nSize: {len(data)}\n" \
                                        f"SHA256: {hashlib.sha256(data).hexdigest()}\n\n"
    write(os.path.join(repo, "Packages"), index)
    shutil.rmtree("/etc/apt/sources.list.d")
    os.makedirs("/etc/apt/sources.list.d")
    write("/etc/apt/sources.list", source + "\n")


def start_setup_deps_run(top, env=None, args=("--run",)):
    """setup-deps --run (or with args) of the checkout top, started; what it
    says on stdout."""
    return subprocess.Popen(["bash", os.path.join(top, "scripts", "setup-deps")] + list(args), env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)


def real_dpkg(source, work):
    """Runs in the overlays, as root: setup-deps against the real dpkg. A
    package unpacked and not configured is named with `dpkg --configure
    -a`; one left half-installed by a dpkg killed in its first moment also
    with its reinstall; one that an install at work holds (dpkg's lock)
    while nothing is missing is neither waited for nor called cut short.
    apt answers in German. Its failures, and notes that begin with "note:"."""
    top = os.path.join(work, "checkout")
    # One package that every Debian has: nothing is missing, apt-get is not needed.
    make_checkout(source, top, "coreutils\n")
    refuse = os.path.join(work, "bin")
    write(os.path.join(refuse, "apt-get"), "#!/bin/sh\necho \"apt-get $* asked for\" >&2\nexit 100\n", 0o755)
    de = german(os.environ, {"LANG": "de_DE.UTF-8"})
    env = dict(de, PATH=refuse + os.pathsep + os.environ.get("PATH", ""))
    notes = []
    if "Installationskandidat:" not in subprocess.run(["apt-cache", "policy", "coreutils"], env=de,
                                                      capture_output=True, text=True).stdout:
        notes.append("note: apt does not answer in German under LANG=de_DE.UTF-8 here (the locale is not"
                     " generated, or apt's translations are not installed): the real cases ran in English")
    ok = probe_deb(work, "ok")
    # dpkg killed by the package's own script, before it unpacked anything.
    killer = probe_deb(work, "killer", "kill -KILL $PPID\nsleep 5")

    def start():
        return start_setup_deps_run(top, env)

    def run():
        return finish(start())

    def dpkg(*args, **kw):
        return subprocess.run(["dpkg"] + list(args), stdin=subprocess.DEVNULL, capture_output=True, **kw)

    failures = notes
    status, out = run()
    if status != 0:
        return failures + [f"the machine as it is: status {status}: {out!r}"]

    dpkg("--unpack", ok)
    status, out = run()
    if status != 1 or "dpkg --configure -a" not in out:
        failures.append(f"unpacked, not configured: status {status}: {out!r}")
    dpkg("--configure", "-a")
    status, out = run()
    if status != 0:
        failures.append(f"once configured: status {status}: {out!r}")
    dpkg("--purge", PROBE)

    dpkg("-i", killer)
    if probe_state() != "iHR":
        failures.append(f"the killed install left {probe_state()!r}, not iHR")
    status, out = run()
    if status != 1 or f"apt-get install --reinstall {PROBE}" not in out or "dpkg --configure -a" not in out:
        failures.append(f"half-installed: status {status}: {out!r}")
    dpkg("-i", ok)
    dpkg("--purge", PROBE)
    status, out = run()
    if status != 0:
        failures.append(f"once installed again and removed: status {status}: {out!r}")

    # An install at work, as apt-get runs dpkg: the front end's lock held
    # (as by an apt-get at its prompt, for as long as it sits there), a
    # package unpacked and not yet configured under it. Nothing is missing:
    # the run ends at once, saying nothing.
    dpkg("--unpack", ok)
    holder = open("/var/lib/dpkg/lock-frontend", "r+")
    fcntl.lockf(holder, fcntl.LOCK_EX)
    try:
        status, out = finish(start(), 60)
    finally:
        holder.close()
    if status != 0 or out:
        failures.append(f"beside an install at work: status {status}: {out!r}")
    dpkg("--configure", PROBE)
    dpkg("--purge", PROBE)

    # The tests' nginx, with no network: apt's versions cannot be
    # downloaded, with no route, and through a proxy that never answers, in
    # a checkout of its own beside the cases that follow, as it takes the
    # download's whole bound. Then apt's only source is a mirror on the
    # loopback behind a slow proxy, and then a folder of packages, from
    # which the real apt-get installs what is missing once an install at
    # work has ended.
    candidates = apt_candidates(de)
    if sorted(candidates) != UNPACKED:
        failures.append(f"note: apt knows no version of {' '.join(sorted(set(UNPACKED) - set(candidates)))}: the"
                        " offline cases were not run")
        return failures + real_slow_proxy(top, work, de) + real_apt_get(top, work, ok, de)
    silent = start_silent_proxy_run(source, os.path.join(work, "silent checkout"), de, candidates)
    failures += real_offline(top, de, candidates) + real_slow_proxy(top, work, de) + real_apt_get(top, work, ok, de)
    return failures + silent()


def make_checkout(source, top, lists):
    """A checkout at top: a copy of the script, and lists as its one list."""
    os.makedirs(os.path.join(top, "scripts", "deps"))
    shutil.copy(os.path.join(source, "scripts", "setup-deps"), os.path.join(top, "scripts"))
    write(os.path.join(top, "scripts", "deps", "probe.txt"), lists)


# A list whose packages are all installed, and that names the tests' nginx.
UNPACK_LIST = "coreutils\n[unpack]\n" + "\n".join(UNPACKED) + "\n"
PROXY_VARIABLES = {"http_proxy", "https_proxy", "no_proxy", "all_proxy"}


def proxied(env, proxy=None):
    """env with no proxy for apt but the one given (a URL, or None)."""
    env = {k: v for k, v in env.items() if k.lower() not in PROXY_VARIABLES}
    return dict(env, http_proxy=proxy) if proxy else env


def apt_candidates(env):
    """The versions of the tests' nginx that apt would take, by package."""
    policy = subprocess.run(["apt-cache", "policy"] + UNPACKED, env=dict(env, LC_ALL="C"), capture_output=True,
                            text=True).stdout
    candidates, p = {}, None
    for line in policy.splitlines():
        if not line.startswith(" ") and line.endswith(":"):
            p = line[:-1]
        elif line.split()[:1] == ["Candidate:"] and line.split()[1] != "(none)":
            candidates[p] = line.split()[1]
    return candidates


def silent_listener():
    """A TCP listener on the loopback that takes connections and never
    answers, as a proxy or mirror that has stalled: its port, an event set
    once it has taken one, and what closes it."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    taken = []
    connected = threading.Event()

    def take():
        try:
            while True:
                taken.append(server.accept()[0])
                connected.set()
        except OSError:
            pass
    threading.Thread(target=take, daemon=True).start()

    def close():
        server.shutdown(socket.SHUT_RDWR)
        server.close()
        for s in taken:
            s.close()
    return server.getsockname()[1], connected, close


# How long setup-deps' download waits for a first answer, and what a loaded
# machine may take for the rest of a run: its start up to the download,
# apt's start, what follows the download.
FIRST_ANSWER_BOUND = 120
REST_OF_RUN = 60


def processes_in(folder):
    """The processes whose working folder is in folder (gone or not)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cwd = os.readlink(f"/proc/{pid}/cwd")
        except OSError:
            continue
        if cwd.startswith(folder + "/"):
            found.append(pid)
    return found


def start_silent_proxy_run(source, top, env, candidates):
    """In the overlays, with no network: starts a full run in a checkout of
    its own whose download of the tests' nginx goes through a proxy that
    takes the connection and never answers, and waits until the download
    has begun (the proxy took a connection), so that apt's sources may
    change after. What gives its failures once it has ended: within the
    download's bound and what a loaded machine adds to it, status 0 and one
    line that says that the network did not answer within the bound and
    that the RTMP tests will be skipped; no process left at work in the
    checkout (in a while), nothing left in .cache but its lock."""
    make_checkout(source, top, UNPACK_LIST)
    port, connected, close = silent_listener()
    began = time.monotonic()
    p = start_setup_deps_run(top, proxied(env, f"http://127.0.0.1:{port}"), ())
    ended = []
    waiter = threading.Thread(target=lambda: ended.append(finish(p, 300) + (time.monotonic() - began,)))
    waiter.start()
    failures = []
    deadline = time.monotonic() + REST_OF_RUN
    while not connected.wait(0.1) and waiter.is_alive() and time.monotonic() < deadline:
        pass
    if not connected.is_set():
        failures.append("a proxy that never answers: the download did not begin (the proxy took no connection)")

    def result():
        waiter.join()
        close()
        status, out, took = ended[0]
        pinned = re.escape(" ".join(f"{p}={candidates[p]}" for p in UNPACKED))
        says = rf"setup-deps: could not download {pinned} for the tests: the network did not answer within" \
               rf" {FIRST_ANSWER_BOUND} s \(neither the mirror nor any proxy on the way\); the RTMP tests will be skipped\n"
        if status != 0 or not re.fullmatch(says, out or ""):
            failures.append(f"a proxy that never answers: status {status}, not saying /{says}/ in one line: {out!r}")
        if took > FIRST_ANSWER_BOUND + REST_OF_RUN:
            failures.append(f"a proxy that never answers: the run took {took:.0f} s")
        cache = os.path.join(top, ".cache")
        left = sorted(set(os.listdir(cache)) - {"nginx.lock"}) if os.path.isdir(cache) else []
        if left:
            failures.append(f"a proxy that never answers: left {left}")
        deadline = time.monotonic() + REST_OF_RUN
        while processes_in(top) and time.monotonic() < deadline:
            time.sleep(0.1)
        if processes_in(top):
            failures.append(f"a proxy that never answers: left processes at work in its checkout: {processes_in(top)}")
        return failures
    return result


def real_offline(top, env, candidates):
    """In the overlays, with no network, full runs whose lists name the
    tests' nginx, apt's candidates read as env asks (German): the real
    download fails with no route, and one line names the network as the
    cause and says what the tests get: with no copy, that the RTMP tests
    will be skipped; with a whole copy of another version, or one of apt's
    versions that an earlier version of this script unpacked with no
    md5sums, that it is used; with a whole one of apt's versions, nothing
    is said. Each ends with 0, the copy there as it was, nothing left
    beside it. Its failures."""
    write(os.path.join(top, "scripts", "deps", "probe.txt"), UNPACK_LIST)
    cache = os.path.join(top, ".cache")
    nginx = os.path.join(cache, "nginx")
    # A whole copy of those versions: its files, their md5sums, an nginx that runs.
    files = {"usr/sbin/nginx": "#!/bin/sh\nexit 0\n", MODULES["libnginx-mod-rtmp"]: "rtmp\n",
             MODULES["libnginx-mod-stream"]: "stream\n"}
    other = dict(candidates, nginx="1.18.0-6")
    # The copies it is tried over, and what the run must say that the tests get.
    copies = [("no copy", None, False, "the RTMP tests will be skipped"),
              ("a copy of another version", other, True, r"the tests use the copy of .*nginx=1\.18\.0-6 in"),
              ("a copy of apt's versions", candidates, True, None),
              ("an earlier version's copy of apt's versions", candidates, False,
               rf"the tests use the copy of .*nginx={re.escape(candidates['nginx'])} in .*, unpacked by an earlier"
               " version of this script")]
    says = r"the network does not reach the mirror \(Temporary failure resolving"
    failures = []
    for copy, versions, sums, gets in copies:
        shutil.rmtree(cache, ignore_errors=True)
        if versions:
            for path, text in files.items():
                write(os.path.join(nginx, path), text, 0o755)
            if sums:
                write(os.path.join(nginx, "md5sums"), "".join(
                    f"{hashlib.md5(text.encode()).hexdigest()}  {path}\n" for path, text in files.items()))
            write(os.path.join(nginx, "versions"), "".join(f"{p} {versions[p]}\n" for p in UNPACKED))
        before = files_of(nginx)
        status, out = finish(start_setup_deps_run(top, proxied(env), ()), 300)
        what = f"offline (no route), {copy}"
        if gets is None:
            if status != 0 or out:
                failures.append(f"{what}: status {status}: {out!r}")
        elif status != 0 or len(out.splitlines()) != 1 or not re.search(f"{says}.*; {gets}", out):
            failures.append(f"{what}: status {status}, not saying /{says}/ and /{gets}/ in one line: {out!r}")
        if files_of(nginx) != before:
            failures.append(f"{what}: the copy changed")
        left = sorted(set(os.listdir(cache)) - {"nginx", "nginx.lock"}) if os.path.isdir(cache) else []
        if left:
            failures.append(f"{what}: left {left}")
    return failures


def serve(handler):
    """An HTTP server on the loopback, on a port the system picks, that
    answers with handler, each request in a thread of its own: its port,
    and what closes it."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    def close():
        server.shutdown()
        server.server_close()
    return server.server_address[1], close


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


# How long the slow proxy holds each answer: as proxies that scan what they
# pass do, longer than apt was once given, within apt's own 30 s a read.
HOLD = 8


def slow_proxy(passed):
    """The handler of an HTTP proxy that holds each answer HOLD s, then
    passes on what the server answered, adding its URL to passed."""
    class Proxy(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            time.sleep(HOLD)
            url = urllib.parse.urlsplit(self.path)
            server = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=60)
            try:
                server.request("GET", url.path)
                answer = server.getresponse()
                body = answer.read()
                self.send_response(answer.status, answer.reason)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                passed.append(self.path)
            except (OSError, http.client.HTTPException):
                self.close_connection = True
            finally:
                server.close()

        def log_message(self, *args):
            pass
    return Proxy


# What the mirror behind the slow proxy holds of the stand-in nginx, and
# what the run must say ({nginx}: the copy's path; {proxy}: the proxy's port).
SLOW_PROXY = [
    ("the package", True, r"setup-deps: unpacking nginx=9\.9-1 for the tests into {nginx}\n"),
    # An answer that came and is a failure is the mirror's, not a silence.
    ("not the package (404)", False,
     r"setup-deps: could not download nginx=9\.9-1 for the tests: 404 +File not found \[IP: 127\.0\.0\.1 {proxy}\];"
     r" where apt's lists are out of date: apt-get update, then run this again; the RTMP tests will be skipped\n"),
]


def real_slow_proxy(top, work, env):
    """In the overlays: apt's only source a mirror on the loopback that
    holds a stand-in of the tests' nginx (one package with nginx and the
    RTMP module), full runs whose download goes through a proxy that holds
    each answer HOLD s: the package comes and is unpacked; where the mirror
    has no such file, its 404 comes, and the line names it. Each ends with
    0, saying so in one line, the proxy having passed the answer on. Its
    failures."""
    repo = os.path.join(work, "mirror")
    deb = build_deb(os.path.join(work, "nginx"), "nginx", "9.9-1", {
        "usr/sbin/nginx": "#!/bin/sh\nexit 0\n", MODULES["libnginx-mod-rtmp"]: "rtmp\n"})
    mirror, close_mirror = serve(functools.partial(QuietFiles, directory=repo))
    passed = []
    proxy, close_proxy = serve(slow_proxy(passed))
    failures = []
    try:
        serve_from(repo, [deb], f"deb [trusted=yes] http://127.0.0.1:{mirror}/ ./")
        update = subprocess.run(["apt-get", "update", "-qq"], env=proxied(dict(env, LC_ALL="C")),
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        if apt_candidates(env).get("nginx") != "9.9-1":
            return [f"a slow proxy: apt did not take the mirror's nginx: {update.stderr!r}"]
        write(os.path.join(top, "scripts", "deps", "probe.txt"), "coreutils\n[unpack]\nnginx\n")
        cache = os.path.join(top, ".cache")
        nginx = os.path.join(cache, "nginx")
        for what, there, says in SLOW_PROXY:
            shutil.rmtree(cache, ignore_errors=True)
            if not there:
                os.remove(os.path.join(repo, os.path.basename(deb)))
            passed.clear()
            status, out = finish(start_setup_deps_run(top, proxied(env, f"http://127.0.0.1:{proxy}"), ()), 300)
            line = says.format(nginx=re.escape(nginx), proxy=proxy)
            if status != 0 or not re.fullmatch(line, out or ""):
                failures.append(f"a slow proxy, {what}: status {status}, not saying /{line}/ in one line: {out!r}")
            if not any(url.endswith("/" + os.path.basename(deb)) for url in passed):
                failures.append(f"a slow proxy, {what}: the proxy passed no answer to the download on ({passed})")
            if there and (read(os.path.join(nginx, "versions")) != "nginx 9.9-1\n" or subprocess.run(
                    [os.path.join(nginx, "usr/sbin/nginx"), "-V"]).returncode != 0):
                failures.append(f"a slow proxy, {what}: the copy is not the package's: {files_of(nginx)}")
    finally:
        close_proxy()
        close_mirror()
    return failures


def real_apt_get(top, work, deb, env):
    """In the overlays: apt's sources replaced by a folder that holds deb;
    setup-deps --run with the package missing while another install holds
    dpkg's lock says it waits, asks apt-get to install nothing until the
    lock is free, then installs it. Its failures."""
    # apt reads its sources as the user _apt.
    repo = os.path.join(work, "repo")
    os.makedirs(repo)
    os.chmod(work, 0o711)
    os.chmod(repo, 0o755)
    # A source's URI ends at a space: the folder's path goes percent-encoded
    # (TMPDIR may hold a space or a letter outside ASCII).
    serve_from(repo, [deb], f"deb [trusted=yes] file:{urllib.parse.quote(repo)} ./")
    write(os.path.join(top, "scripts", "deps", "probe.txt"), f"{PROBE}\n")
    holder = open("/var/lib/dpkg/lock-frontend", "r+")
    fcntl.lockf(holder, fcntl.LOCK_EX)
    p = start_setup_deps_run(top, env)
    failures = []
    try:
        said = read_until(p, "setup-deps: waiting for the package install at work", 120)
        if "waiting for the package install at work" not in said or p.poll() is not None:
            failures.append(f"apt-get: did not wait for the install at work: {said!r}")
        installed = probe_state()
        if installed:
            failures.append(f"apt-get: installed while another install held dpkg's lock ({installed})")
    finally:
        holder.close()
    status, rest = finish(p)
    installed = probe_state()
    if status != 0 or installed != "ii":
        failures.append(f"apt-get: status {status}, {PROBE} {installed!r}: {said + rest!r}")
    return failures


def real_dpkg_outside(source):
    """Runs real_dpkg in a private mount and process namespace with
    overlays, where root can make one: its failures, and why it was not
    run ("" when it was)."""
    if os.geteuid() != 0:
        return [], "the real dpkg's cases need root"
    work = tempfile.mkdtemp(prefix="setup_deps_real.")
    try:
        if re.match(r"/(etc|usr|var|run)(/|$)", os.path.realpath(work)):
            return [], f"the real dpkg's cases need a TMPDIR outside /etc, /usr, /var and /run (not {work})"
        why = copy_dpkg_database(os.path.join(work, "dpkg"))
        if why:
            return [], f"the real dpkg's cases start from the machine's dpkg database at rest: {why}"
        p = subprocess.run(["unshare", "-m", "-n", "-p", "-f", "--mount-proc", "--propagation", "private",
                            "bash", "-c", OVERLAYS, "overlays", sys.executable, os.path.abspath(__file__),
                            "--real", work], env=dict(os.environ, OVERLAY_WORK=work, SETUP_DEPS_SOURCE=source),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
        if p.returncode != 0 and not p.stdout.strip() and "mount" in p.stderr:
            return [], f"the real dpkg's cases need overlays here: {p.stderr.strip()}"
        lines = p.stdout.splitlines()
        if p.returncode != 0 and not lines:
            lines = [f"ended with {p.returncode}: {p.stderr}"]
        return lines, ""
    finally:
        shutil.rmtree(work, ignore_errors=True)


def lists(source):
    """The words of each part of the package lists: "run", "[tests]", "[unpack]"."""
    parts = {"run": set(), "[tests]": set(), "[unpack]": set()}
    for f in sorted(os.listdir(os.path.join(source, "scripts", "deps"))):
        part = "run"
        for line in open(os.path.join(source, "scripts", "deps", f)).read().splitlines():
            if line in ("[tests]", "[unpack]"):
                part = line
            else:
                parts[part].update(re.sub("#.*", "", line).split())
    return parts


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        return inside(os.environ["SETUP_DEPS_SOURCE"], sys.argv[2], int(sys.argv[3]))
    if len(sys.argv) == 3 and sys.argv[1] == "--real":
        failures = real_dpkg(os.environ["SETUP_DEPS_SOURCE"], sys.argv[2])
        for f in failures:
            print(f)
        return 1 if any(not f.startswith("note: ") for f in failures) else 0
    if len(sys.argv) == 3 and sys.argv[1] == "--real-dpkg":
        failures, why_not = real_dpkg_outside(os.path.abspath(sys.argv[2]))
        for f in failures:
            print(f)
        failures = [f for f in failures if not f.startswith("note: ")]
        if why_not:
            print(f"skipped: {why_not}")
            return 77
        print(f"checked the real dpkg's cases, {len(failures)} failures")
        return 1 if failures else 0
    if len(sys.argv) != 2:
        print(__doc__.split("\n\n")[-1].strip(), file=sys.stderr)
        return 2
    source = os.path.abspath(sys.argv[1])
    parts = lists(source)

    def check_the_check():
        """The check catches a service, taken as a test tool: in the
        program's own avahi-daemon, which is installed; in memcached, which
        only its download shows where it is not installed; in cron, of
        priority important, where it is not installed (where it is, the
        machine has it whatever the tests bring, and it passes)."""
        installed = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", "cron"], capture_output=True,
                                   text=True).stdout == "installed"
        probes = {"avahi-daemon": True, "memcached": True, "cron": not installed}
        caught, why_not = services_brought_for_tests(set(), set(probes))
        if why_not:
            return [], f"skipped the check that the check of services catches one: {why_not}"
        wrong = [f"{'finds none in' if want else 'finds one in'} {p}{'' if want else ', which is installed'}"
                 for p, want in probes.items() if want != any(f.startswith(f"{p}, ") for f in caught)]
        return [f"the check of services {w}: {caught}" for w in wrong], ""

    def check():
        found, why_not = services_brought_for_tests(parts["run"], parts["[tests]"])
        return found, f"skipped the check of services: {why_not}" if why_not else ""

    stubs = tempfile.mkdtemp(prefix="setup_deps_test.")
    try:
        for name, text in STUBS.items():
            write(os.path.join(stubs, name), text, 0o755)
        unshare = unshare_command()
        env = dict(os.environ, SETUP_DEPS_SOURCE=source)

        def one(i):
            try:
                p = subprocess.run(unshare + ["bash", "-c", MOUNTS, "sandbox", sys.executable, os.path.abspath(__file__),
                                              "--inside", stubs, str(i)], env=env, stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=600)
            except subprocess.TimeoutExpired:
                return [f"{CASES[i][0]}: did not end within 600 s"], ""
            lines = p.stdout.splitlines()
            if p.returncode != 0 and not lines:
                lines = [f"{CASES[i][0]}: ended with {p.returncode}: {p.stderr}"]
            return lines, ""

        # The checks and the cases do not touch one another: they run side by
        # side, so that on a loaded machine the test takes about as long as its
        # longest case, not as all of them.
        with concurrent.futures.ThreadPoolExecutor(len(CASES) + 2) as pool:
            jobs = [pool.submit(check_the_check), pool.submit(check)]
            if unshare:
                jobs += [pool.submit(one, i) for i in range(len(CASES))]
            results = [job.result() for job in jobs]
    finally:
        shutil.rmtree(stubs)
    failures = [f for found, _ in results for f in found]
    skips = [why for _, why in results if why]
    if not unshare:
        skips.append(f"skipped {len(CASES)} cases: no private mount namespace with its own folders can be made here"
                     " (needs root, or user namespaces)")
    for why in skips:
        print(why)
    if not results[1][1]:
        print("checked the services of what the test tools bring")
    if unshare:
        print(f"checked {len(CASES)} cases")
    for f in failures:
        print(f)
    print(f"{len(failures)} failures")
    return 1 if failures else 77 if skips else 0

if __name__ == "__main__":
    # Ended by its runner, the test still leaves through its finally blocks.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    sys.exit(main())
