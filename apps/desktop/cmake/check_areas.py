#!/usr/bin/env python3
"""Each area of apps/desktop includes only areas below it.

The order is the numbered list under "## Areas" in apps/desktop/README.md,
bottom first. Every folder of src/ and include/desktop/ must be listed there,
and every `#include "desktop/<area>/..."` (or a private `"<area>/..."`) must
name the file's own area or one listed before it. Prints each include that
points up as file:line and exits 1.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1])


def read_order(readme):
    order, inside = [], False
    for line in readme.read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            inside = line.strip() == "## Areas"
            continue
        m = re.match(r"\s*\d+\.\s+`([a-z_]+)`", line) if inside else None
        if m:
            order.append(m.group(1))
    return order


order = read_order(root / "README.md")
if not order:
    sys.exit(f"{root / 'README.md'}: no numbered list of areas under '## Areas'")
rank = {area: i for i, area in enumerate(order)}
include_line = re.compile(r'\s*#\s*include\s+"(?:desktop/)?([a-z_]+)/')

faults = []
for base in (root / "src", root / "include" / "desktop"):
    for path in sorted(base.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h") or not path.is_file():
            continue
        parts = path.relative_to(base).parts
        if len(parts) < 2:
            continue
        area = parts[0]
        shown = path.relative_to(root.parents[1] if len(root.parents) > 1 else root)
        if area not in rank:
            faults.append(f"{shown}:1: area '{area}' is not in the list of areas in README.md")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = include_line.match(line)
            if not m or m.group(1) not in rank:
                continue
            target = m.group(1)
            if rank[target] > rank[area]:
                faults.append(f"{shown}:{number}: {area} includes {target}, which is above it: {line.strip()}")

for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
