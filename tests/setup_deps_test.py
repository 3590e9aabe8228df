#!/usr/bin/env python3
"""What `scripts/setup-deps --run` (the install step of `scripts/run`) asks the
package manager for: the program's packages, and none of the test tools, in
particular no web server and nothing else that brings a system service the
program does not use. The package manager is a stand-in that records what it
is asked; nothing is installed.

usage: setup_deps_test.py SOURCE_DIR
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

# Packages the program cannot be built or run without.
NEEDED = ["build-essential", "cmake", "ninja-build", "qt6-base-dev", "libavahi-client-dev", "avahi-daemon",
          "libx264-dev", "libvpx-dev", "libexempi-dev", "libgl1-mesa-dri", "libpango1.0-dev"]
# Test tools; nginx-light starts a web server on port 80 when installed.
NOT_FOR_RUN = ["nginx-light", "nginx-common", "libnginx-mod-rtmp", "libnginx-mod-stream", "tshark", "xvfb",
               "clang", "libgtest-dev", "libbenchmark-dev", "ffmpeg", "avahi-utils", "strace",
               "libimage-exiftool-perl", "glslang-tools", "imagemagick"]

STUBS = {
    # Nothing is installed yet.
    "dpkg-query": "#!/bin/sh\nexit 1\n",
    # Runs as root, so no sudo.
    "id": "#!/bin/sh\necho 0\n",
    "apt-get": '#!/bin/sh\necho "$*" >>"$SETUP_DEPS_LOG"\n',
}


def asked(source, args, stubs):
    log = os.path.join(stubs, "apt.log")
    env = dict(os.environ, PATH=stubs + os.pathsep + os.environ.get("PATH", ""), SETUP_DEPS_LOG=log)
    p = subprocess.run(["bash", os.path.join(source, "scripts", "setup-deps")] + args, env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        raise SystemExit(f"setup-deps {' '.join(args)}: status {p.returncode}: {p.stderr}")
    with open(log) as f:
        lines = f.read().splitlines()
    os.remove(log)
    installs = [line.split() for line in lines if " install " in f" {line} "]
    return {w for words in installs for w in words[words.index("install") + 1:] if not w.startswith("-")}


def main():
    if len(sys.argv) != 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    stubs = tempfile.mkdtemp(prefix="setup_deps_test.")
    try:
        for name, text in STUBS.items():
            path = os.path.join(stubs, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        run = asked(sys.argv[1], ["--run"], stubs)
    finally:
        shutil.rmtree(stubs)
    failures = [f"--run does not install {p}" for p in NEEDED if p not in run]
    failures += [f"--run installs {p}, which only the tests need" for p in NOT_FOR_RUN if p in run]
    for f in failures:
        print(f)
    print(f"setup-deps --run asks for {len(run)} packages, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    # Ended by its runner, the test still leaves through its finally blocks.
    signal.signal(signal.SIGTERM, lambda n, _: sys.exit(128 + n))
    sys.exit(main())
