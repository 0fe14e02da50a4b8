#!/usr/bin/env python3
"""Runs scripts/try-patch.sh on the patch the build wrote, as an author would.

  try_check.py --source DIR --patch PATCH --payload FILE --work DIR

In a cache folder of its own (XDG_CACHE_HOME in the work folder). The
first two runs start at once on that fresh cache: both must give their
right answers, one after the other, and only one of them makes the prefix;
the later runs reuse it. Each run must print the notice the installer
shows for its set-up (tests/notices.txt), the exit status and the script's
state, and save a PNG picture of the box; the one of code page 1252 must
be the box 1252/patched.png shows in the set of docs/notices that this
Wine took. Each verdict is tried on a patch
that fails in its way (wrong_patch.c: the right notice, but the script
written wrong or the wrong failure status), and its box's caption must
name the code page asked for. A file that is not a Windows program (a #!
script that would leave a mark if started, a Linux program, an empty
file), a file that is not there and --help must be answered before any
package is installed or anything started, with a PATH that holds no
package tool.
"""
import argparse
import os
import shutil
import subprocess
import sys
import zlib

from release_run import finish, run

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "wine"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
from display import pictures_of_this_wine, wine_version  # noqa: E402
from game import read_game  # noqa: E402
from outcomes import read_notices  # noqa: E402
from try_patch import GAME_DIR  # noqa: E402

NOTICES = read_notices()
SCRIPT = GAME_DIR + read_game()["script"]
DOWNLOADS = r"C:\users\Public\Downloads"
PAYLOAD_STATE = "equals the payload"
WRONG_STATE = "bytes, not the payload"
# file, options, try-patch.sh's status, (text, caption) shown (caption None:
# any), exit status, script state. The first two run at once.
RUNS = [
    ("patch.exe", [], 0, NOTICES["PATCHED"], 0, PAYLOAD_STATE),
    ("again.exe", ["--no-game"], 0, NOTICES["NOT_INSTALLED"], 1, "missing"),
    ("patch.exe", ["--no-maps"], 0, (NOTICES["CANNOT_CREATE"][0], SCRIPT), 22, "missing"),
    ("patch.exe", ["--code-page", "1252", "--picture", "cp1252.png"], 0,
     (NOTICES["PATCHED"][0], None), 0, PAYLOAD_STATE),
    ("appended.exe", [], 1, (NOTICES["CANNOT_OPEN"][0], DOWNLOADS + r"\appended.exe"), 22,
     "unchanged (the placeholder)"),
    ("wrong.exe", ["--code-page", "1252"], 1, (NOTICES["PATCHED"][0], "code page 1252"), 0,
     WRONG_STATE),
    ("wrong.exe", ["--no-game", "--code-page", "932"], 1,
     (NOTICES["NOT_INSTALLED"][0], "code page 932"), 22, "missing"),
    ("wrong.exe", ["--no-maps"], 1, (NOTICES["CANNOT_CREATE"][0], "code page 1251"), 1,
     "missing"),
]
# Pictures that must be the box as docs/notices shows it, the close
# button drawn with Marlett among the rest (scripts/screenshots.sh takes
# those again), in the set this Wine took: the picture's file name -> the
# documented one in that set.
DOCUMENTED_PICTURES = {"cp1252.png": os.path.join("1252", "patched.png")}
# Answered before anything is installed or started: file, options, status,
# words of the answer.
REFUSALS = [
    ("script.exe", [], 1, "script.exe is not a 32-bit Windows program (PE32 executable): it is "
     "a script (it starts with #!). It was not started"),
    ("linux.exe", [], 1, "it is a Linux (ELF) program. It was not started"),
    ("empty.exe", [], 1, "it does not start as one (with MZ)"),
    ("missing.exe", [], 1, "missing.exe: No such file or directory"),
    ("patch.exe", ["--help"], 0, "Wine is no sandbox"),
]


def wrong_patch(work, payload):
    """wrong_patch.c built for the payload, with the payload appended."""
    exe = os.path.join(work, "wrong.exe")

    def wide(text):
        return 'L"%s"' % text.replace("\\", "\\\\")
    subprocess.run(["i686-w64-mingw32-gcc", "-O2", "-municode", "-mwindows", "-o", exe,
                    os.path.join(HERE, "wrong_patch.c"),
                    "-DPAYLOAD_LENGTH=%du" % len(payload),
                    "-DPAYLOAD_CRC32=0x%08xu" % zlib.crc32(payload),
                    "-DGAME_DIR=" + wide(GAME_DIR), "-DSCRIPT_PATH=" + wide(SCRIPT),
                    "-DTEXT_PATCHED=" + wide(NOTICES["PATCHED"][0]),
                    "-DTEXT_NOT_INSTALLED=" + wide(NOTICES["NOT_INSTALLED"][0]),
                    "-DTEXT_CANNOT_CREATE=" + wide(NOTICES["CANNOT_CREATE"][0])], check=True)
    with open(exe, "ab") as f:
        f.write(payload)


def fields_of(output):
    fields = {}
    for line in output.splitlines():
        key, _, value = line.partition(":")
        fields.setdefault(key, value.strip())
    return fields


def check_run(source, path, options, code, output, wanted, number):
    """What is wrong with one run's answer."""
    status_wanted, notice, status, state = wanted
    fields = fields_of(output)
    picture = os.path.splitext(path)[0] + "-notice.png"
    if "--picture" in options:
        picture = os.path.join(os.path.dirname(path), options[options.index("--picture") + 1])
    wrong = []
    if code != status_wanted:
        wrong.append("status %d, not %d" % (code, status_wanted))
    shown = (fields.get("text"), fields.get("caption"))
    if shown[0] != notice[0] or notice[1] is not None and shown[1] != notice[1]:
        wrong.append("shows %r, not %r" % (shown, notice))
    if fields.get("exit status") != str(status):
        wrong.append("exit status %s, not %d" % (fields.get("exit status"), status))
    if state not in fields.get("script", ""):
        wrong.append("the script is %r, not %r" % (fields.get("script"), state))
    if not fields.get("verdict", "").startswith("wrong: " if status_wanted else "as the"):
        wrong.append("the verdict is %r" % fields.get("verdict"))
    with open(picture, "rb") if os.path.exists(picture) else open(os.devnull, "rb") as f:
        if fields.get("picture") != picture or not f.read(8).startswith(b"\x89PNG"):
            wrong.append("no PNG picture at %s" % picture)
    documented = DOCUMENTED_PICTURES.get(os.path.basename(picture))
    pictures = pictures_of_this_wine(os.path.join(source, "docs", "notices"))
    if documented and pictures is None:
        wrong.append("docs/notices has no pictures taken with %s (scripts/screenshots.sh "
                     "FOLDER takes them)" % wine_version())
    elif documented and os.path.exists(picture):
        documented = os.path.join(pictures, documented)
        with open(picture, "rb") as f, open(documented, "rb") as g:
            if f.read() != g.read():
                wrong.append("the picture %s is not the box of %s" % (picture, documented))
    if number > 1 and "Making the Wine prefix" in output:
        wrong.append("the prefix was made again")
    return wrong


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--source", "--patch", "--payload", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    cache = os.path.join(args.work, "cache")
    env = dict(os.environ, XDG_CACHE_HOME=cache)
    with open(args.patch, "rb") as f:
        patch = f.read()
    with open(args.payload, "rb") as f:
        payload = f.read()
    mark = os.path.join(args.work, "started")
    files = {"patch.exe": patch, "again.exe": patch, "appended.exe": patch + b"\0",
             "script.exe": b"#!/bin/sh\ntouch '%s'\n" % mark.encode(), "empty.exe": b""}
    for name, data in files.items():
        with open(os.path.join(args.work, name), "wb") as f:
            f.write(data)
    os.chmod(os.path.join(args.work, "script.exe"), 0o755)
    shutil.copy(shutil.which("true"), os.path.join(args.work, "linux.exe"))
    wrong_patch(args.work, payload)
    script = os.path.join(args.source, "scripts", "try-patch.sh")
    failures = []

    # Nothing but what try-patch.sh runs itself: no package tool.
    bare = os.path.join(args.work, "bare-path")
    os.makedirs(bare)
    os.symlink(shutil.which("dirname"), os.path.join(bare, "dirname"))
    for name, options, status, words in REFUSALS:
        code, output = run([script, os.path.join(args.work, name), *options], cwd=args.work,
                           env=dict(env, PATH=bare))
        label = "try-patch.sh %s" % " ".join([name] + options)
        if code != status or words not in output or os.path.exists(cache):
            failures.append("%s: status %d, expected %d saying %r before anything is "
                            "installed or the cache made:\n%s" % (label, code, status, words,
                                                                   output))
        else:
            print("%s: status %d, %s" % (label, code, output.splitlines()[-1][:100]))
    if os.path.exists(mark):
        failures.append("script.exe was started")

    def command(name, options):
        return [script, os.path.join(args.work, name), *options]
    # The first two at once, on the fresh cache.
    together = [subprocess.Popen(command(name, options), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 env=env) for name, options, *_ in RUNS[:2]]
    results = [process.communicate(timeout=400)[0] for process in together]
    results = [(process.returncode, output) for process, output in zip(together, results)]
    # From the work folder, where a --picture FILE goes.
    results += [run(command(name, options), env=env, timeout=300, cwd=args.work)
                for name, options, *_ in RUNS[2:]]
    made = sum("Making the Wine prefix" in output for _, output in results[:2])
    if made != 1:
        failures.append("the two runs at once on a fresh cache made the prefix %d times" % made)
    for number, (wanted, (code, output)) in enumerate(zip(RUNS, results)):
        name, options = wanted[0], wanted[1]
        label = "try-patch.sh %s" % " ".join([name] + options)
        wrong = check_run(args.source, os.path.join(args.work, name), options, code, output,
                          wanted[2:], number)
        if wrong:
            failures.append("%s: %s:\n%s" % (label, "; ".join(wrong), output))
        else:
            fields = fields_of(output)
            print("%s: %s / %s, exit %s, script %s, %s"
                  % (label, fields["text"], fields["caption"], fields["exit status"],
                     fields["script"], fields["verdict"]))
    finish(args.work, failures)


if __name__ == "__main__":
    main()
