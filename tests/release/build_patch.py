#!/usr/bin/env python3
"""Runs scripts/build-patch.sh as a patch's author would.

  build_patch.py --source DIR --payload FILE --work DIR

In one build folder, in turn:
- patch.exe is the installer followed by the payload;
- with a payload that does not exist: no patch and no installer left;
- ctest there fails, saying the tests are not configured.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys


def run(command, **kwargs):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, **kwargs)
    return result.returncode, result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--source", "--payload", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    script = os.path.join(args.source, "scripts", "build-patch.sh")
    build = os.path.join(args.work, "build")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    with open(args.payload, "rb") as f:
        payload = f.read()
    failures = []

    def build_with(*options):
        status, output = run([script, args.payload, build, *options])
        if status != 0:
            failures.append("build-patch.sh %s failed:\n%s" % (" ".join(options), output[-2000:]))
        return status == 0

    if build_with():
        with open(os.path.join(build, "installer.exe"), "rb") as f:
            expected = f.read() + payload
        with open(os.path.join(build, "patch.exe"), "rb") as f:
            if f.read() != expected:
                failures.append("patch.exe is not installer.exe followed by the payload")

    status, output = run([script, os.path.join(args.work, "no-such.scr"), build])
    left = glob.glob(os.path.join(build, "*.exe"))
    if status == 0 or left:
        failures.append("a failed build gave status %d and left %s" % (status, left))

    status, output = run(["ctest", "--output-on-failure"], cwd=build)
    if status == 0 or "tests are not configured: configure with -DBUILD_TESTING=ON" not in output:
        failures.append("ctest in an author's build folder gave status %d:\n%s" % (status, output))

    shutil.rmtree(args.work, ignore_errors=True)
    for failure in failures:
        print("FAILED: " + failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
