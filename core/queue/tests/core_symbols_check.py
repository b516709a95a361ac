#!/usr/bin/env python3
"""Fails when a program of the shared core holds a symbol of the gateway.

  core_symbols_check.py NM PROGRAM WORDS -- GATEWAY_LIBRARY ... -- CORE_LIBRARY ...

The gateway's symbols are the global ones the gateway's own libraries
define (text, data, read-only data, bss) and no shared core library also
defines, plus every symbol whose name holds one of WORDS (separated by
commas: the gateway's settings record and its loader), which must never
appear, even as an undefined reference.  PROGRAM's symbols are every name
`nm -C` lists for it, defined or not.  Each hit is printed; the exit status
is 1 when there is one, 2 when nm fails.
"""
import re
import subprocess
import sys

STRONG_TYPES = set("TDBR")


def run_nm(path, defined_only):
    args = [NM, "-C"] + (["--defined-only"] if defined_only else []) + [path]
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        sys.exit(2)
    return done.stdout.splitlines()


NM_LINE = re.compile(r"^[0-9a-fA-F]*\s+([A-Za-z])\s(.+)$")


def symbol_of(line):
    """(type letter, name) of one nm line; None for archive member headers."""
    match = NM_LINE.match(line)
    return (match.group(1), match.group(2)) if match else None


def defined_globals(path):
    names = set()
    for line in run_nm(path, True):
        symbol = symbol_of(line)
        if symbol is not None and symbol[0] in STRONG_TYPES:
            names.add(symbol[1])
    return names


def main(argv):
    global NM
    NM, program = argv[1], argv[2]
    forbidden = [word for word in argv[3].split(",") if word]
    rest = argv[4:]
    if rest[:1] != ["--"] or "--" not in rest[1:]:
        sys.stderr.write(__doc__)
        return 2
    split = rest.index("--", 1)
    gateway_libraries, core_libraries = rest[1:split], rest[split + 1:]

    gateway = set()
    for library in gateway_libraries:
        gateway |= defined_globals(library)
    for library in core_libraries:
        gateway -= defined_globals(library)

    hits = []
    for line in run_nm(program, False):
        symbol = symbol_of(line)
        if symbol is None:
            continue
        name = symbol[1]
        if name in gateway or any(word in name for word in forbidden):
            hits.append(line.strip())
    for hit in hits:
        print("gateway symbol in %s: %s" % (program, hit))
    if not gateway_libraries or not gateway:
        print("no gateway symbols to compare against")
        return 1
    return 1 if hits else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
