#!/usr/bin/env python3
"""Runs scripts/build-patch.sh as a patch's author would.

  build_patch.py --source DIR --payload FILE --work DIR

In one build folder, in turn:
- with every name and version option: NAME.exe is the installer followed
  by the payload, and the installer's version resource holds what was
  asked (checked by check_stub.py);
- with no options: patch.exe with the defaults again, NAME.exe gone;
- with a payload that does not exist: no patch and no installer left;
- ctest there fails, saying the tests are not configured.
Then options the build cannot use, each refused with one line saying why.
"""
import argparse
import glob
import os
import shutil
import sys

from release_run import finish, run

HERE = os.path.dirname(os.path.abspath(__file__))
NAMED = {"version": "2.1.0", "name": "my-fix", "product-name": "My fix",
         "description": r"Mends maps\new.scr", "company": "Fixers",
         "copyright": "(C) 2031 Fixers"}
DEFAULTS = {"version": "1.0.0", "product-name": "VELDOR subway.scr patch",
            "description": r"Replaces maps\subway.scr of an installed VELDOR",
            "company": "", "copyright": ""}

# option and value, words of the refusal
BAD_OPTIONS = [
    (["--version", "1.2"], 'PATCH_VERSION is "1.2"'),
    (["--version", "1.65536.0"], "from 0 to 65535"),
    (["--version", "1.08.0"], 'PATCH_VERSION is "1.08.0"'),
    (["--name", "installer"], 'not "installer"'),
    (["--name", "dir/fix"], "without a folder"),
    (["--name", ""], 'PATCH_NAME is ""'),
    (["--product-name", "Caf\u00e9 fix"], "printable ASCII"),
    (["--description", 'The "fix"'], "double quote"),
    (["--company", "A; B"], 'PATCH_COMPANY is "A; B"'),
    (["--description", ""], "PATCH_DESCRIPTION is empty"),
    (["--colour", "red"], "unknown option --colour"),
    (["--version"], "--version needs a value"),
]



def stub_faults(installer, fields, file_name):
    status, output = run([sys.executable, os.path.join(HERE, "check_stub.py"), installer,
                          "--max-bytes=1000000", "--file-name=" + file_name]
                         + ["--%s=%s" % item for item in fields.items()])
    return [] if status == 0 else [output]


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

    if build_with(*[word for item in NAMED.items() for word in ("--%s" % item[0], item[1])]):
        installer = os.path.join(build, "installer.exe")
        with open(installer, "rb") as f:
            expected = f.read() + payload
        with open(os.path.join(build, "my-fix.exe"), "rb") as f:
            if f.read() != expected:
                failures.append("my-fix.exe is not installer.exe followed by the payload")
        fields = {key: value for key, value in NAMED.items() if key != "name"}
        failures += stub_faults(installer, fields, "my-fix.exe")

    if build_with():
        if os.path.exists(os.path.join(build, "my-fix.exe")):
            failures.append("my-fix.exe of the earlier build is left beside patch.exe")
        failures += stub_faults(os.path.join(build, "installer.exe"), DEFAULTS, "patch.exe")

    status, output = run([script, os.path.join(args.work, "no-such.scr"), build])
    left = glob.glob(os.path.join(build, "*.exe"))
    if status == 0 or left:
        failures.append("a failed build gave status %d and left %s" % (status, left))

    status, output = run(["ctest", "--output-on-failure"], cwd=build)
    if status == 0 or "tests are not configured: configure with -DBUILD_TESTING=ON" not in output:
        failures.append("ctest in an author's build folder gave status %d:\n%s" % (status, output))

    for options, expected in BAD_OPTIONS:
        status, output = run([script, args.payload, build, *options])
        last = output.strip().splitlines()[-1] if output.strip() else ""
        if status == 0 or not last.startswith("build-patch.sh: ") or expected not in last:
            failures.append("build-patch.sh %s: expected one line saying %r, got status %d:\n%s"
                            % (" ".join(options), expected, status, output[-1500:]))
        else:
            print("%s: refused: %s" % (" ".join(options), last))

    finish(args.work, failures)


if __name__ == "__main__":
    main()
