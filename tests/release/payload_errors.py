#!/usr/bin/env python3
"""Builds with payloads that cannot be packaged, and one at the size limit.

  payload_errors.py --source DIR --toolchain FILE --generator NAME --work DIR --limit BYTES

A payload of exactly BYTES (the build's limit) must be accepted, and so
must one given through a symbolic link (packaged as its file). Each of
the others (one byte more, empty, missing, a folder, unreadable, inside
the build folder) must be refused twice: by the configure step of a hand
build, with a message saying why, and then by scripts/build-patch.sh in
the same build folder, whose last line is that message and which shows
none of CMake's own error report. The large payloads are sparse files of
zeros, so the check costs no disk space. BYTES must be the limit
docs/building.md gives the patch's author, which it explains from the
installer's 32-bit address space and Wine's measured mapping limits.

An unreadable file is made with mode 000; root reads such a file all the
same, so as root those builds run as the user nobody, from a copy of the
sources in a folder of the system's temporary folder that nobody can
enter (the checkout may lie in a home folder of mode 700).
"""
import argparse
import os
import re
import shutil

from release_run import finish, reachable_copy, run

NOBODY = 65534


# Each makes the payload of a case in its folder and returns its path.
def sized(length):
    def make(case_dir):
        path = os.path.join(case_dir, "subway.scr")
        with open(path, "wb") as f:
            f.truncate(length)
        return path
    return make


def missing(case_dir):
    return os.path.join(case_dir, "subway.scr")


def folder(case_dir):
    path = os.path.join(case_dir, "subway.scr")
    os.makedirs(path)
    return path


def unreadable(case_dir):
    path = sized(100)(case_dir)
    os.chmod(path, 0)
    return path


def linked(case_dir):
    os.makedirs(os.path.join(case_dir, "elsewhere"))
    target = sized(100)(os.path.join(case_dir, "elsewhere"))
    path = os.path.join(case_dir, "subway.scr")
    os.symlink(target, path)
    return path


def inside_build(case_dir):
    return sized(100)(os.path.join(case_dir, "build"))


def cases(limit):
    """(name, payload maker, words of the refusal or None if accepted)"""
    return [
        ("at the limit", sized(limit), None),
        ("through a symbolic link", linked, None),
        ("one byte over the limit", sized(limit + 1),
         "is %d bytes, over the limit of %d bytes (%d MiB): the installer maps the whole patch "
         "into its 32-bit address space" % (limit + 1, limit, limit >> 20)),
        ("empty", sized(0), "is empty"),
        ("missing", missing, "does not exist"),
        ("a folder", folder, "is a folder"),
        ("unreadable", unreadable, "cannot be read: make it readable"),
        ("inside the build folder", inside_build, "lies in the build folder"),
    ]


def as_nobody(source, toolchain, work):
    """(sources, toolchain, work folder) in a fresh folder that nobody can
    enter and whose work folder it owns."""
    reachable, copy = reachable_copy(source, "payload-errors-")
    own = os.path.join(reachable, "work")
    os.makedirs(own)
    os.chown(own, NOBODY, NOBODY)
    return copy, os.path.join(copy, os.path.relpath(toolchain, source)), own


def builder(make_payload):
    """The command prefix that runs this case's builds."""
    if make_payload is not unreadable or os.getuid() != 0:
        return []
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--source", "--toolchain", "--generator", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--limit", type=int, required=True)
    args = parser.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    failures = []
    with open(os.path.join(args.source, "docs", "building.md")) as f:
        documented = re.search(r"The payload may be at most \d+ MiB\s+\((\d+) bytes\)",
                               f.read())
    if not documented or int(documented.group(1)) != args.limit:
        failures.append("the build's payload limit of %d bytes is not docs/building.md's (%s)"
                        % (args.limit, documented and documented.group(1)))
    reachable = None
    for name, make_payload, expected in cases(args.limit):
        prefix = builder(make_payload)
        source, toolchain, work = args.source, args.toolchain, args.work
        if prefix:
            source, toolchain, work = as_nobody(args.source, args.toolchain, args.work)
            reachable = os.path.dirname(work)
        script = os.path.join(source, "scripts", "build-patch.sh")
        case_dir = os.path.join(work, name.replace(" ", "-"))
        build = os.path.join(case_dir, "build")
        os.makedirs(build)
        payload = make_payload(case_dir)
        if prefix:
            for path, _, _ in os.walk(case_dir):
                os.chown(path, NOBODY, NOBODY)

        status, output = run(prefix + [
            "cmake", "-S", source, "-B", build, "-G", args.generator,
            "-DCMAKE_TOOLCHAIN_FILE=" + toolchain, "-DPATCH_PAYLOAD=" + payload,
            "-DBUILD_TESTING=OFF"])
        if expected is None:
            if status != 0:
                failures.append("%s: refused:\n%s" % (name, output[-1500:]))
            else:
                print("%s (%d bytes): accepted" % (name, os.path.getsize(payload)))
            continue
        # CMake wraps long messages: compare with the line breaks taken out.
        if status == 0 or expected not in " ".join(output.split()):
            failures.append("%s: the configure step was to refuse, saying %r; status %d:\n%s"
                            % (name, expected, status, output[-1500:]))

        status, output = run(prefix + [script, payload, build])
        lines = output.strip().splitlines()
        last = lines[-1] if lines else ""
        if (status == 0 or not last.startswith("build-patch.sh: The payload %s " % payload)
                or expected not in last or "CMake Error" in output):
            failures.append("%s: build-patch.sh was to end with one line saying %r; status %d:\n%s"
                            % (name, expected, status, output[-1500:]))
        else:
            print("%s: refused: %s" % (name, last))
    if reachable:
        shutil.rmtree(reachable, ignore_errors=True)
    finish(args.work, failures)


if __name__ == "__main__":
    main()
