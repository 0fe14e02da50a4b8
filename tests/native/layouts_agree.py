#!/usr/bin/env python3
"""Holds the inspector's reading of a patch to the installer's.

  layouts_agree.py --core NATIVE_CORE --work DIR

patchtools/pe.py, the inspector's reader, restates the installer's layout
rules in Python.
This runs the payload core's table of byte layouts (payload_test.cpp: every
padding, boundary and broken-header row) through the native build of
LocatePayload, which leaves each row's bytes and its answer in DIR, and
reads every row with the inspector's locate(): the two must agree on
where the payload lies, or that there is none.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys

from patchtools.pe import Refused, locate

NOT_FOUND = -1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--core", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    subprocess.run([args.core, "--gtest_filter=Layouts/PayloadLayout.*", "--gtest_brief=1"],
                   env=dict(os.environ, PAYLOAD_LAYOUTS_DIR=args.work), check=True)
    rows = sorted(glob.glob(os.path.join(args.work, "*.txt")))
    if not rows:
        sys.exit("FAILED: %s wrote no layouts into %s" % (args.core, args.work))
    disagreements = []
    for row in rows:
        name = os.path.splitext(os.path.basename(row))[0]
        with open(row) as f:
            length, installer = (int(field) for field in f.read().split())
        with open(os.path.splitext(row)[0] + ".bin", "rb") as f:
            data = f.read()
        try:
            inspector, reason = locate(data, length), ""
        except Refused as refusal:
            inspector, reason = NOT_FOUND, " (%s)" % refusal
        if inspector != installer:
            disagreements.append("%s: the installer finds the payload at %d, the inspector "
                                 "at %d%s" % (name, installer, inspector, reason))
    shutil.rmtree(args.work)
    for disagreement in disagreements:
        print("FAILED: " + disagreement)
    print("%d layouts, %d read differently" % (len(rows), len(disagreements)))
    sys.exit(1 if disagreements else 0)


if __name__ == "__main__":
    main()
