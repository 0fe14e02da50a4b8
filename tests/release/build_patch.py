#!/usr/bin/env python3
"""Runs scripts/build-patch.sh as a patch's author would.

  build_patch.py --source DIR --payload FILE --installer EXE --work DIR
                 --default FIELD=VALUE...

Each --default gives the value a build takes for a field of the version
resource (version, product-name, description, company, copyright) when the
script is not given it: cmake/PatchOptions.cmake's defaults. --installer
is a built installer, for the packaging step run on its own.

In one build folder, in turn:
- with every name and version option, given as --option VALUE and as
  --option=VALUE (a value holding "=" among them): NAME.exe is the
  installer followed by the payload, its last line names it as the file to
  ship, and the installer's version resource holds what was asked
  (checked by check_stub.py), texts of the longest length taken read back
  exactly, a company alone gives its copyright notice, a name ending in
  .EXE is not given a second one;
- with no options: patch.exe with the defaults again, NAME.exe gone;
- with a payload that does not exist: no patch and no installer left;
- a hand build with an option the build refuses: the earlier patch gone;
- ctest there fails, saying the tests are not configured.
Then options the build cannot use, each refused with one line saying why
in the script's words, and the outputs the last build set out to write
gone; --help gives every option with the default a build takes, and the
tools' version that README.md and CHANGELOG.md give.
In a copy of the repository (in a folder the user nobody can enter),
started from another folder: with no
arguments it builds into the repository's build folder; as a user who
cannot change an earlier build's folder (nobody, the folder being root's)
it ends with one line naming what to remove; after an argument error it
removes the outputs of the folders its command line names, and of the
default folder only when it names none. The packaging step, on its own,
refuses to write a patch over its own input, and one cut short leaves no
file. Last, install-deps.sh without root and without sudo names what is
missing and the lines root is to run.
"""
import argparse
import glob
import os
import re
import resource
import shutil
import subprocess
import sys

from release_run import finish, reachable_copy, run

HERE = os.path.dirname(os.path.abspath(__file__))
LONGEST = 255  # characters the build takes for each text
# Given as --option=VALUE, the description holds a "=" that must not end
# the option's name.
NAMED = {"version": "2.1.0", "name": "my-fix", "product-name": "My fix",
         "description": r"Mends maps\new.scr, speed=2", "company": "Fixers",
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
        ({"company": "Fixers", "name": "fix.EXE"},
         dict(defaults, company="Fixers", copyright="Copyright (C) Fixers"), "fix.exe"),
    ]


# option and value, words of the refusal; {certificate} is a PKCS#12 file
# and {password} its password's
BAD_OPTIONS = [
    (["--version", "1.2"], '--version is "1.2"'),
    (["--version=1.65536.0"], "from 0 to 65535"),
    (["--version", "1.08.0"], '--version is "1.08.0"'),
    (["--version=65536.0.0"], "from 0 to 65535"),
    (["--version=0.65536.0"], "from 0 to 65535"),
    (["--version=0.0.65536"], "from 0 to 65535"),
    (["--name", "\u043c\u043e\u0439 \u0444\u0438\u043a\u0441"], "ASCII letters"),
    (["--name", "installer"], 'not "installer"'),
    (["--name", "Installer.EXE"], '--name is "Installer.EXE"'),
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
    (["--sign", "{certificate}", "--sign-timeout", "0"], '--sign-timeout is "0"'),
    (["--sign", "{certificate}", "--sign-timeout=1000000"], '--sign-timeout is "1000000"'),
    (["--timestamp-url", "http://127.0.0.1:9/"], "--timestamp-url is given without --sign"),
    (["--password-file", "{password}"], "--password-file is given without --sign"),
    (["--sign-timeout", "60"], "--sign-timeout is given without --sign"),
    (["--sign="], "--sign needs a file name"),
    (["--sign", "{missing}"], "{missing}"),
    (["--colour", "red"], "unknown option --colour"),
    (["--colour=red"], "unknown option --colour"),
    (["-v"], "unknown option -v"),
    (["--version"], "--version needs a value"),
    (["--name", "--version", "2.1.0"], "--name needs a value, and is followed by the option "
                                       "--version"),
    (["a.scr", "b", "c"], 'too many arguments from "a.scr" on'),
    (["third"], 'too many arguments from "third" on'),
]

# Runs of the script with words of their own, refused in one line that
# says expected, leaving every file named by its folder as it was. In
# words and expected, {payload} is a copy of the sample payload, {late} an
# earlier build's patch in {build}, {own} the payload's own folder, {file}
# a plain file, {outside} a file outside {build} that a planted
# patch-outputs.txt there names.
REFUSED_RUNS = [
    ("the build folder a file", ["{payload}", "{file}"], "is not a folder"),
    ("the payload an earlier output", ["{late}", "{build}"], "lies in the build folder"),
    ("the payload's own folder", ["{own}/subway.scr", "{own}"], "lies in the build folder"),
    ("a planted list naming a file outside", ["--colour", "{payload}", "{build}"],
     "unknown option --colour"),
]

# After an argument error, in a copy of the repository: the words after
# the script ({payload}; {out}, a build folder with an earlier build's
# outputs; {new}, one not made yet) and the folders whose outputs must go
# ("default": the repository's build); those of the others must stay.
CLEANED = [
    (["--verison", "2.1.0", "{payload}", "{out}"], {"out"}),
    (["--verison=2.1.0", "{payload}", "{out}"], {"out"}),
    (["{payload}", "{out}", "-v"], {"out"}),
    (["--name", "--version", "2.1.0", "{payload}", "{out}"], {"out"}),
    (["--description", "{out}", "--colour"], {"out"}),
    (["--verison", "2.1.0", "{payload}"], {"default"}),
    (["--colour", "{payload}", "{new}"], set()),
]

# The packaging step on its own: its name, what the patch file is (the
# payload's or the installer's own path, or None: a new file), the payload
# (None: a copy of the sample's; else a file whose size says more than it
# reads, as a file cut while it is copied), whether a file size limit stops the copy after the installer and
# a part of the payload, as a full disk would, words of the refusal.
PACKAGING = [
    ("the patch over its payload", "payload", None, False, "would be written over its own input"),
    ("the patch over its installer", "installer", None, False,
     "would be written over its own input"),
    ("a copy stopped by a full disk", None, None, True, "Could not write"),
    ("a copy shorter than its inputs", None, "/sys/devices/system/cpu/online", False,
     "Could not write"),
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


def read_or_none(path):
    """The file's bytes, or None where there is none."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def ship_faults(last, patch):
    """A build's last line names the patch to ship, and warns off installer.exe."""
    if last.startswith("Ship %s;" % patch) and "never installer.exe" in last:
        return []
    return ["the build's last line does not name %s as the file to ship: %r" % (patch, last)]


def last_line_of(output):
    return output.strip().splitlines()[-1] if output.strip() else ""


def stand_in_outputs(folder):
    """An earlier build's outputs in folder: their paths."""
    os.makedirs(folder, exist_ok=True)
    outputs = [os.path.join(folder, name) for name in ("installer.exe", "patch.exe")]
    for output in outputs:
        with open(output, "wb") as f:
            f.write(b"MZ")
    with open(os.path.join(folder, "patch-outputs.txt"), "w") as f:
        f.write("\n".join(outputs) + "\n")
    return outputs


def default_folder_faults(copy, work):
    """Without arguments, started from another folder, the script builds the
    sample payload into the repository's build folder."""
    elsewhere = os.path.join(work, "elsewhere")
    os.makedirs(elsewhere)
    status, output = run([os.path.join(copy, "scripts", "build-patch.sh")], cwd=elsewhere)
    build = os.path.join(copy, "build")
    if status != 0:
        return ["build-patch.sh without arguments failed:\n" + output[-2000:]]
    faults = ship_faults(last_line_of(output), os.path.join(build, "patch.exe"))
    if os.listdir(elsewhere):
        faults.append("build-patch.sh without arguments wrote into the folder it was started "
                      "from: %s" % os.listdir(elsewhere))
    with open(os.path.join(copy, "payload", "subway.scr"), "rb") as f:
        sample = f.read()
    installer = read_or_none(os.path.join(build, "installer.exe"))
    if installer is None or read_or_none(os.path.join(build, "patch.exe")) != installer + sample:
        faults.append("the repository's build/patch.exe is not its installer.exe followed by the "
                      "sample payload")
    if not faults:
        print("no arguments, started elsewhere: the sample's patch in the repository's build")
    return faults


def as_nobody():
    """The command prefix that runs a command as a user without root: nobody
    where the tests run as root, else the user itself."""
    if os.geteuid() == 0:
        return [shutil.which("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    return []


def as_another_user(folder):
    """The command prefix of a user who cannot change folder: nobody, the
    folder being root's, where the tests run as root; else the user itself,
    the folder made read-only (undone by writable_again)."""
    if os.geteuid() != 0:
        os.chmod(folder, 0o555)
    return as_nobody()


def writable_again(folder):
    if os.geteuid() != 0:
        os.chmod(folder, 0o755)


def unremovable_faults(copy, payload):
    """An earlier build's folder that the user cannot change ends the build
    at once, with one line naming what to remove, and nothing of CMake's or
    rm's own."""
    build = os.path.join(copy, "build")
    # what is left of the earlier build, words of the line
    rows = [("outputs", "cannot remove %s/installer.exe" % build),
            ("folder, its outputs removed", "cannot write %s," % build)]
    faults = []
    for left, expected in rows:
        if left != "outputs":
            listed = os.path.join(build, "patch-outputs.txt")
            for output in (read_or_none(listed) or b"").split() + [listed.encode()]:
                if os.path.exists(output):
                    os.remove(output)
        status, output = run(as_another_user(build)
                             + [os.path.join(copy, "scripts", "build-patch.sh"), payload, build])
        writable_again(build)
        lines = output.strip().splitlines()
        if (status == 0 or len(lines) != 1 or not lines[0].startswith("build-patch.sh: ")
                or expected not in lines[0] or "build into another folder" not in lines[0]):
            faults.append("an earlier build's %s, not to be changed: expected one line saying "
                          "%r, got status %d:\n%s" % (left, expected, status, output[-1500:]))
        else:
            print("an earlier build's %s, not to be changed: %s" % (left, lines[0]))
    return faults


def cleaning_faults(copy, payload, work):
    """Each row of CLEANED: the outputs it must remove gone, the others kept."""
    folders = {"default": os.path.join(copy, "build"), "out": os.path.join(work, "out")}
    places = {"payload": payload, "out": folders["out"], "new": os.path.join(work, "new")}
    faults = []
    for words, cleaned in CLEANED:
        outputs = {name: stand_in_outputs(folder) for name, folder in folders.items()}
        words = [word.format(**places) for word in words]
        status, output = run([os.path.join(copy, "scripts", "build-patch.sh"), *words],
                             cwd=work)
        gone = {name for name, paths in outputs.items()
                if not any(os.path.exists(path) for path in paths)}
        shown = " ".join(words)
        if status == 0 or gone != cleaned:
            faults.append("build-patch.sh %s: expected to fail removing the outputs of %s, "
                          "removed those of %s; status %d:\n%s"
                          % (shown, sorted(cleaned), sorted(gone), status, output[-1500:]))
        else:
            print("%s: removed the outputs of %s" % (shown, sorted(cleaned) or "none"))
    return faults


def packaging_faults(source, installer, payload, work):
    """Each row of PACKAGING: refused, saying why, no patch left, the inputs
    unchanged."""
    folder = os.path.join(work, "packaging")
    os.makedirs(folder)
    inputs = {"installer": os.path.join(folder, "installer.exe"),
              "payload": os.path.join(folder, "subway.scr")}
    shutil.copy(installer, inputs["installer"])
    shutil.copy(payload, inputs["payload"])
    contents = {}
    for name, path in inputs.items():
        with open(path, "rb") as f:
            contents[name] = f.read()
    # Room for the installer and a part of the payload.
    limit = len(contents["installer"]) + len(contents["payload"]) // 2
    faults = []
    for name, over, odd_payload, limited, expected in PACKAGING:
        patch = inputs[over] if over else os.path.join(folder, "patch.exe")

        def size_limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        result = subprocess.run(
            ["cmake", "-DINSTALLER=" + inputs["installer"],
             "-DPAYLOAD=" + (odd_payload or inputs["payload"]), "-DOUTPUT=" + patch,
             "-P", os.path.join(source, "cmake", "PackagePatch.cmake")],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, preexec_fn=size_limit if limited else None)
        changed = [input_name for input_name, path in inputs.items()
                   if read_or_none(path) != contents[input_name]]
        left = [] if over else glob.glob(patch + "*")
        said = " ".join(result.stdout.split())
        if result.returncode == 0 or expected not in said or changed or left:
            faults.append("packaging, %s: expected a refusal saying %r, no patch left and the "
                          "inputs unchanged; status %d, left %s, changed %s:\n%s"
                          % (name, expected, result.returncode, left, changed,
                             result.stdout[-1500:]))
        else:
            print("packaging, %s: refused, nothing left" % name)
        for input_name, path in inputs.items():
            with open(path, "wb") as f:
                f.write(contents[input_name])
    return faults


def install_deps_faults(source, work):
    """install-deps.sh as a user without root, on a PATH without sudo, with a
    package missing: names it and what root is to run, and installs
    nothing; with nothing missing it ends quietly."""
    tools = os.path.join(work, "tools-without-sudo")
    os.makedirs(tools)
    for tool in ("dpkg-query", "grep", "id", "locale"):
        os.symlink(shutil.which(tool), os.path.join(tools, tool))
    user = as_nobody()
    script = os.path.join(source, "scripts", "install-deps.sh")
    env = dict(os.environ, PATH=tools)
    missing = "no-such-package-for-the-test"
    faults = []
    status, output = run(user + [script, "--tests", missing], env=env)
    lines = output.strip().splitlines() or [""]
    recipe = [line.strip() for line in lines[1:]]
    expected = [("the first line", "missing packages: %s; " % missing, lines[0]),
                ("the first line", "sudo is not installed, so as root run:", lines[0]),
                ("the recipe", "apt-get update", recipe),
                ("the recipe", "DEBIAN_FRONTEND=noninteractive apt-get install -y "
                 "--no-install-recommends %s" % missing, recipe)]
    for place, words, text in expected:
        if status == 0 or words not in text:
            faults.append("install-deps.sh without root and sudo, %s missing: expected %s "
                          "to hold %r, got status %d:\n%s" % (missing, place, words, status, output))
            break
    else:
        print("install-deps.sh without root and sudo:\n%s" % output.strip())
    status, output = run(user + [script], env=env)
    if status != 0 or output.strip():
        faults.append("install-deps.sh without root and sudo, nothing missing: status %d:\n%s"
                      % (status, output))
    return faults


def snapshot(folders):
    """{path: bytes} of every file in folders."""
    found = {}
    for top in folders:
        for folder, _, files in os.walk(top):
            for name in files:
                found[os.path.join(folder, name)] = read_or_none(os.path.join(folder, name))
    return found


def refused_run_faults(script, payload, work):
    """Each row of REFUSED_RUNS: one line, and the folders as they were."""
    places = {"payload": os.path.join(work, "refused", "payload", "subway.scr"),
              "build": os.path.join(work, "refused", "build"),
              "own": os.path.join(work, "refused", "own"),
              "file": os.path.join(work, "refused", "a-file"),
              "outside": os.path.join(work, "refused", "outside.exe")}
    places["late"] = os.path.join(places["build"], "late.exe")
    for folder in ("payload", "build", "own"):
        os.makedirs(os.path.dirname(places[folder]) if folder == "payload" else places[folder],
                    exist_ok=True)
    for name in ("payload", "file", "outside"):
        shutil.copy(payload, places[name])
    shutil.copy(payload, os.path.join(places["own"], "subway.scr"))
    faults = []
    status, output = run([script, "--name", "late", places["payload"], places["build"]])
    if status != 0:
        return ["the build of late.exe failed:\n" + output[-1500:]]
    with open(os.path.join(places["build"], "patch-outputs.txt"), "a") as f:
        f.write("%s\n%s/../outside.exe\n" % (places["outside"], places["build"]))
    for name, words, expected in REFUSED_RUNS:
        words = [word.format(**places) for word in words]
        before = snapshot([os.path.join(work, "refused")])
        status, output = run([script, *words])
        after = snapshot([os.path.join(work, "refused")])
        lines = output.strip().splitlines()
        # What the build folder's list names inside it may go, and the list,
        # but never the payload.
        listed = os.path.join(places["build"], "patch-outputs.txt")
        going = {listed} | {path.decode() for path in (before.get(listed) or b"").split()}
        may_go = {path for path in going if path != words[-2]
                  and os.path.dirname(path) == places["build"]}
        changed = sorted(path for path in set(before) | set(after)
                         if before.get(path) != after.get(path)
                         and not (path in may_go and path not in after))
        if (status == 0 or len(lines) != 1 or not lines[0].startswith("build-patch.sh: ")
                or expected not in lines[0] or changed):
            faults.append("%s: expected one line saying %r and nothing changed; status %d, "
                          "changed %s:\n%s" % (name, expected, status, changed, output[-1500:]))
        else:
            print("%s: refused, nothing else changed: %s" % (name, lines[0][:120]))
    return faults


def closed_output_faults(script, payload, build):
    """A build whose reader goes after the first line (| head -1) finishes,
    and says its last line on the standard error."""
    process = subprocess.Popen([script, "--name", "piped", payload, build],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    process.stdout.readline()
    process.stdout.close()
    errors = process.stderr.read()
    status = process.wait()
    patch = os.path.join(build, "piped.exe")
    if status != 0 or not os.path.exists(patch) or not last_line_of(errors).startswith(
            "Ship %s;" % patch):
        return ["a build whose standard output closed after one line: status %d, %s, "
                "standard error:\n%s" % (status, "patch written" if os.path.exists(patch)
                                          else "no patch", errors[-1500:])]
    print("a build whose standard output closed: finished, last line on standard error")
    return []


def link_faults(script, payload, work):
    """A payload given through a symbolic link builds as its file does."""
    link = os.path.join(work, "linked.scr")
    os.symlink(payload, link)
    build = os.path.join(work, "link-build")
    status, output = run([script, link, build])
    with open(payload, "rb") as f:
        expected = f.read()
    written = read_or_none(os.path.join(build, "patch.exe"))
    installer = read_or_none(os.path.join(build, "installer.exe")) or b""
    if status != 0 or written != installer + expected:
        return ["a payload through a symbolic link: status %d, patch %s:\n%s"
                % (status, "not its file's" if status == 0 else "none", output[-1500:])]
    print("a payload through a symbolic link: built as its file")
    return []


def help_line_faults(script):
    """-h answers as --help does, its first line the usage line."""
    answers = [run([script, option]) for option in ("-h", "--help")]
    first = answers[0][1].splitlines()[0] if answers[0][1] else ""
    if answers[0] != answers[1] or answers[0][0] != 0 or not first.startswith(
            "usage: build-patch.sh [-h] [OPTIONS] [PAYLOAD [BUILD-DIR]]"):
        return ["-h and --help: statuses %d and %d, first line %r, the same text: %s"
                % (answers[0][0], answers[1][0], first, answers[0][1] == answers[1][1])]
    print("-h: as --help, first line %r" % first)
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--source", "--payload", "--installer", "--work"):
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

    last_line = [""]

    def build_with(*options):
        status, output = run([script, args.payload, build, *options])
        last_line[0] = output.strip().splitlines()[-1] if output.strip() else ""
        if status != 0:
            failures.append("build-patch.sh %s failed:\n%s" % (" ".join(options), output[-2000:]))
        return status == 0

    for options, strings, file_name in builds(defaults):
        if build_with(*options_of(options)):
            failures += ship_faults(last_line[0], os.path.join(build, file_name))
            installer = os.path.join(build, "installer.exe")
            with open(installer, "rb") as f:
                expected = f.read() + payload
            if read_or_none(os.path.join(build, file_name)) != expected:
                failures.append("%s is not installer.exe followed by the payload" % file_name)
            failures += stub_faults(installer, dict(defaults, **strings), file_name)

    if build_with():
        if os.path.exists(os.path.join(build, "fix.exe")):
            failures.append("fix.exe of the earlier build is left beside patch.exe")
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

    certificates = os.path.join(args.work, "certificate")
    subprocess.run([os.path.join(args.source, "scripts", "make-certificate.sh"), certificates],
                   check=True, stdout=subprocess.DEVNULL)
    places = {"certificate": os.path.join(certificates, "signing.p12"),
              "password": os.path.join(certificates, "password"),
              "missing": os.path.join(certificates, "missing.p12")}
    for options, expected in BAD_OPTIONS:
        options = [option.format(**places) for option in options]
        expected = expected.format(**places)
        # Stand-ins for the outputs of the last build, which must go.
        for output_file in outputs:
            with open(output_file, "wb") as f:
                f.write(b"MZ")
        with open(os.path.join(build, "patch-outputs.txt"), "w") as f:
            f.write("\n".join(outputs) + "\n")
        status, output = run([script, args.payload, build, *options])
        lines = output.strip().splitlines()
        last = lines[-1] if lines else ""
        left = [path for path in outputs if os.path.exists(path)]
        shown = " ".join(options)[:60]
        if (status == 0 or len(lines) != 1 or not last.startswith("build-patch.sh: ")
                or expected not in last):
            failures.append("build-patch.sh %s: expected one line saying %r, got status %d:\n%s"
                            % (shown, expected, status, output[-1500:]))
        elif left:
            failures.append("build-patch.sh %s: refused, but left %s" % (shown, left))
        else:
            print("%s: refused: %s" % (shown, last[:200]))

    failures += help_line_faults(script)
    failures += refused_run_faults(script, args.payload, args.work)
    failures += closed_output_faults(script, args.payload, build)
    failures += link_faults(script, args.payload, args.work)
    _, copy = reachable_copy(args.source, "build-patch-")
    failures += default_folder_faults(copy, args.work)
    failures += unremovable_faults(copy, os.path.join(copy, "payload", "subway.scr"))
    failures += cleaning_faults(copy, args.payload, args.work)
    failures += packaging_faults(args.source, args.installer, args.payload, args.work)
    failures += install_deps_faults(copy, os.path.dirname(copy))
    shutil.rmtree(os.path.dirname(copy), ignore_errors=True)
    finish(args.work, failures)


if __name__ == "__main__":
    main()
