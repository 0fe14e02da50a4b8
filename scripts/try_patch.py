#!/usr/bin/env python3
"""Runs a patch as a player would, under Wine, and says what the player sees.

  try-patch.sh PATCH.exe [--code-page 1251|1252|932] [--no-game] [--no-maps]
               [--picture FILE]

Wine is no sandbox: the patch runs with your own rights and sees your
files (Wine's drive Z: is this system's /). Try only patches you built.
A file that is not a 32-bit Windows program (PE32 executable) is refused
and never started, since Wine hands Linux programs and #! scripts to this
system to run.

The patch runs in a 32-bit Wine prefix of this tool's own, made on first
use and kept in ${XDG_CACHE_HOME:-~/.cache}/veldor-patch-try, under an
Xvfb display of its own, with the system's ANSI code page given (1251
unless told). Runs that share that folder take turns: one waits for the
other to end. Each run sets up the game afresh: the registry value that
names C:\\Games\\VELDOR and a maps\\subway.scr holding a placeholder;
with --no-game neither the registry key nor the folder, with --no-maps the
folder without maps. The patch is copied to the player's Downloads folder
and started from there. Prints the notice's caption and text as shown, the
exit status, whether the script now equals the payload and the verdict,
and saves a picture of the box (--picture, default PATCH-notice.png beside
the patch).

Status 0 when the run ends as the installer's does for that set-up: with
the game, its success notice, exit status 0 and the script equal to the
payload; with --no-game, "not installed" and status 1; with --no-maps,
"cannot create" and status 22; the script not written in either. 1
otherwise, or for a file that cannot be read or is no Windows program; 2
for a wrong command line.

The prefix, the display, the runner that presses OK and logs each box
(built through wine/CMakeLists.txt on first use) and the picture of the
box are the Wine tooling's (wine/); the outcomes expected are those of the
Wine suite's cases of the same set-up (tests/cases.txt and
tests/notices.txt, read as data). Until Wine runs, this needs only
Python's standard library.
"""
import argparse
import fcntl
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "wine"))
import display  # noqa: E402
import runner  # noqa: E402
from game import read_game  # noqa: E402
from inspect_patch import (PE32_MAGIC, PE_OPTIONAL_HEADER, Refused, dword,  # noqa: E402
                           locate_payload, word)
from outcomes import read_cases, read_notices  # noqa: E402
from wine_prefix import (CODE_PAGE_LOCALES, WineFailure, import_registry,  # noqa: E402
                         link_marlett, make_prefix, prefix_env, stop_prefix, unix_path, z_path)

GAME_DIR = r"C:\Games\VELDOR"
DOWNLOADS = r"C:\users\Public\Downloads"
PLACEHOLDER = b"; the game's own maps\\subway.scr, before the patch\r\n"
RUN_TIMEOUT_MS = 20000
# The Wine suite's case whose outcome each set-up must have.
EXPECTED_CASES = {"game": "patched", "no_game": "no-key", "no_maps": "no-maps-folder"}
IMAGE_FILE_EXECUTABLE_IMAGE, IMAGE_FILE_DLL = 0x0002, 0x2000
I386 = 0x14C


def fail(text):
    print("try-patch.sh: " + text, file=sys.stderr)
    sys.exit(1)


def not_a_windows_program(data):
    """Why data is not a 32-bit Windows program, or None if it is one."""
    if data[:4] == b"\x7fELF":
        return "it is a Linux (ELF) program"
    if data[:2] == b"#!":
        return "it is a script (it starts with #!)"
    if len(data) < 64 or data[:2] != b"MZ":
        return "it does not start as one (with MZ)"
    pe = dword(data, 0x3C)
    if len(data) < pe + PE_OPTIONAL_HEADER + 2 or data[pe:pe + 4] != b"PE\0\0":
        return "it has no PE header (an MS-DOS program, or a damaged file)"
    machine, characteristics = word(data, pe + 4), word(data, pe + 22)
    if word(data, pe + PE_OPTIONAL_HEADER) != PE32_MAGIC:
        return "it is not a 32-bit (PE32) program"
    if machine != I386:
        return "it is not for 32-bit x86 processors (machine 0x%x)" % machine
    if characteristics & IMAGE_FILE_DLL or not characteristics & IMAGE_FILE_EXECUTABLE_IMAGE:
        return "it is a DLL or an object file, not a program"
    return None


def lock(cache):
    """Holds the cache folder's lock until the process ends, waiting for a
    run that holds it: runs that share the folder share one prefix and one
    game folder."""
    held = open(os.path.join(cache, "lock"), "w")
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print("Waiting for another try-out in %s to end..." % cache, flush=True)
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
        print("Making the Wine prefix in %s (once)..." % env["WINEPREFIX"], flush=True)
        shutil.rmtree(env["WINEPREFIX"], ignore_errors=True)
        make_prefix(env)
        open(made, "w").close()
    # A prefix made by a try-out of version 1.1.0 has no Marlett yet.
    link_marlett(env["WINEPREFIX"])
    return runner.build_runner(os.path.join(cache, "runner"))


def set_game(cache, env, setup):
    """The game as the player has it; returns the script's Unix path."""
    prefix = env["WINEPREFIX"]
    game_facts = read_game()
    key = "HKEY_LOCAL_MACHINE\\" + game_facts["key"]
    script = GAME_DIR + game_facts["script"]
    game = unix_path(prefix, GAME_DIR)
    shutil.rmtree(game, ignore_errors=True)
    text = "[-%s]\n\n" % key
    if setup != "no_game":
        text += '[%s]\n"%s"="%s"\n' % (key, game_facts["value"], GAME_DIR.replace("\\", "\\\\"))
        os.makedirs(os.path.join(game, "maps") if setup != "no_maps" else game)
        if setup != "no_maps":
            with open(unix_path(prefix, script), "wb") as f:
                f.write(PLACEHOLDER)
    import_registry(env, text)
    return unix_path(prefix, script)


def run_patch(patch, picture, cache, setup, code_page):
    """(boxes as (text, caption), exit status, picture's absence or None,
    the script's Unix path) of one run in the prefix."""
    prefix = os.path.join(cache, "prefix")
    xvfb_pid, screen = display.start_xvfb()
    env = prefix_env(prefix, screen, code_page)
    try:
        runner_exe = prepare(cache, env)
        script = set_game(cache, env, setup)
        own = DOWNLOADS + "\\" + os.path.basename(patch)
        os.makedirs(unix_path(prefix, DOWNLOADS), exist_ok=True)
        shutil.copy(patch, unix_path(prefix, own))
        log, box_file = os.path.join(cache, "runner.log"), os.path.join(cache, "box.txt")
        for stale in (log, picture):
            if os.path.exists(stale):
                os.remove(stale)
        with display.box_picture(box_file, screen, picture) as outcome:
            with open(os.path.join(cache, "run.log"), "w") as output:
                subprocess.run(["wine", z_path(runner_exe), "-wait", z_path(box_file),
                                z_path(log), own, '"%s"' % own, str(RUN_TIMEOUT_MS)],
                               env=env, stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                               timeout=RUN_TIMEOUT_MS / 1000 + 40)
        no_picture = (None if outcome and outcome[0] is True else
                      outcome[0] if outcome else "no box was shown")
        boxes, _, status = runner.read_runner_log(log)
        os.remove(unix_path(prefix, own))
    except (WineFailure, subprocess.SubprocessError, OSError) as failure:
        fail("the run under Wine failed: %s" % failure)
    finally:
        stop_prefix(env)
        display.stop_xvfb(xvfb_pid)
    return boxes, status, no_picture, script


def verdict(setup, boxes, status, written, payload):
    """What is wrong with the run for its set-up, against the Wine suite's
    case of the same set-up, or None when it ended as it should."""
    case = read_cases()[EXPECTED_CASES[setup]]
    text = read_notices()[case["notices"]][0]
    wrong = []
    if [shown for shown, _ in boxes] != [text]:
        wrong.append("the notice is not %r" % text)
    if status != int(case["status"]):
        wrong.append("exit status %s, not %s" % (status, case["status"]))
    if setup == "game" and written != payload:
        wrong.append("the script is not the payload")
    if setup != "game" and written is not None:
        wrong.append("a script was written")
    return "; ".join(wrong) or None


def main():
    parser = argparse.ArgumentParser(prog="try-patch.sh",
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     description=__doc__.split("\n", 1)[1].split("\n\n", 1)[1])
    parser.add_argument("patch", metavar="PATCH.exe")
    parser.add_argument("--code-page", type=int, choices=sorted(CODE_PAGE_LOCALES), default=1251,
                        help="the ANSI code page of the player's system (default 1251)")
    setups = parser.add_mutually_exclusive_group()
    setups.add_argument("--no-game", action="store_const", dest="setup", const="no_game",
                        default="game", help="the game is not installed")
    setups.add_argument("--no-maps", action="store_const", dest="setup", const="no_maps",
                        help="the game has no maps folder")
    parser.add_argument("--picture", metavar="FILE",
                        help="where the picture of the box goes (default PATCH-notice.png)")
    args = parser.parse_args()
    patch = os.path.abspath(args.patch)
    picture = os.path.abspath(args.picture or os.path.splitext(patch)[0] + "-notice.png")
    try:
        with open(patch, "rb") as f:
            data = f.read()
    except OSError as error:
        fail("cannot read %s: %s" % (args.patch, error.strerror))
    problem = not_a_windows_program(data)
    if problem:
        fail("%s is not a 32-bit Windows program (PE32 executable): %s. It was not started: "
             "Wine would hand it to this system to run." % (args.patch, problem))
    try:
        offset, length = locate_payload(data)
        payload = data[offset:offset + length]
    except Refused as reason:
        print("The installer will refuse this patch: %s" % reason)
        payload = None

    installed = subprocess.run([os.path.join(ROOT, "scripts", "install-deps.sh"), "--try"])
    if installed.returncode != 0:
        fail("what the try-out needs could not be installed (scripts/install-deps.sh --try "
             "ended with status %d)" % installed.returncode)
    cache = cache_dir()
    os.makedirs(cache, exist_ok=True)
    held = lock(cache)
    boxes, status, no_picture, script = run_patch(patch, picture, cache, args.setup,
                                                  args.code_page)
    written = None
    if os.path.exists(script):
        with open(script, "rb") as f:
            written = f.read()
    wrong = verdict(args.setup, boxes, status, written, payload)
    held.close()

    print("code page:    %d (%s)" % (args.code_page, CODE_PAGE_LOCALES[args.code_page]))
    for text, caption in boxes:
        print("caption:      %s" % caption)
        print("text:         %s" % text)
    if not boxes:
        print("notice:       none shown")
    print("exit status:  %s" % status)
    print("script:       %s" % (
        "missing" if written is None else
        "equals the payload (%d bytes)" % len(written) if written == payload else
        "unchanged (the placeholder)" if written == PLACEHOLDER else
        "%d bytes, not the payload" % len(written)))
    print("picture:      %s" % (picture if no_picture is None else "none: %s" % no_picture))
    print("verdict:      %s" % ("wrong: " + wrong if wrong else "as the installer should end"))
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
