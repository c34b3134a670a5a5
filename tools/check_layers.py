#!/usr/bin/env python3
"""Fails when the folders under src/ break their order.

Each folder under src/ is one library, and so is each folder below them with a CMakeLists.txt of
its own (logon/protocol: orra_logon_protocol); a file belongs to the nearest of them. Dependencies
point downwards only; a header-only include would slip past the linker, so the includes
themselves are checked:
- no folder includes a folder above it (or a sibling on its layer);
- only platform/ includes its per-OS implementations and fakes (platform/linux, platform/fake):
  everyone else goes through the facility headers;
- the PAM module, loaded into sshd, sudo and login, includes the sign-in client and what it
  stands on only (and so, links no more: an unused link is refused below);
- each folder's CMakeLists.txt links what its files include (through its dependencies'
  dependencies too), and links nothing its files leave unused;
- process-wide objects are built and connected in agent/ only: no other folder defines or
  calls a Default*() or Shared*() accessor, a Bind*() setter, a Reset*ForTest() reset, or one
  of the accessors the wiring replaced (agentFlags(), core::GetDeviceStatus(), ...).
Usage: check_layers.py [SRC_DIR]   (default: src/ beside this script's parent)
"""

import os
import re
import sys

# Lowest first; folders on one line are siblings and may not include each other.
LAYERS = [
    ["base", "nss"],
    ["crypto"],
    ["platform"],
    ["log"],
    ["core"],
    ["logon/protocol"],
    ["logon/client"],
    ["device", "vault", "cloud", "accounts"],
    ["cloud_signin", "activity", "update"],
    ["directory"],
    ["logon"],
    ["agent", "pam"],
]
LEVEL = {folder: level for level, line in enumerate(LAYERS) for folder in line}

# platform's own implementation folders, which no other folder includes.
PLATFORM_INTERNALS = ("platform/linux/", "platform/fake/")
# Folders whose code is loaded into other programs, with all they may include besides
# themselves (their tests aside).
CONFINED = {"pam": {"logon/client", "logon/protocol", "log", "platform", "crypto", "base"}}
# The shapes of a process-wide object reached from below the composition root: an accessor
# without arguments, a setter, a test reset. A statement's parameter binding (BindOne) is no
# setter.
WIRING_ACCESSOR = re.compile(
    r"\b(?:(Default[A-Z]\w*|Shared[A-Z]\w*)\s*\(\s*\)|(Bind(?!One\b)[A-Z]\w*|Reset\w*ForTest)\s*\()")
# The accessors of process-wide objects that now live in the wiring, by their old names: free
# calls (not a member's, not another class's) without arguments, and the free device-status
# functions, whose names the handler links' members still carry.
PROCESS_ACCESSOR = re.compile(
    r"(?<![\w.>:])(?:(?:core|accounts|vault|device)::)?"
    r"(agentFlags|SyncCritical|LocalAccounts|LocalAccountApi|masterKey|CurrentDeviceSignature)"
    r"\s*\(\s*\)|\bcore::(GetDeviceStatus|SetDeviceStatus|ReloadDeviceStatus)\s*\(")
# The composition root, the one folder that may build and hand out process-wide objects.
COMPOSITION_ROOT = "agent"

INCLUDE = re.compile(r'^\s*#\s*include\s+"(([^"/]+)/[^"]*)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
# A project library in a CMake list: orra_NAME or its test helpers orra_NAME_testing.
LIBRARY = re.compile(r"^orra_([a-z0-9_]+?)(?:_testing)?$")
# orra_module(...) and target_link_libraries(...) calls, possibly over several lines.
CMAKE_CALL = re.compile(r"\b(orra_module|target_link_libraries)\s*\(([^)]*)\)", re.S)


def library_of(folder):
    """The library name of a folder: logon/protocol is orra_logon_protocol."""
    return "orra_" + folder.replace("/", "_")


def find_folders(src):
    """The folders that are libraries, as paths under `src`: every top folder, and every folder
    below one that has a CMakeLists.txt."""
    folders = set()
    for top in os.listdir(src):
        if not os.path.isdir(os.path.join(src, top)):
            continue
        folders.add(top)
        for root, _, files in os.walk(os.path.join(src, top)):
            if "CMakeLists.txt" in files:
                folders.add(os.path.relpath(root, src).replace(os.sep, "/"))
    return folders


def folder_of(path, folders):
    """The nearest library folder holding `path` (relative to src/), or None when it is not
    ours."""
    parts = path.split("/")[:-1]
    while parts:
        if "/".join(parts) in folders:
            return "/".join(parts)
        parts.pop()
    return None


def is_test_file(rel):
    """True for a unit test or a test helper (`rel` is relative to the folder)."""
    return rel.endswith("_test.cpp") or rel.startswith("testing/") or "/testing/" in rel


def read_includes(path, folders):
    """Yields (line number, included path, its library folder) for each quoted include of `path`
    that names one of `folders`."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m and folder_of(m.group(1), folders):
                yield number, m.group(1), folder_of(m.group(1), folders)


def check_file(path, rel, folder, folders):
    """Yields one problem text per include of `path` (src/`rel`, in `folder`) that breaks the
    order."""
    for number, header, target in read_includes(path, folders):
        if folder.split("/")[0] != "platform" and header.startswith(PLATFORM_INTERNALS):
            yield (f"{path}:{number}: {folder} includes {header}, which only platform/ may "
                   "include; use the facility's header")
        if target == folder:
            continue
        if folder in CONFINED and target not in CONFINED[folder] and not is_test_file(rel):
            yield (f"{path}:{number}: {folder} includes {target}; code loaded into other "
                   f"programs takes only {', '.join(sorted(CONFINED[folder]))}")
        if target not in LEVEL:
            yield f"{path}:{number}: includes {target}/, which has no place in the layer order"
        elif LEVEL[target] == LEVEL[folder]:
            yield f"{path}:{number}: {folder} includes its sibling {target}"
        elif LEVEL[target] > LEVEL[folder]:
            yield f"{path}:{number}: {folder} includes {target}, a layer above it"


def check_wiring(path, folder):
    """Yields one problem text per use in `path` (in `folder`) of a process-wide accessor outside
    the composition root."""
    if folder == COMPOSITION_ROOT:
        return
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            code = line.split("//")[0]
            for groups in WIRING_ACCESSOR.findall(code) + PROCESS_ACCESSOR.findall(code):
                name = groups[0] or groups[1]
                yield (f"{path}:{number}: {folder} uses {name}(); process-wide objects are "
                       f"built in {COMPOSITION_ROOT}/ and passed in through constructors")


def read_links(cmake_path, folder, folders):
    """The project folders src/`folder`/CMakeLists.txt links: (for its library and programs,
    for its tests only)."""
    by_library = {library_of(f): f for f in folders}

    def linked(word):
        m = LIBRARY.match(word)
        return m and by_library.get("orra_" + m.group(1))

    with open(cmake_path, encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    library, tests = set(), set()
    for call, args in CMAKE_CALL.findall(text):
        words = args.split()
        if not words:
            continue
        if call == "orra_module":
            into = library
            for word in words[1:]:
                if word in ("DEPS", "TEST_DEPS", "EXCLUDE"):
                    into = tests if word == "TEST_DEPS" else library
                    continue
                if linked(word):
                    into.add(linked(word))
        else:
            into = tests if words[0] == library_of(folder) + "_test" else library
            for word in words[1:]:
                if linked(word):
                    into.add(linked(word))
    library.discard(folder)
    tests.discard(folder)
    return library, tests


def check_links(src, folders, included):
    """Compares each folder's CMake links with what its files include. `included` maps a folder
    to (folders its library files include, folders its test files include)."""
    links = {}
    for folder in folders:
        cmake = os.path.join(src, folder, "CMakeLists.txt")
        if os.path.isfile(cmake):
            links[folder] = read_links(cmake, folder, folders)

    def reach(folder, seen):
        """Every folder `folder`'s library brings, through its links' links too."""
        for dep in links.get(folder, (set(), set()))[0]:
            if dep not in seen:
                seen.add(dep)
                reach(dep, seen)
        return seen

    problems = []
    for folder in sorted(links):
        library, tests = links[folder]
        cmake = os.path.join(src, folder, "CMakeLists.txt")
        uses, test_uses = included.get(folder, (set(), set()))
        brought = reach(folder, set())
        test_brought = set(brought)
        for dep in tests:
            test_brought.add(dep)
            reach(dep, test_brought)
        missing = uses - brought - {folder}
        for target in sorted(missing):
            problems.append(
                f"{cmake}: {folder} includes {target} but does not link {library_of(target)}")
        for target in sorted(test_uses - test_brought - missing - {folder}):
            problems.append(f"{cmake}: the tests of {folder} include {target} but do not link "
                            f"{library_of(target)}")
        for dep in sorted(library - uses):
            problems.append(f"{cmake}: {folder} links {library_of(dep)} but includes nothing of it")
        for dep in sorted(tests - test_uses - library):
            problems.append(f"{cmake}: the tests of {folder} link {library_of(dep)} but include "
                            "nothing of it")
    return problems


def check_tree(src):
    """Returns the problem texts for every source file and CMake list under `src`."""
    folders = find_folders(src)
    problems = []
    included = {}
    for folder in sorted(folders):
        if folder not in LEVEL:
            problems.append(f"{os.path.join(src, folder)}: folder has no place in the layer order")
            continue
        uses, test_uses = set(), set()
        top = os.path.join(src, folder)
        for root, dirs, files in os.walk(top):
            # A folder below with a library of its own is checked as that library.
            dirs[:] = sorted(d for d in dirs
                             if os.path.relpath(os.path.join(root, d), src).replace(os.sep, "/")
                             not in folders)
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(root, name)
                rel = os.path.relpath(path, top).replace(os.sep, "/")
                problems.extend(check_file(path, f"{folder}/{rel}", folder, folders))
                problems.extend(check_wiring(path, folder))
                targets = {t for _, _, t in read_includes(path, folders)}
                (test_uses if is_test_file(rel) else uses).update(targets)
        included[folder] = (uses, test_uses)
    problems.extend(check_links(src, sorted(folders & set(LEVEL)), included))
    return problems


def main(argv):
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    problems = check_tree(os.path.normpath(src))
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} problem(s) with the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
