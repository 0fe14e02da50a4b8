#!/usr/bin/env python3
"""Holds installer.exe to the oldest Windows its PE header states.

  windows_versions.py EXE [--table FILE]

Every function the exe imports must have a row in the table
(tests/release/windows-versions.txt: the first Windows that has it, from
Microsoft's documentation) from the same DLL, and that Windows must be no
newer than the header's subsystem version; the header's subsystem and
operating system versions must both be the newest of those first versions:
the oldest Windows that loads every import. Reports every fault found.
"""
import argparse
import os
import sys

import pefile

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "windows-versions.txt")


def version(text):
    major, minor = text.split(".")
    return int(major), int(minor)


def read_table(path):
    """function -> (dll, (major, minor), source)."""
    table = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            function, dll, first, source = line.split(None, 4)[:4]
            table[function] = (dll, version(first), source)
    return table


def imports(image):
    """[(dll without .dll, function)] of the import table."""
    found = []
    for entry in getattr(image, "DIRECTORY_ENTRY_IMPORT", []):
        dll = entry.dll.decode().lower().removesuffix(".dll")
        for symbol in entry.imports:
            name = symbol.name.decode() if symbol.name else "#%d" % symbol.ordinal
            found.append((dll, name))
    return found


def faults(image, table):
    optional = image.OPTIONAL_HEADER
    subsystem = (optional.MajorSubsystemVersion, optional.MinorSubsystemVersion)
    system = (optional.MajorOperatingSystemVersion, optional.MinorOperatingSystemVersion)
    found = []
    oldest = (0, 0)
    for dll, function in imports(image):
        if function not in table:
            found.append("%s!%s is not in the table of first Windows versions" % (dll, function))
            continue
        row_dll, first, source = table[function]
        if row_dll != dll:
            found.append("%s is imported from %s, but the table has it from %s"
                         % (function, dll, row_dll))
        if not source.startswith("https://") and not (dll == "msvcrt"
                                                      and source == "undocumented"):
            found.append("%s's row names no source" % function)
        if first > subsystem:
            found.append("%s!%s needs Windows %d.%d, newer than the header's %d.%d (%s)"
                         % (dll, function, *first, *subsystem, source))
        oldest = max(oldest, first)
    if subsystem != oldest:
        found.append("the header's subsystem version is %d.%d, but the imports' oldest Windows "
                     "is %d.%d" % (*subsystem, *oldest))
    if system != subsystem:
        found.append("the header's operating system version %d.%d is not its subsystem "
                     "version %d.%d" % (*system, *subsystem))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("exe")
    parser.add_argument("--table", default=TABLE)
    args = parser.parse_args()
    image = pefile.PE(args.exe)
    found = faults(image, read_table(args.table))
    for fault in found:
        print("FAIL: " + fault)
    if found:
        return 1
    optional = image.OPTIONAL_HEADER
    print("every import of %s is in Windows %d.%d, as its header states"
          % (os.path.basename(args.exe), optional.MajorSubsystemVersion,
             optional.MinorSubsystemVersion))
    return 0


if __name__ == "__main__":
    sys.exit(main())
