#!/usr/bin/env python3
"""Checks that every C and C++ source of the tree reads as .clang-format
lays it out.  Prints the files that differ and how to mend them.

  check_format.py CLANG_FORMAT SOURCE_DIR
"""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# The folders that hold our own sources; build trees and npm's packages are
# not ours.
FOLDERS = ("bench", "config", "core", "gateway", "outside", "platform", "relay", "smpp",
           "testing")
SUFFIXES = (".c", ".cc", ".cpp", ".h")
SKIPPED = ("node_modules", "build")


def sources(root):
    for folder in FOLDERS:
        for here, dirs, files in os.walk(os.path.join(root, folder)):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED and not d.startswith("build-"))
            for name in sorted(files):
                if name.endswith(SUFFIXES):
                    yield os.path.join(here, name)


def differing(tool, paths):
    """The files of `paths` that clang-format would change: its dry run
    names each as "PATH:LINE:COL: warning: code should be clang-formatted"."""
    run = subprocess.run([tool, "--style=file", "--dry-run"] + paths, capture_output=True,
                         text=True)
    if run.returncode != 0:
        raise SystemExit("%s failed: %s" % (tool, run.stderr.strip()[:500]))
    named = set()
    for line in run.stderr.splitlines():
        if "code should be clang-formatted" in line:
            named.add(line.split(":", 1)[0])
    return [p for p in paths if p in named]


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    tool, root = sys.argv[1], os.path.abspath(sys.argv[2])
    files = list(sources(root))
    if not files:
        print("no sources under " + root, file=sys.stderr)
        return 2
    chunks = [files[i:i + 100] for i in range(0, len(files), 100)]
    with ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        found = pool.map(lambda chunk: differing(tool, chunk), chunks)
    bad = [os.path.relpath(p, root) for chunk in found for p in chunk]
    for path in bad:
        print("not formatted: " + path)
    if bad:
        print("%d of %d files differ from .clang-format; mend with: %s -i FILE..." %
              (len(bad), len(files), tool))
        return 1
    print("%d files formatted as .clang-format says" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
