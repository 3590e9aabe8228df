#!/usr/bin/env python3
"""Every link of the README and of docs/*.md that names a file of the tree
(not a web address) names one that exists, taken from the folder of the page
that links it, as a reader's viewer takes it.

usage: docs_links.py SOURCE_DIR
"""
import glob
import os
import re
import sys

# [text](target) and [text](target "title"); the target ends at the first
# space or closing parenthesis.
LINK = re.compile(r"\]\(\s*([^)\s]+)")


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
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
