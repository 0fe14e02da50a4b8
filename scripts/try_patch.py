#!/usr/bin/env python3
"""Runs a patch as a player would, under Wine, and says what the player sees.

  try-patch.sh PATCH.exe [--code-page 1251|1252|932] [--no-game] [--no-maps]
               [--picture FILE]

Wine is no sandbox: the patch runs with your own rights and sees your
files (Wine's drive Z: is this system's /). Try only patches you built.
A file that is not a 32-bit Windows program (PE32 executable) is refused
with the reason and never started, since Wine hands Linux programs and #!
scripts to this system to run; one whose layout the installer will refuse
is said to be so, and run.

The patch runs in a 32-bit Wine prefix of this tool's own, made on first
use and kept in ${XDG_CACHE_HOME:-~/.cache}/veldor-patch-try, under an
Xvfb display of its own, with the system's ANSI code page given (1251
unless told). Runs that share that folder take turns: one waits for the
other to end. Each run sets up the game afresh: the registry value that
names C:\\Games\\VELDOR and a %(script)s holding a placeholder;
with --no-game neither the registry key nor the folder, with --no-maps the
folder without maps. The patch is copied to the player's Downloads folder
and started from there. Prints the notice's caption and text as shown, the
exit status, whether the script now equals the payload and the verdict,
and saves a picture of the box: with --picture to FILE, else beside the
patch under a name of the run's set-up and code page (PATCH-notice.png,
PATCH-notice-no-game.png, PATCH-notice-no-maps-cp932.png, ...). An
earlier picture is replaced only once the new one is whole; one that
cannot be replaced is named before anything is installed or started.

Status 0 when the run ends as the installer's does for that set-up: with
the game, its success notice alone, exit status 0 and the script equal to
the payload; with --no-game, "not installed" and status 1; with --no-maps,
"cannot create" and status 22; the script not written in either. 1
otherwise, or for a file that cannot be read or is no Windows program, or
a picture that cannot be replaced; 2 for a wrong command line; 130 when
stopped by Ctrl-C (with one line; the prefix stays, the next run sets the
game up afresh, an earlier picture stays as it was). With its standard
output closed (try-patch.sh PATCH.exe | head -1) the run goes on and its
verdict line goes to standard error.

The prefix, the display, the runner that presses OK and logs each box
(built through wine/CMakeLists.txt on first use) and the picture of the
box are the Wine tooling's, and the game of each set-up and the outcome
it must end with are patchtools/setups.py's (patchtools/ at the
repository's root), its notice's text and status those of notices.txt. Until Wine runs, this needs only Python's standard library.
"""
import argparse
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from patchtools import display, runner
from patchtools.console import reader_gone
from patchtools.game import ROOT, read_game
from patchtools.outcomes import read_outcomes
from patchtools.pe import (PE32_MAGIC, PE_CHARACTERISTICS, PE_MACHINE, PE_OPTIONAL_HEADER,
                           Refused, has_dos_header, locate_payload, pe_offset, word)
from patchtools.setups import PLACEHOLDER, SETUP_OUTCOMES, run_from_downloads, set_game
from patchtools.wine_prefix import (CODE_PAGE_LOCALES, WineFailure, link_marlett, make_prefix,
                                    prefix_env, stop_prefix)

GAME = read_game()
DEFAULT_CODE_PAGE = 1251
# The shell's status for a run stopped by SIGINT (128 + its number).
STATUS_INTERRUPTED = 128 + signal.SIGINT
IMAGE_FILE_EXECUTABLE_IMAGE, IMAGE_FILE_DLL = 0x0002, 0x2000
I386 = 0x14C
# Whether standard output's reader has gone (try-patch.sh ... | head -1).
READER = {"gone": False}


def fail(text):
    print("try-patch.sh: " + text, file=sys.stderr)
    sys.exit(1)


def say(line, flush=False):
    """Prints a line of the report; once its reader has gone, the rest goes
    nowhere and the run goes on (judge_run sends the verdict to standard
    error)."""
    if READER["gone"]:
        return
    try:
        print(line, flush=flush)
    except BrokenPipeError:
        READER["gone"] = True
        reader_gone()


def interrupted(number, frame):
    # A second Ctrl-C must not cut short the clean-up the first one starts.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise KeyboardInterrupt


def not_a_windows_program(data):
    """Why data is not a 32-bit Windows program, or None if it is one."""
    if data[:4] == b"\x7fELF":
        return "it is a Linux (ELF) program"
    if data[:2] == b"#!":
        return "it is a script (it starts with #!)"
    if not has_dos_header(data):
        return "it does not start as one (with MZ)"
    pe = pe_offset(data)
    if pe is None:
        return "it has no PE header (an MS-DOS program, or a damaged file)"
    machine, characteristics = word(data, pe + PE_MACHINE), word(data, pe + PE_CHARACTERISTICS)
    if word(data, pe + PE_OPTIONAL_HEADER) != PE32_MAGIC:
        return "it is not a 32-bit (PE32) program"
    if machine != I386:
        return "it is not for 32-bit x86 processors (machine 0x%x)" % machine
    if characteristics & IMAGE_FILE_DLL or not characteristics & IMAGE_FILE_EXECUTABLE_IMAGE:
        return "it is a DLL or an object file, not a program"
    return None


def default_picture(patch, setup, code_page):
    """PATCH-notice.png, with the set-up and the code page when not the
    default ones, so that each kind of run keeps a picture of its own."""
    name = os.path.splitext(patch)[0] + "-notice"
    if setup != "game":
        name += "-" + setup.replace("_", "-")
    if code_page != DEFAULT_CODE_PAGE:
        name += "-cp%d" % code_page
    return name + ".png"


def claim_picture(picture):
    """A new file beside picture that the run's picture is saved to and
    then renamed over it, made now so that a picture that cannot be
    replaced is named before anything is installed or started."""
    if os.path.isdir(picture):
        fail("the earlier picture %s cannot be replaced: it is a folder (give another with "
             "--picture FILE)" % picture)
    folder, name = os.path.split(picture)
    try:
        handle, partial = tempfile.mkstemp(dir=folder, prefix="." + name + ".", suffix=".partial")
    except OSError as error:
        fail("the picture %s cannot be written in %s: %s (give another with --picture FILE)"
             % (picture, folder, error.strerror))
    os.close(handle)
    return partial


def lock(cache):
    """Holds the cache folder's lock until the process ends, waiting for a
    run that holds it: runs that share the folder share one prefix and one
    game folder."""
    held = open(os.path.join(cache, "lock"), "w")
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        say("Waiting for another try-out in %s to end..." % cache, flush=True)
        fcntl.flock(held, fcntl.LOCK_EX)
    return held


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "veldor-patch-try")


def prepare(cache, env):
    """The prefix, made once and kept, and the runner, built when its
    source has changed."""
    # Marked only once whole, so a making cut short is made again.
    made = os.path.join(cache, "prefix-made")
    if not os.path.exists(made):
        say("Making the Wine prefix in %s (once)..." % env["WINEPREFIX"], flush=True)
        shutil.rmtree(env["WINEPREFIX"], ignore_errors=True)
        make_prefix(env)
        open(made, "w").close()
    # A prefix made by a try-out of version 1.1.0 has no Marlett yet.
    link_marlett(env["WINEPREFIX"])
    return runner.build_runner(os.path.join(cache, "runner"))


def run_patch(patch, picture, cache, setup, code_page):
    """(boxes as (text, caption), exit status, picture's absence or None,
    the script's Unix path) of one run in the prefix; the picture of its
    first box is saved to picture."""
    prefix = os.path.join(cache, "prefix")
    xvfb_pid, screen = display.start_xvfb()
    env = prefix_env(prefix, screen, code_page)
    try:
        runner_exe = prepare(cache, env)
        script = set_game(env, setup)
        boxes, status, no_picture = run_from_downloads(env, runner_exe, cache, patch,
                                                       os.path.basename(patch), picture)
    except (WineFailure, subprocess.SubprocessError, OSError) as failure:
        fail("the run under Wine failed: %s" % failure)
    finally:
        stop_prefix(env)
        display.stop_xvfb(xvfb_pid)
    return boxes, status, no_picture, script


def verdict(setup, boxes, status, written, payload):
    """What is wrong with the run for its set-up, against the outcome the
    set-up must end with, or None when it ended as it should."""
    outcome = read_outcomes()[SETUP_OUTCOMES[setup]]
    wrong = []
    if [shown for shown, _ in boxes] != [outcome.text]:
        wrong.append("the notice is not %r alone" % outcome.text)
    if status != outcome.status:
        wrong.append("exit status %s, not %s" % (status, outcome.status))
    if setup == "game" and written != payload:
        wrong.append("the script is not the payload")
    if setup != "game" and written is not None:
        wrong.append("a script was written")
    return "; ".join(wrong) or None


def try_out(args):
    """Checks the file and the picture's place, runs the patch and reports;
    returns the status."""
    patch = os.path.abspath(args.patch)
    picture = os.path.abspath(args.picture or default_picture(patch, args.setup,
                                                              args.code_page))
    try:
        with open(patch, "rb") as f:
            data = f.read()
    except OSError as error:
        fail("cannot read %s: %s" % (args.patch, error.strerror))
    problem = not_a_windows_program(data)
    if problem:
        fail("%s is not a 32-bit Windows program (PE32 executable): %s. It was not started: "
             "Wine would hand it to this system to run." % (args.patch, problem))
    partial = claim_picture(picture)
    try:
        return judge_run(args, patch, data, picture, partial)
    finally:
        if os.path.exists(partial):
            os.remove(partial)


def judge_run(args, patch, data, picture, partial):
    """Runs the patch, its picture saved to partial and renamed to picture
    once whole, and prints the report; returns the status."""
    try:
        offset, length = locate_payload(data)
        payload = data[offset:offset + length]
    except Refused as reason:
        say("The installer will refuse this patch: %s" % reason, flush=True)
        payload = None

    # Its output is progress, not the report: standard error.
    installed = subprocess.run([os.path.join(ROOT, "scripts", "install-deps.sh"), "--try"],
                               stdout=sys.stderr)
    if installed.returncode != 0:
        fail("what the try-out needs could not be installed (scripts/install-deps.sh --try "
             "ended with status %d)" % installed.returncode)
    cache = cache_dir()
    os.makedirs(cache, exist_ok=True)
    held = lock(cache)
    boxes, status, no_picture, script = run_patch(patch, partial, cache, args.setup,
                                                  args.code_page)
    written = None
    if os.path.exists(script):
        with open(script, "rb") as f:
            written = f.read()
    wrong = verdict(args.setup, boxes, status, written, payload)
    held.close()
    # Any earlier picture is of another run.
    if no_picture is None:
        os.replace(partial, picture)
    elif os.path.exists(picture):
        os.remove(picture)

    say("code page:    %d (%s)" % (args.code_page, CODE_PAGE_LOCALES[args.code_page]))
    for text, caption in boxes:
        say("caption:      %s" % caption)
        say("text:         %s" % text)
    if not boxes:
        say("notice:       none shown")
    say("exit status:  %s" % status)
    say("script:       %s" % (
        "missing" if written is None else
        "equals the payload (%d bytes)" % len(written) if written == payload else
        "unchanged (the placeholder)" if written == PLACEHOLDER else
        "%d bytes, not the payload" % len(written)))
    say("picture:      %s" % (picture if no_picture is None else "none: %s" % no_picture))
    last = "verdict:      %s" % ("wrong: " + wrong if wrong else "as the installer should end")
    say(last, flush=True)
    if READER["gone"]:
        print(last, file=sys.stderr)
    return 1 if wrong else 0


def main():
    signal.signal(signal.SIGINT, interrupted)
    parser = argparse.ArgumentParser(
        prog="try-patch.sh", formatter_class=argparse.RawDescriptionHelpFormatter,
        description=__doc__.split("\n", 1)[1].split("\n\n", 1)[1] % {
            "script": GAME["script"].lstrip("\\")})
    parser.add_argument("patch", metavar="PATCH.exe")
    parser.add_argument("--code-page", type=int, choices=sorted(CODE_PAGE_LOCALES),
                        default=DEFAULT_CODE_PAGE,
                        help="the ANSI code page of the player's system (default %d)"
                        % DEFAULT_CODE_PAGE)
    setups = parser.add_mutually_exclusive_group()
    setups.add_argument("--no-game", action="store_const", dest="setup", const="no_game",
                        default="game", help="the game is not installed")
    setups.add_argument("--no-maps", action="store_const", dest="setup", const="no_maps",
                        help="the game has no maps folder")
    parser.add_argument("--picture", metavar="FILE",
                        help="where the picture of the box goes (default beside the patch: "
                        "PATCH-notice.png, PATCH-notice-no-game-cp932.png, ...)")
    try:
        args = parser.parse_args()
        status = try_out(args)
    except KeyboardInterrupt:
        print("try-patch.sh: stopped by Ctrl-C; the run was not judged", file=sys.stderr)
        status = STATUS_INTERRUPTED
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        reader_gone()
    sys.exit(status)


if __name__ == "__main__":
    main()
