#!/usr/bin/env python3
"""Runs scripts/build-patch.sh as a patch's author would.

  build_patch.py --source DIR --payload FILE --work DIR --default FIELD=VALUE...

Each --default gives the value a build takes for a field of the version
resource (version, product-name, description, company, copyright) when the
script is not given it: cmake/PatchOptions.cmake's defaults.

In one build folder, in turn:
- with every name and version option, given as --option VALUE and as
  --option=VALUE: NAME.exe is the installer followed by the payload, and
  the installer's version resource holds what was asked (checked by
  check_stub.py), texts of the longest length taken read back exactly, a
  company alone gives its copyright notice;
- with no options: patch.exe with the defaults again, NAME.exe gone;
- with a payload that does not exist: no patch and no installer left;
- a hand build with an option the build refuses: the earlier patch gone;
- ctest there fails, saying the tests are not configured.
Then options the build cannot use, each refused with one line saying why
in the script's words, and the outputs the last build set out to write
gone. Last, --help gives every option with the default a build takes,
and the tools' version that README.md and CHANGELOG.md give.
"""
import argparse
import glob
import os
import re
import shutil
import sys

from release_run import finish, run

HERE = os.path.dirname(os.path.abspath(__file__))
LONGEST = 255  # characters the build takes for each text
NAMED = {"version": "2.1.0", "name": "my-fix", "product-name": "My fix",
         "description": r"Mends maps\new.scr", "company": "Fixers",
         "copyright": "(C) 2031 Fixers"}


def builds(defaults):
    """(options of the build, the strings its version resource must hold,
    the patch's file name)"""
    longest = {"product-name": "P" * LONGEST, "description": "D\\" * 127 + "d",
               "company": "C" * LONGEST, "copyright": "(C) " + "c" * (LONGEST - 4)}
    return [
        (NAMED, {key: value for key, value in NAMED.items() if key != "name"}, "my-fix.exe"),
        (dict(longest, name="n" * (LONGEST - 4)), dict(longest, version=defaults["version"]),
         "n" * (LONGEST - 4) + ".exe"),
        ({"company": "Fixers"}, dict(defaults, company="Fixers", copyright="Copyright (C) Fixers"),
         "patch.exe"),
    ]


# option and value, words of the refusal
BAD_OPTIONS = [
    (["--version", "1.2"], '--version is "1.2"'),
    (["--version=1.65536.0"], "from 0 to 65535"),
    (["--version", "1.08.0"], '--version is "1.08.0"'),
    (["--name", "installer"], 'not "installer"'),
    (["--name", "dir/fix"], "without a folder"),
    (["--name", ""], '--name is ""'),
    (["--name", "n" * (LONGEST - 3)], "at most 251 characters"),
    (["--product-name", "Caf\u00e9 fix"], "printable ASCII"),
    (["--description", 'The "fix"'], "double quote"),
    (["--company", "A; B"], '--company is "A; B"'),
    (["--description", ""], "--description is empty"),
    (["--product-name", "P" * (LONGEST + 1)], "--product-name is 256 characters long"),
    (["--description=" + "D" * (LONGEST + 1)], "--description is 256 characters long"),
    (["--company", "C" * (LONGEST + 1)], "--company is 256 characters long"),
    (["--copyright", "c" * (LONGEST + 1)], "--copyright is 256 characters long"),
    (["--company", "C" * (LONGEST - 10)], "--company makes the copyright notice"),
    (["--sign-timeout", "0"], '--sign-timeout is "0"'),
    (["--colour", "red"], "unknown option --colour"),
    (["--colour=red"], "unknown option --colour"),
    (["--version"], "--version needs a value"),
    (["a.scr", "b", "c"], "too many arguments"),
]


def stub_faults(installer, fields, file_name):
    status, output = run([sys.executable, os.path.join(HERE, "check_stub.py"), installer,
                          "--max-bytes=1000000", "--file-name=" + file_name]
                         + ["--%s=%s" % item for item in fields.items()])
    return [] if status == 0 else [output]


def options_of(fields):
    """Script options for fields, every other one as --option=VALUE."""
    words = []
    for number, (key, value) in enumerate(fields.items()):
        words += ["--%s=%s" % (key, value)] if number % 2 else ["--" + key, value]
    return words


def version_faults(source, help_text):
    """The tools' version in TOOLS_VERSION must be the one --help, the
    README and the newest CHANGELOG entry give."""
    with open(os.path.join(source, "TOOLS_VERSION")) as f:
        version = f.read().strip()
    with open(os.path.join(source, "README.md")) as f:
        readme = re.search(r"are at version\s+([\d.]+)", f.read())
    with open(os.path.join(source, "CHANGELOG.md")) as f:
        newest = re.search(r"^## ([\d.]+) ", f.read(), re.M)
    helped = re.search(r"version ([\d.]+) of", help_text)
    found = {"--help": helped and helped.group(1),
             "README.md": readme and readme.group(1), "CHANGELOG.md": newest and newest.group(1)}
    return ["%s gives the tools' version as %s, TOOLS_VERSION as %s" % (where, given, version)
            for where, given in found.items() if given != version]


def help_faults(script, cache_file):
    """--help must list each option with the default the build took."""
    status, output = run([script, "--help"])
    text = " ".join(output.split())
    with open(cache_file) as f:
        cache = dict(re.findall(r"^(PATCH_\w+):\w+=(.*)$", f.read(), re.M))
    faults = [] if status == 0 else ["--help gave status %d" % status]
    with open(script) as f:
        usage = f.read()
    for option, name in re.findall(r"^#   (--[\w-]+) .*?\[(PATCH_\w+)\]", usage, re.M | re.S):
        value = cache.get(name)
        shown = "none" if value == "" else ('"%s"' % value if " " in value else value)
        if name != "PATCH_COPYRIGHT" and "default " + shown not in text:
            faults.append("--help does not give %s's default as %r" % (option, shown))
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--source", "--payload", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--default", action="append", required=True, metavar="FIELD=VALUE")
    args = parser.parse_args()
    defaults = dict(item.split("=", 1) for item in args.default)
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

    for options, strings, file_name in builds(defaults):
        if build_with(*options_of(options)):
            installer = os.path.join(build, "installer.exe")
            with open(installer, "rb") as f:
                expected = f.read() + payload
            with open(os.path.join(build, file_name), "rb") as f:
                if f.read() != expected:
                    failures.append("%s is not installer.exe followed by the payload" % file_name)
            failures += stub_faults(installer, dict(defaults, **strings), file_name)

    if build_with():
        if os.path.exists(os.path.join(build, "my-fix.exe")):
            failures.append("my-fix.exe of the earlier build is left beside patch.exe")
        failures += stub_faults(os.path.join(build, "installer.exe"), defaults, "patch.exe")
        failures += help_faults(script, os.path.join(build, "CMakeCache.txt"))
        failures += version_faults(args.source, run([script, "--help"])[1])
    with open(os.path.join(build, "patch-outputs.txt")) as f:
        outputs = f.read().split()

    # A hand build deletes the earlier outputs before it checks an option.
    status, output = run(["cmake", "-S", args.source, "-B", build, "-DPATCH_VERSION=1.2"])
    left = glob.glob(os.path.join(build, "*.exe"))
    if status == 0 or left:
        failures.append("a hand build refusing an option gave status %d and left %s"
                        % (status, left))

    status, output = run([script, os.path.join(args.work, "no-such.scr"), build])
    left = glob.glob(os.path.join(build, "*.exe"))
    if status == 0 or left:
        failures.append("a failed build gave status %d and left %s" % (status, left))

    status, output = run(["ctest", "--output-on-failure"], cwd=build)
    if status == 0 or "tests are not configured: configure with -DBUILD_TESTING=ON" not in output:
        failures.append("ctest in an author's build folder gave status %d:\n%s" % (status, output))

    for options, expected in BAD_OPTIONS:
        # Stand-ins for the outputs of the last build, which must go.
        for output_file in outputs:
            with open(output_file, "wb") as f:
                f.write(b"MZ")
        with open(os.path.join(build, "patch-outputs.txt"), "w") as f:
            f.write("\n".join(outputs) + "\n")
        status, output = run([script, args.payload, build, *options])
        last = output.strip().splitlines()[-1] if output.strip() else ""
        left = [path for path in outputs if os.path.exists(path)]
        shown = " ".join(options)[:60]
        if status == 0 or not last.startswith("build-patch.sh: ") or expected not in last:
            failures.append("build-patch.sh %s: expected one line saying %r, got status %d:\n%s"
                            % (shown, expected, status, output[-1500:]))
        elif left:
            failures.append("build-patch.sh %s: refused, but left %s" % (shown, left))
        else:
            print("%s: refused: %s" % (shown, last[:200]))

    finish(args.work, failures)


if __name__ == "__main__":
    main()
