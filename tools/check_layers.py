#!/usr/bin/env python3
"""Fails when a folder under src/ includes a folder above it (or a sibling on its layer).

Each folder under src/ is one library and dependencies point downwards only; a header-only
include would slip past the linker, so the includes themselves are checked.
Usage: check_layers.py [SRC_DIR]   (default: src/ beside this script's parent)
"""

import os
import re
import sys

# Lowest first; folders on one line are siblings and may not include each other.
LAYERS = [
    ["base", "nss"],
    ["platform"],
    ["crypto"],
    ["log"],
    ["core"],
    ["device", "vault", "cloud", "accounts"],
    ["login", "activity", "update"],
    ["directory"],
    ["logon"],
    ["agent", "pam"],
]
LEVEL = {folder: level for level, line in enumerate(LAYERS) for folder in line}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")


def check_file(path, folder, folders):
    """Yields one problem text per include of `path` (in src/`folder`) that breaks the order."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if target == folder or target not in folders:
                continue  # own folder, or not one of ours (a system or third-party header)
            if target not in LEVEL:
                yield f"{path}:{number}: includes {target}/, which has no place in the layer order"
            elif LEVEL[target] == LEVEL[folder]:
                yield f"{path}:{number}: {folder} includes its sibling {target}"
            elif LEVEL[target] > LEVEL[folder]:
                yield f"{path}:{number}: {folder} includes {target}, a layer above it"


def check_tree(src):
    """Returns the problem texts for every source file under `src`."""
    folders = {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))}
    problems = []
    for folder in sorted(folders):
        if folder not in LEVEL:
            problems.append(f"{os.path.join(src, folder)}: folder has no place in the layer order")
            continue
        for root, dirs, files in os.walk(os.path.join(src, folder)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    problems.extend(check_file(os.path.join(root, name), folder, folders))
    return problems


def main(argv):
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    problems = check_tree(os.path.normpath(src))
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} include(s) against the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
