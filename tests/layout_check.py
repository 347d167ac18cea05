#!/usr/bin/env python3
"""Holds the tree to the developer map in docs/ARCHITECTURE.md.

Every source folder must be a row of the map's layout table, every row must name a folder that
exists, and every `#include "x/..."` of a file must name a folder its row allows. Prints each
fault and exits 1; exits 0 when the tree and the map agree.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
doc = (root / "docs" / "ARCHITECTURE.md").read_text(encoding="utf-8")
table = re.search(r"<!-- layout: folder \| may include -->(.*?)<!-- /layout -->", doc, re.S)
if not table:
    sys.exit("docs/ARCHITECTURE.md: no layout table")

rows = {}
for line in table.group(1).splitlines():
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    if len(cells) != 3 or not cells[0].startswith("`"):
        continue
    folder = cells[0].strip("`")
    allowed = re.findall(r"`([a-z_]+)`", cells[2])
    rows[folder] = None if cells[2].startswith("everything") else set(allowed)

faults = []
source_dirs = set()
for top in ("src", "helper"):
    for path in (root / top).rglob("*"):
        if path.suffix in (".cpp", ".h", ".c"):
            source_dirs.add(path.parent.relative_to(root).as_posix())
for folder in sorted(source_dirs - rows.keys()):
    faults.append(f"{folder}: a source folder the map does not name")
for folder in sorted(rows.keys() - source_dirs):
    faults.append(f"{folder}: named in the map, but no source file lives there")

include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')
for folder, allowed in rows.items():
    if allowed is None:
        continue
    for path in sorted((root / folder).glob("*")):
        if path.suffix not in (".cpp", ".h", ".c"):
            continue
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = include.match(line)
            if m and m.group(1) not in allowed:
                faults.append(f"{path.relative_to(root)}:{n}: includes {m.group(1)}/, "
                              f"which {folder} may not")

for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
