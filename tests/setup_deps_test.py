#!/usr/bin/env python3
"""What `scripts/setup-deps` asks the package manager for, and what it leaves
behind. The package manager is a stand-in that records what it is asked;
nothing is installed.

- `--run` (the install step of `scripts/run`): the program's packages, and
  none of the test tools, in particular no web server and nothing else that
  brings a system service the program does not use.
- The full mode (scripts/test): the program's packages in a call that lets
  their services start as Debian starts them, the test tools in a call with
  services held; however that second call ends (done, failed, stopped by
  SIGINT, SIGTERM or SIGHUP), the test tools' starts at boot are switched
  off, the program's stay, and /usr/sbin/policy-rc.d is as it was (absent,
  a file, or a symbolic link whose target is never written through).
- When the clean-up cannot put something back (sudo refuses once the install
  is done, a read-only /usr/sbin or boot-link folder), the script ends
  non-zero, says what it left and the command that puts it back by hand
  (which, run once the obstacle is gone, leaves the machine as it was), and
  claims no start at boot switched off that is still on.
- Two runs at once, the second full or `--run`: the second waits for the
  first, both succeed, the second installs nothing while the first holds
  services, and the machine is left as it was.
- A run killed (SIGKILL to its process group, as a power loss would end
  it) while it holds services, then a full run or `--run`, also with
  /run/lock emptied between them as a reboot empties it: the second run
  says it finishes what the killed one left, puts policy-rc.d back (also
  the machine's own that says "exit 101" too) and switches off the test
  tools' starts at boot; where that cannot be done, it says how by hand
  and ends with a failure.
- An install cut short in dpkg's midst (its journal left unmerged, so that
  apt-get installs nothing more) is finished with services held, by the
  clean-up of a run stopped by a signal or by the run after a killed one;
  one that dpkg cannot finish keeps services held and the record, and the
  script run again once it can finishes it.
- Only the starts at boot of what the test tools' install brought are
  switched off: another package's, set up while a killed run held
  services, stays and is named with the command that starts it. A record
  that is not whole switches nothing off and keeps the hold; an install
  still at work (the killed script's own, or another) is waited for.
- A policy-rc.d set aside is put back only over none or the script's own
  (also one an earlier version set aside under its process number); a
  step before the install that fails says what it could not do.
These cases run in a private mount namespace (root, or a user namespace)
with empty folders over /usr/sbin, /etc/systemd/system, /etc/rc?.d,
/run/lock and /var/lib; where none can be made they are skipped with a
message and status 77, and `--run` alone runs outside one.

usage: setup_deps_test.py SOURCE_DIR
"""
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Packages the program cannot be built or run without.
NEEDED = ["build-essential", "cmake", "ninja-build", "qt6-base-dev", "libavahi-client-dev", "avahi-daemon",
          "libx264-dev", "libvpx-dev", "libexempi-dev", "libgl1-mesa-dri", "libpango1.0-dev"]
# Test tools; nginx-light starts a web server on port 80 when installed.
NOT_FOR_RUN = ["nginx-light", "nginx-common", "libnginx-mod-rtmp", "libnginx-mod-stream", "tshark", "xvfb",
               "clang", "libgtest-dev", "libbenchmark-dev", "ffmpeg", "avahi-utils", "strace",
               "libimage-exiftool-perl", "glslang-tools", "imagemagick"]

# The stand-ins. The package manager records each call, with "held=1" when
# policy-rc.d answers 101 (services held); inside the private namespace
# (SETUP_DEPS_SANDBOX set) an install also makes the boot links that the
# maintainer scripts of its services would make, and then ends as
# SETUP_DEPS_HELD asks when services are held: ok, fail (status 100), hang
# (leaves dpkg's journal unmerged, as an install cut short does, says it is
# ready with its process group, then sleeps until a signal ends it), or wait (two runs at once: the test tools' install of the n-th run to
# get there says so and ends once told to). Before it ends, it sets up what
# SETUP_DEPS_BREAK puts in the clean-up's way: sudo refusing, as after its
# time-stamp expired without a terminal, or a read-only /usr/sbin or
# boot-link folder. Only the test tools' install does so: a machine's own
# policy-rc.d may hold the program's install too. While dpkg's journal is
# unmerged, it installs nothing, as apt-get refuses to.
HELD = r"""#!/bin/sh
held=0
if [ -x /usr/sbin/policy-rc.d ]; then
  /usr/sbin/policy-rc.d x start >/dev/null 2>&1
  [ $? = 101 ] && held=1
fi
"""
APT_GET = HELD + r"""case " $* " in *" -s "*)
  # What an install would bring: the packages asked for, and nginx's
  # service with nginx-common, a dependency.
  for p in "$@"; do
    case $p in -* | install) ;; *) echo "Inst $p (1.0 Debian:12/stable [all])" ;; esac
  done
  case " $* " in *" nginx-light "*) echo "Inst nginx-common (1.0 Debian:12/stable [all])" ;; esac
  exit 0
  ;;
esac
if [ -n "${SETUP_DEPS_SANDBOX:-}" ] && ls /var/lib/dpkg/updates/[0-9]* >/dev/null 2>&1; then
  case " $* " in *" install "*)
    echo "E: dpkg was interrupted, you must manually run 'dpkg --configure -a' to correct the problem." >&2
    exit 100
    ;;
  esac
fi
echo "held=$held $*" >>"$SETUP_DEPS_LOG"
case " $* " in *" install "*) ;; *) exit 0 ;; esac
[ -n "${SETUP_DEPS_SANDBOX:-}" ] || exit 0
# dpkg's lock, held for the whole install, as apt-get holds it.
exec 8</var/lib/dpkg/lock-frontend
if ! flock -n 8; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by another process" >&2
  exit 100
fi
for p in "$@"; do
  case $p in
  nginx*) units=nginx.service sysv=nginx ;;
  avahi-daemon) units="avahi-daemon.service avahi-daemon.socket" sysv=avahi-daemon ;;
  *) continue ;;
  esac
  for u in $units; do
    case $u in *.socket) t=sockets.target.wants ;; *) t=multi-user.target.wants ;; esac
    mkdir -p /etc/systemd/system/$t
    ln -sf /lib/systemd/system/$u /etc/systemd/system/$t/$u
  done
  for r in 2 3; do ln -sf ../init.d/$sysv /etc/rc$r.d/S01$sysv; done
done
[ $held = 1 ] || exit 0
case " $* " in *" nginx-light "*) ;; *) exit 0 ;; esac
case ${SETUP_DEPS_BREAK:-} in
sudo) : >"$SETUP_DEPS_REFUSE" ;;
ro-sbin) mount -o remount,bind,ro /usr/sbin ;;
ro-boot) mount -o remount,bind,ro /etc/systemd/system && mount -o remount,bind,ro /etc/rc2.d ;;
esac
# Says it is ready, with its process group.
ready() { cut -d' ' -f5 /proc/$$/stat >"$SETUP_DEPS_READY.new" && mv "$SETUP_DEPS_READY.new" "$SETUP_DEPS_READY"; }
# Waits until the file $1 is there, for 60 s at the most.
until_told() {
  i=0
  until [ -e "$1" ]; do
    i=$((i + 1))
    [ $i -le 1200 ] || exit 100
    sleep 0.05
  done
}
case $SETUP_DEPS_HELD in
fail) exit 100 ;;
hang)
  mkdir -p /var/lib/dpkg/updates && : >/var/lib/dpkg/updates/0001
  ready
  exec sleep 600
  ;;
orphan)
  # Goes on after the script that started it was killed, until told to end.
  ready
  until_told "$SETUP_DEPS_GO.orphan"
  ;;
wait)
  n=1
  while ! mkdir "$SETUP_DEPS_READY.d$n" 2>/dev/null; do n=$((n + 1)); done
  : >"$SETUP_DEPS_READY.$n"
  until_told "$SETUP_DEPS_GO.$n"
  ;;
esac
"""
# dpkg names the package of a service's file (-S), and records the other
# calls as the package manager does; `--configure -a` with its journal
# unmerged finishes the cut install, which sets the test tools' web server
# to start at boot, unless another install holds dpkg's lock or
# SETUP_DEPS_BREAK is "dpkg" (it cannot write its database).
DPKG = HELD + r"""if [ "$1" = -S ]; then
  case $2 in
  /lib/systemd/system/nginx.service | /etc/init.d/nginx) echo "nginx-common: $2" ;;
  /lib/systemd/system/avahi-daemon.* | /etc/init.d/avahi-daemon) echo "avahi-daemon: $2" ;;
  /lib/systemd/system/memcached.service | /etc/init.d/memcached) echo "memcached: $2" ;;
  /lib/systemd/system/ssh.service | /etc/init.d/ssh) echo "openssh-server: $2" ;;
  *) echo "dpkg-query: no path found matching pattern $2" >&2 && exit 1 ;;
  esac
  exit 0
fi
echo "held=$held dpkg $*" >>"$SETUP_DEPS_LOG"
[ -n "${SETUP_DEPS_SANDBOX:-}" ] && [ "$*" = "--configure -a" ] || exit 0
if ! flock -n /var/lib/dpkg/lock-frontend true; then
  echo "dpkg: error: dpkg frontend lock was locked by another process" >&2
  exit 2
fi
if [ "${SETUP_DEPS_BREAK:-}" = dpkg ]; then
  echo "dpkg: error: unable to access the dpkg database directory /var/lib/dpkg: Read-only file system" >&2
  exit 2
fi
ls /var/lib/dpkg/updates/[0-9]* >/dev/null 2>&1 || exit 0
mkdir -p /etc/systemd/system/multi-user.target.wants
ln -sf /lib/systemd/system/nginx.service /etc/systemd/system/multi-user.target.wants/nginx.service
for r in 2 3; do ln -sf ../init.d/nginx /etc/rc$r.d/S01nginx; done
rm -f /var/lib/dpkg/updates/[0-9]*
"""
STUBS = {
    # Nothing is installed yet.
    "dpkg-query": "#!/bin/sh\nexit 1\n",
    # Root unless SETUP_DEPS_UID says otherwise; then sudo is used.
    "id": "#!/bin/sh\necho \"${SETUP_DEPS_UID:-0}\"\n",
    # Runs the command, or refuses once SETUP_DEPS_REFUSE exists.
    "sudo": "#!/bin/sh\nif [ -e \"${SETUP_DEPS_REFUSE:-/nonexistent}\" ]; then\n"
            "  echo 'sudo: a password is required' >&2\n  exit 1\nfi\nexec \"$@\"\n",
    "apt-get": APT_GET,
    "dpkg": DPKG,
    # The comma-decimal locale is there: the machine's locale files stay untouched.
    "locale": "#!/bin/sh\necho de_DE.utf8\n",
    # systemd's helper fails, so that the script removes the link itself.
    "deb-systemd-helper": "#!/bin/sh\nexit 1\n",
    # Switches a System V service off at every run level, and its systemd
    # unit with it, as Debian's does where systemd is installed.
    "update-rc.d": "#!/bin/sh\n[ \"$2\" = disable ] || exit 0\n"
                   "rm -f /etc/rc[0-6S].d/S[0-9][0-9]\"$1\" /etc/systemd/system/*.wants/\"$1\".service\n",
}

# Empty folders over what the script writes, in the private namespace.
MOUNTS = r"""set -eu
for d in /usr/sbin /etc/systemd/system /etc/rc0.d /etc/rc1.d /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d \
  /etc/rc6.d /etc/rcS.d /run/lock /var/lib; do
  mount -t tmpfs -o mode=755 setup-deps-test "$d"
done
"""
# Run inside the private namespace: a link of another service already
# there, policy-rc.d as $POLICY says, and then (not counted as the machine's
# own) what $LEFT says an earlier run left: "old-pid", an earlier version's
# policy-rc.d with the machine's own aside under its process number, or
# "ro-varlib", /var/lib read-only. Then the script in a session of its own
# (a terminal's signal goes to its process group), and as $WHEN says a
# second one ($SECOND its argument, $SECOND_BREAK its obstacle): "at once"
# (started while the first's test tools' install runs) or "after" the first
# has ended (was killed), "after reboot" with /run/lock emptied before,
# "alone" once the first was killed without its install; between them,
# what $BETWEEN says: "owner", the owner's install of a service while
# services are held, "empty", the record emptied, or "other", another
# install at work, which ends once the second run waits for it. Their
# statuses, and what they left; then, with what stood in the clean-up's
# way gone, the commands they gave to do by hand, and what is left after
# them.
SANDBOX = MOUNTS + r"""[ $# -gt 0 ] || exit 0
mkdir -p /var/lib/dpkg
: >/var/lib/dpkg/lock-frontend
mkdir /etc/systemd/system/multi-user.target.wants
ln -s /lib/systemd/system/ssh.service /etc/systemd/system/multi-user.target.wants/ssh.service
ln -s ../init.d/ssh /etc/rc2.d/S01ssh
p=/usr/sbin/policy-rc.d
case $POLICY in
file) printf '#!/bin/sh\n# the machine own\nexit 0\n' >$p && chmod 700 $p ;;
link) printf '#!/bin/sh\n# the machine own\nexit 0\n' >/usr/sbin/local-policy && chmod 750 /usr/sbin/local-policy &&
  ln -s local-policy $p ;;
deny) printf '#!/bin/sh\n# the machine own: no service starts here\nexit 101\n' >$p && chmod 755 $p ;;
stale) printf '#!/bin/sh\n# the machine own\nexit 0\n' >/usr/sbin/local-policy && ln -s local-policy $p &&
  printf '#!/bin/sh\n# set aside long ago\nexit 0\n' >$p.setup-deps-aside ;;
esac
state() {
  find /etc/systemd/system /etc/rc?.d -type l | sort | sed 's/^/link /'
  if [ -L $p ]; then
    echo "policy link to $(readlink $p), target $(stat -L -c '%a %i %z' $p) $(md5sum <$p)"
  elif [ -e $p ]; then
    echo "policy file $(stat -c %a $p) $(md5sum <$p)"
  else
    echo "policy absent"
  fi
  ls -A /usr/sbin | sed 's/^/sbin /'
  ls -A /var/lib/mirevo-setup-deps 2>/dev/null | sed 's/^/kept /'
}
# Waits up to $1 s while the condition $2 is false and the process $3 runs.
upto() {
  i=0
  while ! eval "$2" && kill -0 "$3" 2>/dev/null && [ $i -lt $(($1 * 20)) ]; do
    sleep 0.05
    i=$((i + 1))
  done
}
state >"$SETUP_DEPS_BEFORE"
case ${LEFT:-} in
old-pid) mv $p $p.setup-deps-4242 &&
  printf '#!/bin/sh\n# Written by scripts/setup-deps while it installs test tools.\nexit 101\n' >$p && chmod 755 $p ;;
ro-varlib) mount -o remount,bind,ro /var/lib ;;
esac
set +e
# The second run, once the first has ended; what it found is kept.
second_run() {
  case ${BETWEEN:-} in
  owner)
    ln -s /lib/systemd/system/memcached.service /etc/systemd/system/multi-user.target.wants/memcached.service
    for r in 2 3; do ln -s ../init.d/memcached /etc/rc$r.d/S01memcached; done
    ;;
  empty) : >/var/lib/mirevo-setup-deps/install-record ;;
  other)
    flock /var/lib/dpkg/lock-frontend sh -c 'i=0
      until [ -e "$SETUP_DEPS_GO.other" ] || [ $i -gt 1200 ]; do i=$((i + 1)); sleep 0.05; done
      rm -f /var/lib/dpkg/updates/[0-9]*' &
    ;;
  esac
  [ "$WHEN" != "after reboot" ] || mount -t tmpfs -o mode=755 setup-deps-test /run/lock
  state >"$SETUP_DEPS_MID"
  SETUP_DEPS_HELD=ok SETUP_DEPS_BREAK=${SECOND_BREAK:-} setsid bash "$@" $SECOND >"$SETUP_DEPS_OUT.2" 2>&1 \
    </dev/null &
  second=$!
  release=
  case ${BETWEEN:-}.$WHEN in other.* | *.alone) release=1 ;; esac
  if [ -n "$release" ]; then
    upto 60 'grep -q "waiting for the package install at work" "$SETUP_DEPS_OUT.2"' $second
    : >"$SETUP_DEPS_GO.other"
    : >"$SETUP_DEPS_GO.orphan"
  fi
  wait $second
  echo "status $s1 $?"
}
case ${WHEN:-} in
'')
  setsid bash "$@" >"$SETUP_DEPS_OUT" 2>&1 </dev/null
  echo "status $?"
  ;;
'at once')
  # The second starts once the first one's test tools' install is under way;
  # that install ends once the second has reached its own, says it waits or
  # has ended, the second's once the first run has ended.
  setsid bash "$@" >"$SETUP_DEPS_OUT" 2>&1 </dev/null &
  first=$!
  upto 60 '[ -e "$SETUP_DEPS_READY.1" ]' $first
  setsid bash "$@" $SECOND >"$SETUP_DEPS_OUT.2" 2>&1 </dev/null &
  second=$!
  upto 60 '[ -e "$SETUP_DEPS_READY.2" ] || grep -q "another setup-deps run" "$SETUP_DEPS_OUT.2"' $second
  : >"$SETUP_DEPS_GO.1"
  wait $first
  s1=$?
  : >"$SETUP_DEPS_GO.2"
  wait $second
  echo "status $s1 $?"
  ;;
after*)
  setsid bash "$@" >"$SETUP_DEPS_OUT" 2>&1 </dev/null
  s1=$?
  second_run "$@"
  ;;
alone)
  # The script alone is killed; its install goes on.
  setsid bash "$@" >"$SETUP_DEPS_OUT" 2>&1 </dev/null &
  first=$!
  upto 60 '[ -e "$SETUP_DEPS_READY" ]' $first
  kill -KILL $first
  wait $first
  s1=$?
  second_run "$@"
  ;;
esac
wait
for f in /run/lock/*; do
  [ ! -f "$f" ] || flock -w 10 "$f" true || echo "lock: $f is still held"
done
state
rm -f "$SETUP_DEPS_REFUSE"
for d in /usr/sbin /etc/systemd/system /etc/rc2.d /var/lib; do mount -o remount,bind,rw "$d"; done
echo "done by hand"
cat "$SETUP_DEPS_OUT"* | sed -n 's/^setup-deps: could not .*; by hand: //p' | while IFS= read -r cmd; do
  SETUP_DEPS_HELD=ok SETUP_DEPS_BREAK= sh -c "$cmd" >>"$SETUP_DEPS_HAND" 2>&1 </dev/null ||
    echo "by hand, '$cmd' failed"
done
state
if ls /var/lib/dpkg/updates/[0-9]* >/dev/null 2>&1; then
  echo "dpkg: the install is left cut short: apt-get installs nothing until 'dpkg --configure -a'"
fi
"""

# The program's services, which start at boot as Debian sets them up, and
# the test tools'.
RUN_LINKS = {"link /etc/systemd/system/multi-user.target.wants/avahi-daemon.service",
             "link /etc/systemd/system/sockets.target.wants/avahi-daemon.socket", "link /etc/rc2.d/S01avahi-daemon",
             "link /etc/rc3.d/S01avahi-daemon"}
TEST_LINKS = {"link /etc/systemd/system/multi-user.target.wants/nginx.service", "link /etc/rc2.d/S01nginx",
              "link /etc/rc3.d/S01nginx"}
# A service the owner installed while a killed run held services.
OWNER_LINKS = {"link /etc/systemd/system/multi-user.target.wants/memcached.service",
               "link /etc/rc2.d/S01memcached", "link /etc/rc3.d/S01memcached"}
# Test tools that must come in the held call, and program packages that must not.
HELD_ONLY = ["nginx-light", "libnginx-mod-rtmp", "tshark", "xvfb", "avahi-utils", "ffmpeg"]

# (name, policy-rc.d before, how the held install ends, signal sent once it
# hangs, what stands in the clean-up's way, the second run: None, or its
# argument and when it starts[, more]); "wait" is two runs at once. More
# says what an earlier run left ("left"), what happens between the two runs
# ("between"), what stands in the second run's way ("second_break"), and
# what is expected where it is not the machine put back: the statuses
# ("status": numbers, or "fail" for a failure below 128), what it says (a
# regular expression, "says"), and "touches": "nothing" where it leaves the machine as it was
# (but for the program's install), "nothing more" where the second run
# leaves everything as the first left it.
CASES = [
    ("done, no policy-rc.d", "absent", "ok", None, None, None),
    ("done, policy-rc.d a file", "file", "ok", None, None, None),
    ("done, policy-rc.d a link", "link", "ok", None, None, None),
    ("apt-get fails, policy-rc.d a file", "file", "fail", None, None, None),
    ("apt-get fails, policy-rc.d a link", "link", "fail", None, None, None),
    ("SIGINT, policy-rc.d a link", "link", "hang", signal.SIGINT, None, None),
    ("SIGTERM, no policy-rc.d", "absent", "hang", signal.SIGTERM, None, None),
    ("SIGHUP, policy-rc.d a file", "file", "hang", signal.SIGHUP, None, None),
    ("done, sudo refuses at the clean-up, policy-rc.d a file", "file", "ok", None, "sudo", None),
    ("apt-get fails, sudo refuses at the clean-up, policy-rc.d a link", "link", "fail", None, "sudo", None),
    ("done, /usr/sbin read-only at the clean-up, no policy-rc.d", "absent", "ok", None, "ro-sbin", None),
    ("SIGTERM, /usr/sbin read-only at the clean-up, policy-rc.d a file", "file", "hang", signal.SIGTERM, "ro-sbin",
     None),
    ("done, boot links read-only at the clean-up, policy-rc.d a link", "link", "ok", None, "ro-boot", None),
    ("done, policy-rc.d a file saying exit 101", "deny", "ok", None, None, None),
    ("two runs at once, no policy-rc.d", "absent", "wait", None, None, ("", "at once")),
    ("two runs at once, policy-rc.d a file", "file", "wait", None, None, ("", "at once")),
    ("--run beside a full run, policy-rc.d a file", "file", "wait", None, None, ("--run", "at once")),
    ("SIGKILL, then a full run, no policy-rc.d", "absent", "hang", signal.SIGKILL, None, ("", "after")),
    ("SIGKILL, then a full run, policy-rc.d a file", "file", "hang", signal.SIGKILL, None, ("", "after")),
    ("SIGKILL, then a full run, policy-rc.d a file saying exit 101", "deny", "hang", signal.SIGKILL, None,
     ("", "after")),
    ("SIGKILL, reboot, then a full run, policy-rc.d a link", "link", "hang", signal.SIGKILL, None,
     ("", "after reboot")),
    ("SIGKILL, then --run, policy-rc.d a file", "file", "hang", signal.SIGKILL, None, ("--run", "after")),
    ("SIGKILL, reboot, then --run, policy-rc.d a file saying exit 101", "deny", "hang", signal.SIGKILL, None,
     ("--run", "after reboot")),
    ("SIGKILL with /usr/sbin read-only, then a full run, policy-rc.d a file", "file", "hang", signal.SIGKILL,
     "ro-sbin", ("", "after")),
    # Another package's service set up while the killed run's hold was in
    # place stays on, and is named with the command that starts it.
    ("SIGKILL, the owner's install, reboot, then --run, policy-rc.d a file", "file", "hang", signal.SIGKILL, None,
     ("--run", "after reboot"),
     {"between": "owner", "says": r"(systemctl start memcached\.service|service memcached start)$"}),
    # A record that is not whole switches nothing off and keeps the hold.
    ("SIGKILL, the record emptied, then --run, no policy-rc.d", "absent", "hang", signal.SIGKILL, None,
     ("--run", "after"), {"between": "empty", "status": [137, "fail"], "says": "cut short",
                          "touches": "nothing more"}),
    # An install dpkg cannot finish stays held, and the script run again
    # finishes it.
    ("SIGKILL, then a full run that dpkg cannot finish, policy-rc.d a link", "link", "hang", signal.SIGKILL, None,
     ("", "after"), {"second_break": "dpkg", "status": [137, "fail"], "says": "services stay held"}),
    # The first run's install outlives it, another install is at work: the
    # second run waits for it before it finishes anything.
    ("the script alone killed, then a full run, policy-rc.d a file", "file", "orphan", None, None, ("", "alone"),
     {"status": [137, 0], "says": "waiting for the package install at work"}),
    ("SIGKILL, another install at work, then a full run, no policy-rc.d", "absent", "hang", signal.SIGKILL, None,
     ("", "after"), {"between": "other", "says": "waiting for the package install at work"}),
    # What was set aside is put back only over nothing or the script's own.
    ("an aside from long ago beside the machine's own policy-rc.d, a link", "stale", "ok", None, None, None,
     {"status": ["fail"], "says": "cannot be told", "touches": "nothing"}),
    ("an earlier version's hold, policy-rc.d a file", "file", "ok", None, None, None, {"left": "old-pid"}),
    ("an earlier version's hold, policy-rc.d a file saying exit 101", "deny", "ok", None, None, None,
     {"left": "old-pid"}),
    ("/var/lib read-only, no policy-rc.d", "absent", "ok", None, None, None,
     {"left": "ro-varlib", "status": ["fail"], "says": "setup-deps: could not write", "touches": "nothing"}),
]


def installs(log):
    """(held, packages) of each install call the stand-in recorded."""
    calls = []
    with open(log) as f:
        for line in f.read().splitlines():
            words = line.split()
            if "install" in words:
                calls.append((words[0] == "held=1",
                              {w for w in words[words.index("install") + 1:] if not w.startswith("-")}))
    os.remove(log)
    return calls


def asked(source, args, stubs, unshare):
    """The packages the script asks for, in the private namespace where one can be made."""
    log = os.path.join(stubs, "apt.log")
    env = dict(os.environ, PATH=stubs + os.pathsep + os.environ.get("PATH", ""), SETUP_DEPS_LOG=log)
    script = ["bash", os.path.join(source, "scripts", "setup-deps")] + args
    if unshare is not None:
        script = unshare + ["bash", "-c", MOUNTS + 'exec "$@"', "sandbox"] + script
    p = subprocess.run(script, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        raise SystemExit(f"setup-deps {' '.join(args)}: status {p.returncode}: {p.stderr}")
    return {pkg for _, pkgs in installs(log) for pkg in pkgs}


def unshare_command():
    """The command that makes the private namespace here, or None: its
    folders, and the remounts that put obstacles in a clean-up's way."""
    probe = MOUNTS + "mount -o remount,bind,ro /usr/sbin && mount -o remount,bind,rw /usr/sbin\n"
    for cmd in (["unshare", "-m"], ["unshare", "-r", "-m"]):
        try:
            p = subprocess.run(cmd + ["bash", "-c", probe], stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if p.returncode == 0:
            return cmd
    return None


def full_case(source, unshare, stubs, case):
    """The failures of one full-mode case."""
    name, policy, held, sig, obstacle, then = case[:6]
    more = case[6] if len(case) > 6 else {}
    second, when = then or ("", "")
    runs = 2 if when else 1
    work = tempfile.mkdtemp(prefix="case.", dir=stubs)
    files = {k: os.path.join(work, k) for k in ("log", "ready", "go", "refuse", "before", "out", "mid", "hand")}
    env = dict(os.environ, PATH=stubs + os.pathsep + os.environ.get("PATH", ""), SETUP_DEPS_LOG=files["log"],
               SETUP_DEPS_SANDBOX="1", SETUP_DEPS_HELD=held, SETUP_DEPS_READY=files["ready"],
               SETUP_DEPS_GO=files["go"], SETUP_DEPS_REFUSE=files["refuse"], SETUP_DEPS_BREAK=obstacle or "",
               SETUP_DEPS_BEFORE=files["before"], SETUP_DEPS_OUT=files["out"], SETUP_DEPS_MID=files["mid"],
               SETUP_DEPS_HAND=files["hand"], POLICY=policy, WHEN=when, SECOND=second, LEFT=more.get("left", ""),
               BETWEEN=more.get("between", ""), SECOND_BREAK=more.get("second_break", ""))
    if obstacle == "sudo":
        env["SETUP_DEPS_UID"] = "1000"
    p = subprocess.Popen(unshare + ["bash", "-c", SANDBOX, "sandbox", os.path.join(source, "scripts", "setup-deps")],
                         env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, start_new_session=True)
    failures, group = [], None
    try:
        if sig is not None:
            deadline = time.monotonic() + 60
            while not os.path.exists(files["ready"]) and p.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            if not os.path.exists(files["ready"]):
                failures.append("the held install was never reached")
            else:
                with open(files["ready"]) as f:
                    group = int(f.read())
                os.killpg(group, sig)
        try:
            out, _ = p.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            return failures + ["setup-deps did not end within 120 s"]
    finally:
        for g in (group, p.pid):
            if g is not None:
                try:
                    os.killpg(g, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        p.wait()
    lines = out.splitlines()
    status = [[int(s) for s in line.split()[1:]] for line in lines if line.startswith("status ")]
    if p.returncode != 0 or not status or "done by hand" not in lines or not os.path.exists(files["before"]):
        return failures + [f"the namespace ended with {p.returncode}: {out}"]
    status = status[0]
    with open(files["before"]) as f:
        before = f.read().splitlines()
    # What the runs left, and what is left once the commands they gave are done by hand.
    notes = ("by hand, ", "lock: ", "dpkg: ")
    # A run that cannot tell what to do leaves a cut install as it is, too.
    failures += [line for line in lines if line.startswith(notes[:2] if more.get("touches") else notes)]
    lines = [line for line in lines if not line.startswith(notes)]
    left = lines[lines.index("status " + " ".join(map(str, status))) + 1:lines.index("done by hand")]
    after = lines[lines.index("done by hand") + 1:]
    outs = []
    for path in [files["out"]] + [f"{files['out']}.{n}" for n in range(2, runs + 1)]:
        with open(path) as f:
            outs.append(f.read())
    # What they said, less the long list of packages.
    said = "\n".join(line for out in outs for line in out.splitlines()
                     if line.strip() and not line.startswith("setup-deps: installing "))
    # A run stopped by a signal ends with 128 + its number; the rest with 0,
    # or a failure below 128 when the install fails or something is in the
    # clean-up's way.
    stopped = [128 + sig] if held == "hang" else []
    clean = held != "fail" and obstacle is None
    if "status" in more:
        want = " ".join("a failure below 128" if e == "fail" else str(e) for e in more["status"])
        ok = len(status) == len(more["status"]) and all(0 < s < 128 if e == "fail" else s == e
                                                         for s, e in zip(status, more["status"]))
    else:
        want = " ".join([str(s) for s in stopped] + ["0" if clean else "a failure below 128"] * (runs - len(stopped)))
        ok = len(status) == runs and status[:len(stopped)] == stopped and all(
            s == 0 if clean else 0 < s < 128 for s in status[len(stopped):])
    if not ok:
        failures.append(f"status {' '.join(map(str, status))}, not {want}: {said}")
    if "says" in more and not re.search(more["says"], said, re.M):
        failures.append(f"does not say \"{more['says']}\": {said}")
    if os.path.exists(files["log"]):
        with open(files["log"]) as f:
            failures += [f"dpkg ran with services not held: {line}" for line in f.read().splitlines()
                         if line.startswith("held=0 dpkg ")]
    calls = installs(files["log"]) if os.path.exists(files["log"]) else []
    touches = more.get("touches")
    if touches:
        # Where it cannot tell, it leaves things as they were.
        if touches == "nothing":
            was = set(before)
        else:
            with open(files["mid"]) as f:
                was = set(f.read().splitlines())
        now = set(left) - (RUN_LINKS if touches == "nothing" else set())
        if now != was:
            failures.append(f"left {sorted(now - was)} for {sorted(was - now)}: {said}")
        if touches == "nothing" and any(h for h, _ in calls):
            failures.append("installed the test tools all the same")
        return [f"{name}: {f}" for f in failures]
    # A run that could not put something back says how to do it by hand.
    by_hand = [line for line in said.splitlines() if "by hand: " in line]
    found = set(before) | RUN_LINKS | (OWNER_LINKS if more.get("between") == "owner" else set())
    if set(left) != found and not by_hand:
        failures.append(f"left {sorted(set(left) - found)} for {sorted(found - set(left))}"
                        f" without saying how to put it back by hand: {said}")
    if obstacle is None and "second_break" not in more and by_hand:
        failures.append(f"asks for work by hand with nothing in its way: {by_hand}")
    if "SETUP_DEPS_UID" in env:
        failures += [f"not through sudo: {line}" for line in by_hand if "by hand: sudo " not in line]
    # ... and claims no start at boot switched off that is still on.
    for line in said.splitlines():
        if line.startswith("setup-deps: not starting ") and line.endswith(" at boot (installed for the tests)"):
            unit = line.split()[3]
            failures += [f"says it is not starting {unit} at boot, but {link[5:]} is still there"
                         for link in left if link.startswith("link ") and link.endswith("/" + unit)]
    # ... nor takes a test tool's service for another package's.
    failures += [f"takes a test tool's service for another's: {line}" for line in said.splitlines()
                 if line.startswith("setup-deps: leaving ") and line.split()[2] in ("nginx", "nginx.service")]
    if when == "at once" and "another setup-deps run" not in outs[1]:
        failures.append("the second run did not say it waits for the first")
    if when.startswith(("after", "alone")) and "an earlier setup-deps run" not in outs[1]:
        failures.append("the second run did not say it finishes what the killed run left")
    links_before = {line for line in before if line.startswith("link ")}
    links_after = {line for line in after if line.startswith("link ")}
    failures += [f"the test tool's {link[5:]} is left to start at boot" for link in sorted(links_after & TEST_LINKS)]
    failures += [f"the program's {link[5:]} does not start at boot" for link in sorted(RUN_LINKS - links_after)]
    failures += [f"{link[5:]}, there before, is gone" for link in sorted(links_before - links_after)]
    if more.get("between") == "owner":
        failures += [f"the owner's {link[5:]} does not start at boot" for link in sorted(OWNER_LINKS - links_after)]
    rest_before = [line for line in before if not line.startswith("link ")]
    rest_after = [line for line in after if not line.startswith("link ")]
    if rest_before != rest_after:
        failures.append(f"/usr/sbin was {sorted(set(rest_before) - set(rest_after))},"
                        f" is {sorted(set(rest_after) - set(rest_before))}")
    wrong = {
        "not installed with services held only": [p for p in HELD_ONLY if not any(h and p in c for h, c in calls)
                                                  or any(not h and p in c for h, c in calls)],
    }
    # A machine's own policy-rc.d that says 101 holds the program's services too.
    if policy != "deny":
        wrong["installed with services held"] = [p for p in NEEDED if any(h and p in c for h, c in calls)]
        wrong["not installed in a call without services held"] = [p for p in NEEDED
                                                                  if not any(not h and p in c for h, c in calls)]
    failures += [f"{what}: {' '.join(pkgs)}" for what, pkgs in wrong.items() if pkgs]
    return [f"{name}: {f}" for f in failures]


def main():
    if len(sys.argv) != 2:
        print(__doc__.split("\n\n")[-1].strip(), file=sys.stderr)
        return 2
    source = sys.argv[1]
    stubs = tempfile.mkdtemp(prefix="setup_deps_test.")
    failures, skipped = [], False
    try:
        for name, text in STUBS.items():
            path = os.path.join(stubs, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        unshare = unshare_command()
        run = asked(source, ["--run"], stubs, unshare)
        failures += [f"--run does not install {p}" for p in NEEDED if p not in run]
        failures += [f"--run installs {p}, which only the tests need" for p in NOT_FOR_RUN if p in run]
        print(f"setup-deps --run asks for {len(run)} packages")
        if unshare is None:
            print(f"skipped {len(CASES)} full-mode cases: no private mount namespace with its own folders"
                  " and remounts can be made here (needs root, or user namespaces)")
            skipped = True
        else:
            # The script can trap only the signals its parent did not ignore.
            for sig in (signal.SIGINT, signal.SIGHUP):
                if signal.getsignal(sig) == signal.SIG_IGN:
                    signal.signal(sig, signal.SIG_DFL)
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                for case_failures in pool.map(lambda case: full_case(source, unshare, stubs, case), CASES):
                    failures += case_failures
            print(f"checked {len(CASES)} full-mode cases")
    finally:
        shutil.rmtree(stubs)
    for f in failures:
        print(f)
    print(f"{len(failures)} failures")
    # Reported as skipped (77) where the full-mode cases could not run.
    return 1 if failures else 77 if skipped else 0


if __name__ == "__main__":
    # Ended by its runner, the test still leaves through its finally blocks.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    sys.exit(main())
