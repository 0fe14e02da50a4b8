#!/usr/bin/env python3
"""Holds the Wine suite's readers of the shared tables to the native suite's.

  readers_agree.py --dump NATIVE_READERS --work DIR

tests/calls.txt, tests/cases.txt, tests/folders.txt and tests/old-script.txt
are read by tests/wine (Python) and by tests/native/case_table.cpp (C++).
NATIVE_READERS (readers_dump.cpp) writes what the C++ readers make of them;
this writes the same from the Python readers and compares the two, line
for line: the case table's columns, every case's columns, the calls of
its stage (of each, for a Wine case's REPLACED/REFUSED) as written (each
range with its fewest and most) and spelled out against runs that repeat
each range its fewest, one fewer, a middle number, its most and one more
times, the directory and target of every case that both suites run, the
long directories of every length up to LONGEST, and the
old script's bytes. Run with tests/wine on PYTHONPATH, beside the
repository's root (for patchtools/), as its CTest test sets them.
"""
import argparse
import difflib
import os
import shutil
import subprocess
import sys

from expected import CASE_COLUMNS, read_cases, read_folders, run_repeats, spell_out
from staging import case_dir_names, install_dir, old_script, target_path

# Past MAX_PATH, and past any length the case table names.
LONGEST = 400
# How many times a made run repeats a range of fewest to most, as
# readers_dump.cpp's probes do; a fixed repeat is made as written.
PROBES = [
    ("fewest", lambda fewest, most: fewest),
    ("under", lambda fewest, most: max(fewest - 1, 0)),
    ("middle", lambda fewest, most: (fewest + most) // 2),
    ("most", lambda fewest, most: most),
    ("beyond", lambda fewest, most: most + 1),
]
# The differing lines shown of a disagreement.
SHOWN = 60


def written_call(call):
    function, role = call
    return function + ":" + role if role else function


def written_repeat(repeat):
    group, fewest, most = repeat
    if len(group) == 1 and fewest == most == 1:
        return written_call(group[0])
    return "[%s]*%d-%d" % (" ".join(map(written_call, group)), fewest, most)


def made(repeats, times):
    functions = []
    for group, fewest, most in repeats:
        count = times(fewest, most) if most > fewest else fewest
        functions += [function for function, _ in group] * count
    return functions


def long_dir_names():
    """Every long directory's name of every length from the shortest that
    holds one segment (its root, a separator and two letters) to LONGEST."""
    return ["%s%d" % (name, length) for name, (root, _) in read_folders()["long"].items()
            for length in range(len(root) + 3, LONGEST + 1)]


def python_dump():
    lines = ["columns " + " ".join(CASE_COLUMNS)]
    for name, case in read_cases().items():
        at = name + ": "
        lines += ["%s%s %s" % (at, column, case[column]) for column in CASE_COLUMNS]
        # A Wine case's stage REPLACED/REFUSED: the calls of each.
        for stage in case["stage"].split("/"):
            repeats = run_repeats(dict(case, stage=stage))
            lines.append(" ".join([at + stage + " written"] +
                                  [written_repeat(repeat) for repeat in repeats]))
            for probe, times in PROBES:
                calls = spell_out(repeats, made(repeats, times))
                lines.append(" ".join([at + stage + " " + probe] +
                                      [written_call(call) for call in calls]))
        if case["where"] != "wine":
            dir_name = case_dir_names(case["registry"])[0]
            directory = install_dir(dir_name) if dir_name else ""
            lines += [at + "directory " + directory, at + "target " + target_path(directory)]
    lines += ["dir %s %s" % (name, install_dir(name)) for name in long_dir_names()]
    return lines


def first_difference(a, b):
    return next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dump", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    dirs = os.path.join(args.work, "dirs.txt")
    with open(dirs, "w", encoding="utf-8") as f:
        f.write("".join(name + "\n" for name in long_dir_names()))
    dump = os.path.join(args.work, "native.txt")
    run = subprocess.run([args.dump, "--gtest_brief=1"],
                         env=dict(os.environ, READERS_DUMP=dump, READERS_DIRS=dirs))
    if run.returncode != 0:
        sys.exit("FAILED: %s could not read the tables (its failures above)" % args.dump)
    with open(dump, encoding="utf-8") as f:
        native = f.read().splitlines()
    with open(dump + ".old-script", "rb") as f:
        native_old = f.read()
    python = python_dump()

    failed = False
    if native != python:
        failed = True
        diff = list(difflib.unified_diff(native, python, "C++ readers", "Python readers",
                                         lineterm="", n=0))
        print("FAILED: the readers disagree (- C++, + Python):")
        print("\n".join(diff[:SHOWN]))
        if len(diff) > SHOWN:
            print("... and %d lines more" % (len(diff) - SHOWN))
    if native_old != old_script():
        failed = True
        print("FAILED: the old script: C++ %d bytes, Python %d, first difference at byte %d"
              % (len(native_old), len(old_script()), first_difference(native_old, old_script())))
    if not failed:
        shutil.rmtree(args.work)
    print("%d cases, %d long directories, a %d-byte old script: %s"
          % (len(read_cases()), len(long_dir_names()), len(native_old),
             "read differently" if failed else "read alike"))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
