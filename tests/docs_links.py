#!/usr/bin/env python3
"""Every link of the README and of docs/*.md that names a file of the tree
(not a web address) names one that exists, taken from the folder of the page
that links it, as a reader's viewer takes it. And the README's commands that
read the program's log for its publication (`grep [-q] PATTERN "$t/mv.log"`)
pick the line that says a source was published, never those that say
avahi-daemon is missing or that a source is not yet published (which also
have the word "published"). And the README's run section says how to get
each test tool it uses, which `scripts/run` does not install. And the
README's commands write under no fixed name in /tmp, where another user's
file or link may stand first: they keep what they make in a folder that
`mktemp -d` made, and remove it at the end (`rm -rf "$t"`); so do those of
docs/*.md. And no command of the pages expands a variable that holds a
path outside double quotes, where a TMPDIR with a space would split it
(`rm -rf $t` would remove /tmp/x of TMPDIR="/tmp/x y").

usage: docs_links.py SOURCE_DIR
"""
import glob
import itertools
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
    ("Bonjour: cannot reach avahi-daemon (Daemon not running); the sources are published when avahi-daemon runs",
     False),
    ('Bonjour: "Display 1" listens on UDP port 1977, not yet published', False),
]
# The greps of the README's log, with the pattern in any quoting.
LOG_GREP = re.compile(r"grep (?:-q )?((?:'[^']*'|\"(?:[^\"\\]|\\.)*\"|\S)+) \"?\$t\"?/mv\.log")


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


def shell_words(command):
    """A command line as the shell reads it before it expands anything:
    the words of the command's own level (< and > end a word; ; & | ( and )
    are words of their own, which end a command), and the parameter expansions ($NAME,
    ${NAME...}) at any level, each as (name, quoted, path): quoted where the
    shell expands it inside double quotes of its own command substitution
    (where the value is one word, spaces and all), path where a / follows."""
    words, expansions, word, stack, i = [], [], "", [], 0
    while i < len(command):
        c, nested = command[i], stack and stack[-1] == '"'
        if c == "\\":
            word, i = word + command[i:i + 2], i + 2
            continue
        if c == "'" and not nested:
            end = command.find("'", i + 1)
            end = len(command) if end < 0 else end
            word, i = word + command[i:end + 1], end + 1
            continue
        m = re.match(r"\$(?:\{(\w+)[^}]*\}|([A-Za-z_]\w*))", command[i:])
        if m:
            expansions.append((m.group(1) or m.group(2), nested, command[i + m.end():i + m.end() + 1] == "/"))
            word, i = word + m.group(0), i + m.end()
            continue
        if command.startswith("$(", i):
            stack.append("$(")
            word, i = word + "$(", i + 2
            continue
        if c == '"':
            if nested:
                stack.pop()
            else:
                stack.append('"')
        elif not nested and c == "(":
            stack.append("(")
        elif not nested and c == ")" and stack:
            stack.pop()
        elif not stack and (c.isspace() or c in ";&|()<>"):
            words += [w for w in (word, c in ";&|()" and c) if w]
            word, i = "", i + 1
            continue
        word, i = word + c, i + 1
    if word:
        words.append(word)
    return words, expansions


OPERATORS = set(";&|()")


def removed_folders(words):
    """The variables whose folder an `rm -r` among the words removes: only
    a word that is the variable alone in double quotes ("$t"), which the
    shell passes as one path, is taken."""
    removed = set()
    for n, w in enumerate(words):
        if w != "rm":
            continue
        args = list(itertools.takewhile(lambda a: a not in OPERATORS, words[n + 1:]))
        options = [a for a in args if a.startswith("-") and a != "--"]
        if not any("r" in o.lower() for o in options):
            continue
        for a in args:
            m = re.fullmatch(r'"\$(?:\{(\w+)\}|(\w+))"', a)
            if m:
                removed.add(m.group(1) or m.group(2))
    return removed


# Command lines and what the checks must read in them: the path variables
# left unquoted (where a TMPDIR with a space splits the path, and `rm -rf`
# would remove another folder), and the folders removed.
SHELL_CASES = [
    ("rm -rf $t", {"t"}, set()),
    ("rm -r $out", {"out"}, set()),
    ('rm -rf "$t"', set(), {"t"}),
    ('kill $(jobs -p); wait; rm -rf "${t}"', set(), {"t"}),
    ('rm -rf "$t"/x', set(), set()),
    ('rm x; ls -r "$t"', set(), set()),
    ('rm -rf $t"/x"', {"t"}, set()),
    ('rm -rf "$t"$t', {"t"}, set()),
    ("Xvfb -displayfd 3 3>$t/display &", {"t"}, set()),
    ('Xvfb -displayfd 3 3>"$t/display" &', set(), set()),
    ("until [ -s $t/display ]; do sleep 0.1; done", {"t"}, set()),
    ("d=:$(cat $t/display)", {"t"}, set()),
    ('d=:"$(cat $t/display)"', {"t"}, set()),
    ('d=:$(cat "$t"/display)', set(), set()),
    ("echo '$t' \\$t", set(), set()),
    ("echo \"'$t'\"", set(), set()),
    ("mix_render --out $t/render 2>/dev/null", {"t"}, set()),
]


def shell_cases():
    """The failures of the command reader on SHELL_CASES."""
    failures = []
    for command, unquoted, removed in SHELL_CASES:
        words, expansions = shell_words(command)
        got = ({name for name, quoted, _ in expansions if not quoted}, removed_folders(words))
        if got != (unquoted, removed):
            failures.append(f"docs_links.py reads {command!r} as unquoted {sorted(got[0])}, removing "
                            f"{sorted(got[1])}; should be unquoted {sorted(unquoted)}, removing {sorted(removed)}")
    return failures


def page_commands(page):
    """The commands of a page's code blocks (indented lines after a blank
    line), each as (line number, text) with its continued lines joined: in
    a block with prompts, the "$ " lines (an output or a here-document body
    is not a command), in a block without, every line."""
    with open(page, encoding="utf-8") as f:
        lines = f.read().splitlines()
    blocks, n = [], 0
    while n < len(lines):
        if lines[n].startswith("    ") and (n == 0 or not lines[n - 1].strip()):
            start = n
            while n < len(lines) and (lines[n].startswith("    ") or not lines[n].strip()):
                n += 1
            blocks.append([(k + 1, lines[k][4:]) for k in range(start, n) if lines[k].strip()])
        else:
            n += 1
    commands = []
    for block in blocks:
        prompts = any(text.startswith("$ ") for _, text in block)
        continued = False
        for k, text in block:
            if continued:
                commands[-1] = (commands[-1][0], commands[-1][1][:-1].rstrip() + " " + text.strip())
            elif not prompts or text.startswith("$ "):
                commands.append((k, text[2:] if prompts else text))
            else:
                continue
            continued = text.endswith("\\")
    return commands


def page_command_failures(top, page):
    """The page's commands that name a fixed path under /tmp, expand a
    variable holding a path outside double quotes (a path variable: one
    that `mktemp` sets, PWD, HOME or TMPDIR, or one that a / follows), or
    make a folder with `mktemp -d` that no later command removes."""
    name = os.path.relpath(page, top)
    commands = [(n, text) + shell_words(text) for n, text in page_commands(page)]
    paths = {"PWD", "HOME", "TMPDIR", "OLDPWD"}
    for _, text, _, expansions in commands:
        paths.update(re.findall(r"(\w+)=\$\(mktemp\b", text))
        paths.update(var for var, _, path in expansions if path)
    failures, made = [], {}
    for n, text, words, expansions in commands:
        if "/tmp/" in text:
            failures.append(f"{name}:{n}: a fixed name under /tmp: {text.strip()}")
        unquoted = sorted({var for var, quoted, _ in expansions if var in paths and not quoted})
        failures += [f"{name}:{n}: ${var} outside double quotes (a TMPDIR with a space splits it): {text.strip()}"
                     for var in unquoted]
        for var in re.findall(r"(\w+)=\$\(mktemp -d", text):
            made[var] = n
        for var in removed_folders(words):
            made.pop(var, None)
    failures += [f'{name}:{n}: the folder ${var} that mktemp made is not removed (rm -rf "${var}")'
                 for var, n in sorted(made.items(), key=lambda item: item[1])]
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
    fixed = shell_cases() + [w for page in pages for w in page_command_failures(top, page)]
    for w in fixed:
        print(w)
    print(f"checked the commands of {len(pages)} pages for fixed names under /tmp, path variables outside "
          f"double quotes and folders left behind, {len(fixed)} found")
    return 1 if broken or wrong or missing or fixed else 0


if __name__ == "__main__":
    sys.exit(main())
