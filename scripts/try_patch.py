#!/usr/bin/env python3
"""Runs a patch as a player would, under Wine, and says what the player sees.

  try-patch.sh PATCH.exe [--code-page 1251|1252|932] [--no-game] [--no-maps]
               [--picture FILE]

The patch runs in a 32-bit Wine prefix of this tool's own, made on first
use and kept in ${XDG_CACHE_HOME:-~/.cache}/veldor-patch-try, under an
Xvfb display of its own, with the system's ANSI code page given (1251
unless told). Each run sets up the game afresh: the registry value that
names C:\\Games\\VELDOR and a maps\\subway.scr holding a placeholder;
with --no-game neither the registry key nor the folder, with --no-maps the
folder without maps. The patch is copied to the player's Downloads folder
and started from there. Prints the notice's caption and text as shown, the
exit status and whether the script now equals the payload, and saves a
picture of the box (--picture, default PATCH-notice.png beside the patch).
Status 0 when the run ends as it should: with the game, the script
replaced and exit status 0; with --no-game or --no-maps, the script not
written and a failure status. Otherwise 1.

The prefix, the display and the runner that presses OK and logs each box
come from the Wine suite (tests/wine/).
"""
import argparse
import os
import shutil
import subprocess
import sys

import pefile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "wine"))
from wine_cases import (GAME, INSTALL_KEY, TARGET_SUFFIX, CaseFailure, box_picture,  # noqa: E402
                        read_runner_log, run_quiet, unix_path, z_path)
from wine_prefix import (CODE_PAGE_LOCALES, UNMANAGED_WINDOWS, make_prefix,  # noqa: E402
                         prefix_env, start_xvfb, stop_prefix, write_reg_file)
from inspect_patch import Refused, locate_payload  # noqa: E402

RUNNER_SOURCE = os.path.join(ROOT, "tests", "wine", "runner.c")
GAME_DIR = r"C:\Games\VELDOR"
DOWNLOADS = r"C:\users\Public\Downloads"
PLACEHOLDER = b"; the game's own maps\\subway.scr, before the patch\r\n"
RUN_TIMEOUT_MS = 20000


def fail(text):
    print("try-patch.sh: " + text, file=sys.stderr)
    sys.exit(1)


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "veldor-patch-try")


def prepare(cache, env):
    """The prefix and the runner, made once and kept."""
    runner = os.path.join(cache, "runner.exe")
    if not os.path.exists(os.path.join(env["WINEPREFIX"], "system.reg")):
        print("Making the Wine prefix in %s (once)..." % env["WINEPREFIX"], flush=True)
        shutil.rmtree(env["WINEPREFIX"], ignore_errors=True)
        make_prefix(env)
        reg = os.path.join(cache, "settings.reg")
        write_reg_file(reg, UNMANAGED_WINDOWS)
        run_quiet(["wine", "regedit", "/S", z_path(reg)], env)
    if (not os.path.exists(runner)
            or os.path.getmtime(runner) < os.path.getmtime(RUNNER_SOURCE)):
        subprocess.run(["i686-w64-mingw32-gcc", "-O2", "-municode", "-static", "-o", runner,
                        RUNNER_SOURCE], check=True)
    return runner


def set_game(cache, env, no_game, no_maps):
    """The game as the player has it; returns the script's Unix path."""
    game = unix_path(cache, GAME_DIR)
    shutil.rmtree(game, ignore_errors=True)
    text = "[-%s]\n\n" % INSTALL_KEY
    if not no_game:
        text += '[%s]\n"%s"="%s"\n' % (INSTALL_KEY, GAME["value"],
                                        GAME_DIR.replace("\\", "\\\\"))
        os.makedirs(os.path.join(game, "maps") if not no_maps else game)
        if not no_maps:
            with open(unix_path(cache, GAME_DIR + TARGET_SUFFIX), "wb") as f:
                f.write(PLACEHOLDER)
    reg = os.path.join(cache, "game.reg")
    write_reg_file(reg, text)
    run_quiet(["wine", "regedit", "/S", z_path(reg)], env)
    return unix_path(cache, GAME_DIR + TARGET_SUFFIX)


def main():
    parser = argparse.ArgumentParser(prog="try-patch.sh", description=__doc__.splitlines()[0])
    parser.add_argument("patch", metavar="PATCH.exe")
    parser.add_argument("--code-page", type=int, choices=sorted(CODE_PAGE_LOCALES), default=1251,
                        help="the ANSI code page of the player's system (default 1251)")
    parser.add_argument("--no-game", action="store_true", help="the game is not installed")
    parser.add_argument("--no-maps", action="store_true", help="the game has no maps folder")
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
    try:
        offset, length, _, _ = locate_payload(data, pefile.PE(data=data, fast_load=True))
        payload = data[offset:offset + length]
    except (Refused, pefile.PEFormatError) as reason:
        print("The installer will refuse this patch: %s" % reason)
        payload = None

    cache = cache_dir()
    os.makedirs(cache, exist_ok=True)
    prefix = os.path.join(cache, "prefix")
    xvfb_pid, display = start_xvfb()
    env = prefix_env(prefix, display, args.code_page)
    try:
        runner = prepare(cache, env)
        script = set_game(cache, env, args.no_game, args.no_maps)
        own = DOWNLOADS + "\\" + os.path.basename(patch)
        os.makedirs(unix_path(cache, DOWNLOADS), exist_ok=True)
        shutil.copy(patch, unix_path(cache, own))
        log, box_file = os.path.join(cache, "runner.log"), os.path.join(cache, "box.txt")
        for stale in (log, picture):
            if os.path.exists(stale):
                os.remove(stale)
        with box_picture(box_file, display, picture) as outcome:
            with open(os.path.join(cache, "run.log"), "w") as output:
                subprocess.run(["wine", z_path(runner), "-wait", z_path(box_file), z_path(log),
                                own, '"%s"' % own, str(RUN_TIMEOUT_MS)], env=env,
                               stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                               timeout=RUN_TIMEOUT_MS / 1000 + 40)
        no_picture = (None if outcome and outcome[0] is True else
                      outcome[0] if outcome else "no box was shown")
        boxes, _, status = read_runner_log(log)
        os.remove(unix_path(cache, own))
    except CaseFailure as failure:
        fail(str(failure))
    finally:
        stop_prefix(env)
        os.kill(xvfb_pid, 15)

    print("code page:    %d (%s)" % (args.code_page, CODE_PAGE_LOCALES[args.code_page]))
    for text, caption in boxes:
        print("caption:      %s" % caption)
        print("text:         %s" % text)
    if not boxes:
        print("notice:       none shown")
    print("exit status:  %s" % status)
    if not os.path.exists(script):
        state = "missing"
    else:
        with open(script, "rb") as f:
            written = f.read()
        state = ("equals the payload (%d bytes)" % len(written) if written == payload else
                 "unchanged (the placeholder)" if written == PLACEHOLDER else
                 "%d bytes, not the payload" % len(written))
    print("script:       %s" % state)
    print("picture:      %s" % (picture if no_picture is None else "none: %s" % no_picture))
    # With the game in place the patch must patch; without, it must say so
    # and end with a failure status.
    if args.no_game or args.no_maps:
        sys.exit(0 if status not in (None, 0) and not state.startswith("equals") else 1)
    sys.exit(0 if status == 0 and state.startswith("equals") else 1)


if __name__ == "__main__":
    main()
