#!/usr/bin/env python3
"""Runs scripts/try-patch.sh on the patch the build wrote, as an author would.

  try_check.py --source DIR --patch PATCH --payload FILE --work DIR

In a cache folder of its own (XDG_CACHE_HOME in the work folder). The
first two runs start at once on that cache, whose prefix making was cut
short by Ctrl-C: both must give their
right answers, one after the other, and only one of them makes the prefix;
the later runs reuse it. Each run must print the notice the installer
shows for its set-up (notices.txt), the exit status and the script's
state, and save a PNG picture of the box; the one of code page 1252 must
be the box 1252/patched.png shows in the set of docs/notices that this
Wine took. Each verdict is tried on a patch
that fails in its way (wrong_patch.c: the right notice, but the script
written wrong or the wrong failure status), and its box's caption must
name the code page asked for. A file that is not a Windows program (a #!
script that would leave a mark if started, a Linux program, an empty
file), a file that is not there and --help must be answered before any
package is installed or anything started, with a PATH that holds no
package tool; so must each kind of file that is not a 32-bit Windows
program (each made from the patch by one change) and a picture that cannot
be replaced. Each mode's picture has a name of its own; a patch the
installer will refuse is said to be so; a second box and a script written
without the game are wrong. Ctrl-C, staged as SIGINT at a chosen moment,
and a closed standard output end with one line and the usual status.
"""
import argparse
import fcntl
import os
import shutil
import signal
import struct
import subprocess
import time
import zlib

from release_run import finish, run

from patchtools.display import pictures_of_this_wine, wine_version
from patchtools.wine_prefix import prefix_processes
from patchtools.game import read_game
from patchtools.outcomes import read_outcomes, read_notices
from patchtools.pe import PE_CHARACTERISTICS, PE_MACHINE, PE_OPTIONAL_HEADER, dword, word
from patchtools.setups import DOWNLOADS, GAME_DIR

HERE = os.path.dirname(os.path.abspath(__file__))
NOTICES = read_notices()
STATUS = {name: outcome.status for name, outcome in read_outcomes().items()}
SCRIPT = GAME_DIR + read_game()["script"]
PAYLOAD_STATE = "equals the payload"
WRONG_STATE = "bytes, not the payload"
# file, options, try-patch.sh's status, (text, caption) shown (caption None:
# any), exit status, script state. The first two run at once.
RUNS = [
    ("patch.exe", [], 0, NOTICES["PATCHED"], STATUS["PATCHED"], PAYLOAD_STATE),
    ("again.exe", ["--no-game"], 0, NOTICES["NOT_INSTALLED"], STATUS["NOT_INSTALLED"],
     "missing"),
    ("patch.exe", ["--no-maps"], 0, (NOTICES["CANNOT_CREATE"][0], SCRIPT),
     STATUS["CANNOT_CREATE"], "missing"),
    ("patch.exe", ["--code-page", "1252", "--picture", "cp1252.png"], 0,
     (NOTICES["PATCHED"][0], None), STATUS["PATCHED"], PAYLOAD_STATE),
    ("appended.exe", [], 1, (NOTICES["CANNOT_OPEN"][0], DOWNLOADS + r"\appended.exe"),
     STATUS["CANNOT_OPEN"], "unchanged (the placeholder)"),
    ("wrong.exe", ["--code-page", "1252"], 1, (NOTICES["PATCHED"][0], "code page 1252"), 0,
     WRONG_STATE),
    ("wrong.exe", ["--no-game", "--code-page", "932"], 1,
     (NOTICES["NOT_INSTALLED"][0], "code page 932"), 22, "missing"),
    ("wrong.exe", ["--no-maps"], 1, (NOTICES["CANNOT_CREATE"][0], "code page 1251"), 1,
     "missing"),
    ("extra.exe", ["--no-game"], 1, (NOTICES["NOT_INSTALLED"][0], "code page 1251"),
     STATUS["NOT_INSTALLED"], WRONG_STATE),
    ("extra.exe", ["--no-maps"], 1, (NOTICES["CANNOT_CREATE"][0], "code page 1251"),
     STATUS["CANNOT_CREATE"], "missing"),
]
# What a run must say beside its fields: file and options -> words.
SAID = {
    ("appended.exe",): "The installer will refuse this patch: ",
    ("extra.exe", "--no-game"): "verdict:      wrong: a script was written",
    ("extra.exe", "--no-maps"): "verdict:      wrong: the notice is not %r alone"
                                % NOTICES["CANNOT_CREATE"][0],
}
# Where a run's picture goes without --picture: beside the patch, named
# by its set-up and code page (1251 being the default).
PICTURE_SUFFIXES = {(): "-notice.png", ("--no-game",): "-notice-no-game.png",
                    ("--no-maps",): "-notice-no-maps.png",
                    ("--code-page", "1252"): "-notice-cp1252.png",
                    ("--no-game", "--code-page", "932"): "-notice-no-game-cp932.png",
                    ("--no-maps", "--code-page", "932"): "-notice-no-maps-cp932.png"}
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
    ("text.exe", [], 1, "it does not start as one (with MZ)"),
    ("dos.exe", [], 1, "it has no PE header (an MS-DOS program, or a damaged file)"),
    ("pe32plus.exe", [], 1, "it is not a 32-bit (PE32) program"),
    ("arm.exe", [], 1, "it is not for 32-bit x86 processors (machine 0x1c4)"),
    ("dll.exe", [], 1, "it is a DLL or an object file, not a program"),
    # A folder stands at the picture's place (planted by main).
    ("patch.exe", ["--no-maps", "--code-page", "932"], 1,
     "patch-notice-no-maps-cp932.png cannot be replaced: it is a folder"),
    ("patch.exe", ["--picture", "nowhere/box.png"], 1,
     "/nowhere/box.png cannot be written in "),
]


def not_programs(patch):
    """Files that are not 32-bit Windows programs, all but the first two
    the patch with one or two header words changed: name -> bytes."""
    pe = dword(patch, 0x3C)

    def changed(*edits):
        data = bytearray(patch)
        for at, value in edits:
            struct.pack_into("<H", data, at, value)
        return bytes(data)
    return {"text.exe": b"A plain text file, longer than the 64 bytes of an MS-DOS header.\n" * 2,
            "dos.exe": b"MZ" + bytes(62) + b"an MS-DOS program's code",
            "pe32plus.exe": changed((pe + PE_OPTIONAL_HEADER, 0x20B), (pe + PE_MACHINE, 0x8664)),
            "arm.exe": changed((pe + PE_MACHINE, 0x1C4)),
            "dll.exe": changed((pe + PE_CHARACTERISTICS,
                                word(patch, pe + PE_CHARACTERISTICS) | 0x2000))}


def wrong_patch(work, payload, name="wrong.exe", defines=()):
    """wrong_patch.c built for the payload, with the payload appended."""
    exe = os.path.join(work, name)

    def wide(text):
        return 'L"%s"' % text.replace("\\", "\\\\")
    subprocess.run(["i686-w64-mingw32-gcc", "-O2", "-municode", "-mwindows", "-o", exe,
                    os.path.join(HERE, "wrong_patch.c"),
                    "-DPAYLOAD_LENGTH=%du" % len(payload),
                    "-DPAYLOAD_CRC32=0x%08xu" % zlib.crc32(payload),
                    "-DGAME_DIR=" + wide(GAME_DIR), "-DSCRIPT_PATH=" + wide(SCRIPT),
                    "-DTEXT_PATCHED=" + wide(NOTICES["PATCHED"][0]),
                    "-DTEXT_NOT_INSTALLED=" + wide(NOTICES["NOT_INSTALLED"][0]),
                    "-DTEXT_CANNOT_CREATE=" + wide(NOTICES["CANNOT_CREATE"][0]), *defines],
                   check=True)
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
    picture = os.path.splitext(path)[0] + PICTURE_SUFFIXES.get(tuple(options), "")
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


def said_wrong(name, options, output):
    words = SAID.get((name, *options))
    return ["it does not say %r" % words] if words and words not in output else []


def one_line_and_status(label, process, status, line_words):
    """What is wrong with how a run stopped early ended: its status, and
    one line on standard error holding line_words, no traceback."""
    output, errors = process.communicate(timeout=120)
    output = output or ""
    if (process.returncode != status or len(errors.splitlines()) != 1
            or line_words not in errors or "Traceback" in output + errors):
        return ["%s: status %d, expected %d with one line saying %r on standard error:\n"
                "%s%s" % (label, process.returncode, status, line_words, output, errors)]
    print("%s: status %d, %s" % (label, status, errors.strip()[:100]))
    return []


def wait_for_line(process, words):
    """Reads the run's output up to a line holding words; False if it ends
    first."""
    for line in process.stdout:
        if words in line:
            return True
    return False


def ctrl_c(label, command, env, cwd, moment, cache):
    """Starts the run and, once moment(process) says its moment has come,
    sends it SIGINT as Ctrl-C would; what is wrong with how it ended and
    what it left: a Wine process of the prefix, a half-written picture."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env, cwd=cwd)
    if not moment(process):
        process.kill()
        return ["Ctrl-C %s: the moment never came:\n%s" % (label, "".join(process.communicate()))]
    process.send_signal(signal.SIGINT)
    failures = one_line_and_status("Ctrl-C " + label, process, 130, "stopped by Ctrl-C")
    # wineserver -k may take a moment to end what it stops.
    for _ in range(50):
        running = [" ".join(arguments)
                   for _, arguments in prefix_processes(os.path.join(cache, "prefix"))]
        if not running:
            break
        time.sleep(0.1)
    if running:
        failures.append("Ctrl-C %s left Wine processes %s" % (label, running))
    left = [name for name in os.listdir(cwd) if name.endswith(".partial")]
    if left:
        failures.append("Ctrl-C %s left %s" % (label, left))
    return failures


def ctrl_c_before_runs(script, work, env, cache):
    """Ctrl-C while waiting for another try-out's lock, and while the
    prefix is being made (the next runs must make it whole)."""
    command = [script, os.path.join(work, "patch.exe")]
    os.makedirs(cache)
    with open(os.path.join(cache, "lock"), "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        failures = ctrl_c("waiting for the lock", command, env, work,
                          lambda process: wait_for_line(process, "Waiting for another"), cache)
    failures += ctrl_c("making the prefix", command, env, work,
                       lambda process: wait_for_line(process, "Making the Wine prefix"), cache)
    if os.path.exists(os.path.join(cache, "prefix-made")):
        failures.append("a prefix cut short by Ctrl-C is marked as made")
    return failures


def ctrl_c_and_closed_pipe(script, work, env, cache):
    """Ctrl-C while the box is shown: the earlier picture stays as it was.
    Then a run whose standard output is closed from the start (its reader
    gone) after the refusal: it goes on, and its verdict goes to standard
    error."""
    picture = os.path.join(work, "patch-notice.png")
    if not os.path.exists(picture):
        return ["no picture of the first run to keep through Ctrl-C"]
    with open(picture, "rb") as f:
        earlier = f.read()
    box_file = os.path.join(cache, "box.txt")

    def box_shown(process):
        deadline = time.monotonic() + 120
        while not os.path.exists(box_file):
            if process.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.005)
        return True
    failures = ctrl_c("with the box shown", [script, os.path.join(work, "patch.exe")], env, work,
                      box_shown, cache)
    if not os.path.exists(picture):
        failures.append("Ctrl-C with the box shown removed the earlier picture")
    else:
        with open(picture, "rb") as f:
            if f.read() != earlier:
                failures.append("Ctrl-C with the box shown changed the earlier picture")

    read_end, write_end = os.pipe()
    os.close(read_end)
    process = subprocess.Popen([script, os.path.join(work, "appended.exe")],
                               stdin=subprocess.DEVNULL, stdout=write_end,
                               stderr=subprocess.PIPE, text=True, env=env, cwd=work)
    os.close(write_end)
    return failures + one_line_and_status("try-patch.sh appended.exe with its output closed",
                                          process, 1, "verdict:      wrong: ")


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
    for name, data in not_programs(patch).items():
        with open(os.path.join(args.work, name), "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(args.work, "patch-notice-no-maps-cp932.png"))
    os.chmod(os.path.join(args.work, "script.exe"), 0o755)
    shutil.copy(shutil.which("true"), os.path.join(args.work, "linux.exe"))
    wrong_patch(args.work, payload)
    wrong_patch(args.work, payload, "extra.exe", ["-DONE_THING_WRONG"])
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
    failures += ctrl_c_before_runs(script, args.work, env, os.path.join(cache, "veldor-patch-try"))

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
        wrong += said_wrong(name, options, output)
        if wrong:
            failures.append("%s: %s:\n%s" % (label, "; ".join(wrong), output))
        else:
            fields = fields_of(output)
            print("%s: %s / %s, exit %s, script %s, %s"
                  % (label, fields["text"], fields["caption"], fields["exit status"],
                     fields["script"], fields["verdict"]))
    failures += ctrl_c_and_closed_pipe(script, args.work, env,
                                       os.path.join(cache, "veldor-patch-try"))
    finish(args.work, failures)


if __name__ == "__main__":
    main()
