#!/usr/bin/env python3
"""Prints the version resource's strings of a PE file, one "Name=value" a line."""
import sys

import pefile

pe = pefile.PE(sys.argv[1], fast_load=True)
pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
for info in getattr(pe, "FileInfo", []):
    for entry in info:
        for table in getattr(entry, "StringTable", []):
            for name, value in table.entries.items():
                print(f"{name.decode()}={value.decode()}")
