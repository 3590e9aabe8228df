#!/usr/bin/env python3
"""Every link of the README and of docs/*.md that names a file of the tree
(not a web address) names one that exists, taken from the folder of the page
that links it, as a reader's viewer takes it. And the README's commands that
read the program's log for its publication (`grep [-q] PATTERN $t/mv.log`)
pick the line that says a source was published, never the one that says
avahi-daemon is missing (which also has the word "published"). And the
README's run section says how to get each test tool it uses, which
`scripts/run` does not install. And the README's commands write under no
fixed name in /tmp, where another user's file or link may stand first:
they keep what they make in a folder that `mktemp -d` made, and remove it
at the end; so do those of docs/*.md.

usage: docs_links.py SOURCE_DIR
"""
import glob
import os
import re
import shlex
import subprocess
import sys

# [text](target) and [text](target "title"); the target ends at the first
# space or closing parenthesis.
LINK = re.compile(r"\]\(\s*([^)\s]+)")

# Lines of the program's log (src/source/bonjour_avahi.cpp) and whether the
# README's publication greps must pick them.
LOG_LINES = [
    ('Bonjour: "Display 1" published on UDP port 1977 as "Display 1 @ vm"', True),
    ("Bonjour: avahi-daemon is not running; the sources are published when avahi-daemon runs", False),
    ("Bonjour: lost avahi-daemon; the sources are published when avahi-daemon runs", False),
]
# The greps of the README's log, with the pattern in any quoting.
LOG_GREP = re.compile(r"grep (?:-q )?((?:'[^']*'|\"(?:[^\"\\]|\\.)*\"|\S)+) \$t/mv\.log")


def log_greps(readme):
    """The failures of the README's greps of the program's log."""
    with open(readme, encoding="utf-8") as f:
        greps = [(n, m.group(1)) for n, line in enumerate(f.read().splitlines(), 1) for m in LOG_GREP.finditer(line)]
    failures = [] if greps else ["README.md: no grep of $t/mv.log found"]
    for n, quoted in greps:
        pattern = shlex.split(quoted)[0]
        for line, picked in LOG_LINES:
            got = subprocess.run(["grep", "-q", "--", pattern], input=line + "\n", text=True).returncode == 0
            if got != picked:
                failures.append(f"README.md:{n}: grep {quoted} {'misses' if picked else 'picks'} {line!r}")
    return failures, len(greps)


# Programs of the tests' tools (installed by scripts/setup-deps for the tests,
# not by `scripts/run`) that a reader of the run section may be shown, with
# the package that brings each.
TEST_TOOLS = [
    ("Xvfb", "xvfb"),
    ("avahi-browse", "avahi-utils"),
    ("ffprobe", "ffmpeg"),
    ("ffplay", "ffmpeg"),
    ("tshark", "tshark"),
    ("xrandr", "x11-xserver-utils"),
    ("v4l2-ctl", "v4l-utils"),
    ("exiftool", "libimage-exiftool-perl"),
]


def run_section_tools(readme):
    """The failures of the README's run section: a test tool it uses whose
    package it does not say how to install."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^## Install and run\n(.*?)(?=^## )", text, re.S | re.M)
    if not m:
        return ["README.md: no section \"## Install and run\""], 0
    section = " ".join(m.group(1).split())
    failures, used = [], 0
    for program, package in TEST_TOOLS:
        if not re.search(r"(?<![\w-])" + re.escape(program) + r"(?![\w-])", section):
            continue
        used += 1
        if not re.search(r"apt-get install (?:\S+ )*" + re.escape(package) + r"\b", section):
            failures.append(f"README.md: the run section uses {program} but does not say to install {package}")
    return failures, used


def fixed_tmp_names(top, page):
    """The page's commands ("    $ " lines and the lines they continue
    onto) that name a fixed path under /tmp, or make a folder with
    `mktemp -d` that no later command removes."""
    failures, continued, made = [], False, {}
    with open(page) as f:
        for n, line in enumerate(f.read().splitlines(), 1):
            command = line.startswith("    $ ") or continued
            continued = command and line.endswith("\\")
            if not command:
                continue
            if "/tmp/" in line:
                failures.append(f"{os.path.relpath(page, top)}:{n}: a fixed name under /tmp: {line.strip()}")
            for name in re.findall(r"(\w+)=\$\(mktemp -d", line):
                made[name] = n
            for name in re.findall(r"\brm -rf \"?\$\{?(\w+)\b", line):
                made.pop(name, None)
    failures += [f"{os.path.relpath(page, top)}:{n}: the folder ${name} that mktemp made is not removed"
                 for name, n in sorted(made.items(), key=lambda item: item[1])]
    return failures


def main():
    if len(sys.argv) != 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    top = sys.argv[1]
    pages = [os.path.join(top, "README.md")] + sorted(glob.glob(os.path.join(top, "docs", "*.md")))
    broken, checked = [], 0
    for page in pages:
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for n, line in enumerate(text.splitlines(), 1):
            for target in LINK.findall(line):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
                    continue
                checked += 1
                path = os.path.normpath(os.path.join(os.path.dirname(page), target.split("#", 1)[0]))
                if not os.path.exists(path):
                    broken.append(f"{os.path.relpath(page, top)}:{n}: {target} (no {os.path.relpath(path, top)})")
    for b in broken:
        print(b)
    print(f"checked {checked} links in {len(pages)} pages, {len(broken)} broken")
    wrong, greps = log_greps(os.path.join(top, "README.md"))
    for w in wrong:
        print(w)
    print(f"checked {greps} greps of the program's log in the README, {len(wrong)} wrong")
    missing, tools = run_section_tools(os.path.join(top, "README.md"))
    for w in missing:
        print(w)
    print(f"checked {tools} test tools of the README's run section, {len(missing)} without their install")
    fixed = [w for page in pages for w in fixed_tmp_names(top, page)]
    for w in fixed:
        print(w)
    print(f"checked the commands of {len(pages)} pages for fixed names under /tmp and folders left behind, "
          f"{len(fixed)} found")
    return 1 if broken or wrong or missing or fixed else 0


if __name__ == "__main__":
    sys.exit(main())
