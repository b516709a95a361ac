#!/usr/bin/env python3
"""The README's "What it does not do yet" against the stand-ins the code names.

A task whose work is not built yet says so through NoteStandIn or
RunStandInThread, or one of the relay's answering stand-ins
(AnswerKeepingConnection, AnswerClosing), each under the name of the
function it stands in for (none does today).  The top README lists what the system does not
do yet; every such name must stand there in backticks, and every backticked
function name there must still be a stand-in, so the list cannot go stale in
either direction.

    check_stand_ins.py ROOT        exit 0 when the two agree, 1 otherwise
"""
import pathlib
import re
import sys

CALL = re.compile(r"\b(NoteStandIn|RunStandInThread|AnswerKeepingConnection|AnswerClosing)\(")
LITERAL = re.compile(r'"([A-Za-z][A-Za-z0-9]*)"')
# A function name as the code spells them: CamelCase, verb first, with at
# least one lower-case letter followed by an upper-case one.
FUNCTION_NAME = re.compile(r"^[A-Z][a-z0-9]+[A-Z][A-Za-z0-9]*$")
SECTION = "## What it does not do yet"


def code_stand_ins(root):
    names = set()
    for path in root.rglob("*.cpp"):
        parts = path.relative_to(root).parts
        if "tests" in parts or parts[0].startswith("build") or parts[0] in ("tools", "var"):
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in CALL.finditer(text):
            end = text.find(";", match.end())
            call = text[match.end(): end if end >= 0 else len(text)]
            names.update(LITERAL.findall(call))
    return names


def readme_names(readme):
    text = readme.read_text(encoding="utf-8")
    start = text.find(SECTION)
    if start < 0:
        return None
    rest = text[start + len(SECTION):]
    end = rest.find("\n## ")
    section = rest if end < 0 else rest[:end]
    return {name for name in re.findall(r"`([^`]+)`", section) if FUNCTION_NAME.match(name)}


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1])
    listed = readme_names(root / "README.md")
    if listed is None:
        print(f'README.md has no "{SECTION[3:]}" section')
        return 1
    named = code_stand_ins(root)
    missing = sorted(named - listed)
    stale = sorted(listed - named)
    for name in missing:
        print(f"README.md does not list the stand-in {name}")
    for name in stale:
        print(f"README.md lists {name} as not built, but the code has no stand-in of that name")
    return 1 if missing or stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
