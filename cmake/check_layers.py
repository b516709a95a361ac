#!/usr/bin/env python3
"""The layers of the source tree, and the check that holds them.

    check_layers.py sources ROOT    every #include and name of ROOT's sources
    check_layers.py links FILE      the link closures CMake wrote at configure
                                    time (quor_write_link_closures)
    check_layers.py symbols FILE DIR...
                                    no external name defined by two of the
                                    libraries that one program links (their
                                    lib<target>.a or .so in the DIRs, read
                                    with nm)

Prints one line per offence, "file:line: what: rule (why)" for a source,
"target (folder/) links target (folder/): rule (why)" for a link, and exits
1 when there is any; else one line saying what held, and exits 0.

The layers, from the bottom: platform/; the lower outside layer (stand-ins
for outside libraries that core/ itself includes); the shared core that
every program links; core/gateway/, the gateway's own part of core; the
upper outside layer (stand-ins built on the shared core, most of them
loaded by name); then Kerrin (smpp/) and the programs.  Within the gateway
and the relay, each sub-folder uses only those below it (gateway/README.md,
relay/README.md).  RULES below is the whole policy: a folder not named in it
is not checked.
"""

import fnmatch
import os
import re
import subprocess
import sys
from dataclasses import dataclass

PLATFORM = ("platform/",)
LOWER_OUTSIDE = ("outside/halden/", "outside/ardent/", "outside/daltry/")
SHARED_CORE = ("core/base/", "core/queue/", "core/accounts/", "core/wsp/", "core/mms/", "core/fuzz/")
CORE_GATEWAY = ("core/gateway/",)
UPPER_OUTSIDE = ("outside/corvin/", "outside/emberly/", "outside/fenwick/", "outside/ferrule/",
                 "outside/gossen/", "outside/harrow/", "outside/idris/", "outside/pellam/")
GATEWAY = ("gateway/", "core/gateway/")
RELAY = ("relay/",)
# Stands for the folder of the layer that the checked file or target is in.
OWN_FOLDER = "<own folder>"

# Kinds of rule.  USES_ONLY and NEVER_USES hold for both what a file
# includes and what a library or program links.
USES_ONLY = "uses only"
NEVER_USES = "never uses"
NEVER_NAMES = "never names"
HOLDS_NO = "holds or includes no file"


@dataclass(frozen=True)
class Rule:
    layer: str
    folders: tuple
    kind: str
    what: tuple
    why: str


RULES = (
    Rule("the shared core", SHARED_CORE, USES_ONLY, SHARED_CORE + PLATFORM + LOWER_OUTSIDE,
         "every program links it: nothing of a program, Kerrin or the upper outside layer"),
    Rule("the shared core", SHARED_CORE, NEVER_NAMES, ("gSettings",),
         "the gateway's settings record lives in core/gateway/; a shared module takes "
         "what it needs as parameters"),
    Rule("the shared core", SHARED_CORE, HOLDS_NO, ("gateway_settings*",),
         "the gateway's settings record belongs in core/gateway/"),
    Rule("the shared core", SHARED_CORE, HOLDS_NO, ("smpp_async_submit*",),
         "the record of a windowed SMPP submit is Kerrin's: it belongs in smpp/"),
    Rule("core/gateway/", CORE_GATEWAY, USES_ONLY, ("core/",) + PLATFORM + ("outside/",),
         "the gateway's part of core sits below the gateway and Kerrin"),
    Rule("the lower outside layer", LOWER_OUTSIDE, USES_ONLY, PLATFORM + LOWER_OUTSIDE,
         "core/ includes it, so it sits below all of core/"),
    Rule("the upper outside layer", UPPER_OUTSIDE, USES_ONLY,
         (OWN_FOLDER,) + PLATFORM + SHARED_CORE + LOWER_OUTSIDE,
         "built on the shared core and loaded by the programs: nothing of core/gateway/, "
         "the gateway, Kerrin, nor another upper library"),
    Rule("gateway/inbound/", ("gateway/inbound/",), NEVER_USES, ("gateway/links/",),
         "the link engine uses inbound, never the other way"),
    Rule("gateway/inbound/", ("gateway/inbound/",), NEVER_USES,
         ("gateway/wap/", "gateway/web/", "gateway/tolvas/"),
         "what comes in sits under the web server and the program: it uses core only"),
    Rule("gateway/links/", ("gateway/links/",), NEVER_USES,
         ("gateway/wap/", "gateway/web/", "gateway/tolvas/"),
         "the link engine uses inbound and core, and is used by the web server and the program"),
    Rule("gateway/wap/", ("gateway/wap/",), NEVER_USES,
         ("gateway/links/", "gateway/inbound/", "gateway/web/", "gateway/tolvas/"),
         "the push and OTA encoders are called by the web server: they use core only"),
    Rule("gateway/web/", ("gateway/web/",), NEVER_USES, ("gateway/tolvas/",),
         "the program starts the web server, never the other way"),
    Rule("relay/content/", ("relay/content/",), NEVER_USES,
         ("relay/core/", "relay/web/", "relay/connections/", "relay/mirel/"),
         "the MMS codec's relay side uses core's shared face only; the relay's core calls it"),
    Rule("relay/core/", ("relay/core/",), NEVER_USES,
         ("relay/web/", "relay/connections/", "relay/mirel/"),
         "the web front and the connections call the relay's core, never the other way"),
    Rule("relay/web/", ("relay/web/",), NEVER_USES, ("relay/connections/", "relay/mirel/"),
         "the web front and the connections each call the relay's core and content, "
         "never each other"),
    Rule("relay/connections/", ("relay/connections/",), NEVER_USES, ("relay/web/", "relay/mirel/"),
         "the web front and the connections each call the relay's core and content, "
         "never each other"),
    # Halden is allowed as the shared core allows it: the lower outside layer
    # lies beneath core/ and Kerrin reads its settings and message ids there.
    Rule("Kerrin", ("smpp/",), USES_ONLY, (OWN_FOLDER,) + SHARED_CORE + PLATFORM + LOWER_OUTSIDE,
         "a library loaded by name: core's shared face and platform/, nothing of the "
         "gateway, the relay, the configuration program or the upper outside layer"),
    Rule("the relay", RELAY, NEVER_USES, GATEWAY + ("smpp/",),
         "the relay is a program of its own: it links core's shared face and the data "
         "layer, and reaches the gateway over loopback HTTP and queue files"),
    Rule("the configuration program", ("config/",), NEVER_USES, GATEWAY + RELAY + ("smpp/",),
         "tolva is a program of its own: it reaches the services through their files, the "
         "service manager and their status blocks"),
    Rule("the gateway", ("gateway/",), NEVER_USES, RELAY,
         "the gateway reaches the relay over loopback HTTP and queue files, never by linking it"),
)

# The project's own top folders: an include that starts with none of them
# (a system or generated header) is not ours to check.
PROJECT_FOLDERS = ("bench/", "config/", "core/", "gateway/", "outside/", "platform/", "relay/",
                   "smpp/", "testing/", "tools/")
# A test, whatever its layer, may also use the test helpers.
TEST_HELPERS = ("testing/",)
SOURCE_SUFFIXES = (".h", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def FindFolder(path, folders):
    """The first of `folders` that `path` lies in, or None."""
    for folder in folders:
        if path.startswith(folder):
            return folder
    return None


def IsTestPath(path):
    return "/tests/" in "/" + path


def CheckUse(rule, user, used, isTest):
    """The offence text when `user` (a root-relative path) may not use
    `used` under `rule`, else None."""
    own = FindFolder(user, rule.folders)
    allowed = tuple(own if folder == OWN_FOLDER else folder for folder in rule.what)
    if rule.kind == USES_ONLY:
        if FindFolder(used, allowed) or (isTest and FindFolder(used, TEST_HELPERS)):
            return None
        names = ", ".join(f"its own folder {own}" if f == OWN_FOLDER else f for f in rule.what)
        return f"{rule.layer} uses only {names} ({rule.why})"
    if rule.kind == NEVER_USES and FindFolder(used, allowed):
        return f"{rule.layer} never uses {', '.join(allowed)} ({rule.why})"
    return None


def StripComments(lines):
    """The lines with // and /* */ comments blanked (strings are left: a
    name in a string literal is rare enough to be worth a look)."""
    inBlock = False
    for line in lines:
        out = []
        i = 0
        while i < len(line):
            if inBlock:
                end = line.find("*/", i)
                if end < 0:
                    i = len(line)
                else:
                    inBlock = False
                    i = end + 2
            elif line.startswith("//", i):
                break
            elif line.startswith("/*", i):
                inBlock = True
                i += 2
            else:
                out.append(line[i])
                i += 1
        yield "".join(out)


def ResolveInclude(root, fileDir, name):
    """The root-relative path of an include: beside the including file when
    it is there, else as written from the root (the include path)."""
    beside = os.path.join(fileDir, name)
    if os.path.isfile(os.path.join(root, beside)):
        return os.path.normpath(beside)
    return os.path.normpath(name)


def NameMatches(name, patterns):
    return any(fnmatch.fnmatch(name, pattern) for pattern in patterns)


def CheckSource(root, path, rules):
    offences = []
    name = os.path.basename(path)
    kept = [rule for rule in rules if rule.kind == HOLDS_NO]
    for rule in kept:
        if NameMatches(name, rule.what):
            offences.append(f"{path}:1: {rule.layer} holds no {name} ({rule.why})")
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    isTest = IsTestPath(path)
    names = [(rule, re.compile(r"\b(" + "|".join(map(re.escape, rule.what)) + r")\b"))
             for rule in rules if rule.kind == NEVER_NAMES]
    for number, code in enumerate(StripComments(lines), 1):
        match = INCLUDE.match(code)
        if match:
            used = ResolveInclude(root, os.path.dirname(path), match.group(1))
            if FindFolder(used, PROJECT_FOLDERS):
                # One line for one include, naming the first rule it breaks.
                texts = [CheckUse(rule, path, used, isTest) for rule in rules]
                texts += [f"{rule.layer} includes no {' '.join(rule.what)} ({rule.why})"
                          for rule in kept
                          if NameMatches(os.path.basename(used), rule.what)]
                texts = [text for text in texts if text]
                if texts:
                    offences.append(f"{path}:{number}: includes {used}: {texts[0]}")
            continue
        for rule, pattern in names:
            found = pattern.search(code)
            if found:
                offences.append(f"{path}:{number}: names {found.group(1)}: {rule.layer} "
                                f"never names it ({rule.why})")
    return offences


def RulesFor(path):
    return [rule for rule in RULES if FindFolder(path, rule.folders)]


def CheckSources(root):
    offences = []
    count = 0
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and not d.startswith("build"))
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.relpath(os.path.join(top, name), root)
            rules = RulesFor(path)
            if rules:
                count += 1
                offences += CheckSource(root, path, rules)
    return offences, f"{count} sources of the checked layers include and name only what they may"


def CheckLinks(closureFile):
    """Each line of the file: target, its folder, a target it links (directly
    or through others), that one's folder; tab-separated, folders relative
    to the source root with a trailing slash."""
    offences = []
    count = 0
    with open(closureFile, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 4:
                continue
            target, folder, linked, linkedFolder = fields
            rules = RulesFor(folder)
            count += 1 if rules else 0
            for rule in rules:
                text = CheckUse(rule, folder, linkedFolder, False)
                if text:
                    offences.append(f"{target} ({folder}) links {linked} ({linkedFolder}): {text}")
    return offences, f"{count} links of the checked layers stay within their bounds"


# nm's letters for a strong definition: code, data, read-only data, zeroed
# data, small data.  Weak and unique names (inline functions, templates,
# their guards) are folded by the linker and may be defined by many.
STRONG_DEFINITIONS = set("TDRBGS")


# Names the design gives to two libraries, each with a contract of its own,
# and why they may both stand: name, the two libraries, why.
SHARED_NAMES = (
    ("SendData", {"quor_core_base", "quor_smpp"},
     "the core's returns 1 or 0 and logs; Kerrin's returns the bytes sent or -1, never sends a "
     "TLS connection in clear and bounds a send to a stalled peer; as overloads they never meet"),
)


def NameMayBeShared(name, first, second):
    return any(name == shared and {first, second} == libs for shared, libs, _ in SHARED_NAMES)


def FunctionName(demangled):
    """A demangled name without its parameters ("GetHeaderBlockLength" of
    "GetHeaderBlockLength(char*)"), so that two overloads of one name in two
    libraries count as the same name; None for an operator, whose overloads
    for different types are meant to be many."""
    depth = 0
    for i, c in enumerate(demangled):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "(" and depth == 0:
            demangled = demangled[:i]
            break
    name = demangled.replace("[abi:cxx11]", "").strip()
    if re.search(r"\boperator\b", name):
        return None
    return name


def DefinedNames(library):
    """The external names a static or shared library defines strongly,
    without their parameters (a shared object's from its dynamic symbol
    table)."""
    dynamic = ["-D"] if library.endswith(".so") else []
    result = subprocess.run(["nm", *dynamic, "-C", "--defined-only", "--extern-only", library],
                            capture_output=True, text=True, check=True)
    names = set()
    for line in result.stdout.splitlines():
        # "value type name"; a member's heading is "member.o:".
        fields = line.split(" ", 2)
        if len(fields) == 3 and fields[1] in STRONG_DEFINITIONS:
            name = FunctionName(fields[2])
            if name:
                names.add(name)
    return names


def ReadClosures(closureFile):
    """Each program or library of the file, with the targets it links."""
    closures = {}
    with open(closureFile, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) == 4:
                closures.setdefault(fields[0], []).append(fields[2])
    return closures


def CheckSymbols(closureFile, libDirs):
    """A program is a target of the closures that no other target links (an
    executable, or a library loaded by name); the libraries it links must
    not define one name twice: the linker, or the loader, takes whichever it
    reaches first and says nothing."""
    closures = ReadClosures(closureFile)
    linked = {lib for libs in closures.values() for lib in libs}
    archives = {}
    for target in sorted(linked):
        for libDir in libDirs:
            for suffix in (".a", ".so"):
                path = os.path.join(libDir, f"lib{target}{suffix}")
                if target not in archives and os.path.isfile(path):
                    archives[target] = path
    if not archives:
        return [f"{' '.join(libDirs)} holds no library of ours: build the tree first"], ""
    names = {target: DefinedNames(path) for target, path in sorted(archives.items())}
    offences = {}
    programs = sorted(target for target in closures if target not in linked)
    for program in programs:
        libs = sorted(lib for lib in closures[program] if lib in archives)
        owner = {}
        for lib in libs:
            for name in names[lib]:
                if name not in owner:
                    owner[name] = lib
                elif not NameMayBeShared(name, owner[name], lib):
                    offences.setdefault((name, owner[name], lib), program)
    lines = [f"{name} is defined in both {first} and {second} (both linked into "
             f"{program}): one definition, in the layer both reach"
             for (name, first, second), program in sorted(offences.items())]
    return lines, f"{len(programs)} programs link no name defined in two of their libraries"


def main(argv):
    if len(argv) == 3 and argv[1] == "sources":
        offences, summary = CheckSources(argv[2])
    elif len(argv) == 3 and argv[1] == "links":
        if not os.path.isfile(argv[2]):
            print(f"{argv[2]} is missing: configure the build again")
            return 1
        offences, summary = CheckLinks(argv[2])
    elif len(argv) >= 4 and argv[1] == "symbols":
        if not os.path.isfile(argv[2]):
            print(f"{argv[2]} is missing: configure the build again")
            return 1
        offences, summary = CheckSymbols(argv[2], argv[3:])
    else:
        print("usage: check_layers.py sources ROOT | links FILE | symbols FILE DIR...",
              file=sys.stderr)
        return 2
    for offence in offences:
        print(offence)
    if offences:
        print(f"{len(offences)} offences against the layers")
        return 1
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
