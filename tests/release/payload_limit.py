#!/usr/bin/env python3
"""Configures the project with payloads at the edges of what it packages.

  payload_limit.py --source DIR --toolchain FILE --generator NAME --work DIR --limit BYTES

A payload of exactly BYTES (the build's limit) must be accepted; one byte
more, an empty one or a missing one must stop the configure step with a
message that says why. The large payloads are sparse files of zeros, so
the check costs no disk space.
"""
import argparse
import os
import shutil
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--source", "--toolchain", "--generator", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--limit", type=int, required=True)
    args = parser.parse_args()

    # name, payload length (None: no file), message expected or None if accepted
    cases = [
        ("at the limit", args.limit, None),
        ("one byte over the limit", args.limit + 1, "too large"),
        ("empty", 0, "Payload file is empty"),
        ("missing", None, "Payload file not found"),
    ]
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    failures = []
    for name, length, expected in cases:
        case_dir = os.path.join(args.work, name.replace(" ", "-"))
        os.makedirs(case_dir)
        payload = os.path.join(case_dir, "subway.scr")
        if length is not None:
            with open(payload, "wb") as f:
                f.truncate(length)
        result = subprocess.run(
            ["cmake", "-S", args.source, "-B", os.path.join(case_dir, "build"),
             "-G", args.generator, "-DCMAKE_TOOLCHAIN_FILE=" + args.toolchain,
             "-DPATCH_PAYLOAD=" + payload, "-DBUILD_TESTING=OFF"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True)
        # CMake wraps long messages: compare with the line breaks taken out.
        output = " ".join(result.stdout.split())
        if expected is None and result.returncode != 0:
            failures.append("%s: refused:\n%s" % (name, result.stdout[-1500:]))
        elif expected is not None and (result.returncode == 0 or expected not in output):
            failures.append("%s: expected a refusal saying %r, got status %d:\n%s"
                            % (name, expected, result.returncode, result.stdout[-1500:]))
        else:
            print("%s (%s bytes): %s" % (name, length, "refused" if expected else "accepted"))
    shutil.rmtree(args.work, ignore_errors=True)
    for failure in failures:
        print("FAILED: " + failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
