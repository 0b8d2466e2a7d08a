#!/usr/bin/env python3
"""Where a linked program's bytes come from: sums the input sections of a GNU ld map
(-Wl,-Map=FILE) by archive and by object. Usage: size_map.py MAP [OBJECTS]"""
import collections
import re
import sys

by_archive = collections.Counter()
by_object = collections.Counter()
section = None
in_map = False
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    line = line.rstrip("\n")
    if line.startswith("Linker script and memory map"):
        in_map = True
        continue
    if not in_map:
        continue
    # An input section's name stands alone on its line when it is long.
    m = re.match(r"^ (\.\S+)\s*$", line)
    if m:
        section = m.group(1)
        continue
    m = re.match(r"^ (\.\S+)?\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S+)\s*$", line)
    if not m:
        continue
    name = m.group(1) or section or ""
    size = int(m.group(2), 16)
    if size == 0 or name.startswith(".debug"):
        continue
    obj = m.group(3)
    by_object[obj.split("/")[-1]] += size
    by_archive[obj.split("(")[0].split("/")[-1]] += size

print(f"{sum(by_object.values()):9d} in all")
print("by archive:")
for name, size in by_archive.most_common(15):
    print(f"{size:9d} {name}")
print("by object:")
for name, size in by_object.most_common(int(sys.argv[2]) if len(sys.argv) > 2 else 15):
    print(f"{size:9d} {name}")
