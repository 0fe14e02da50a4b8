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
import threading

import pefile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "wine"))
from wine_cases import INSTALL_KEY, TARGET_SUFFIX, grab_box, z_path  # noqa: E402
from wine_prefix import (CODE_PAGE_LOCALES, make_prefix, prefix_env, start_xvfb,  # noqa: E402
                         stop_prefix, write_reg_file)
from inspect_patch import Refused, locate_payload  # noqa: E402

RUNNER_SOURCE = os.path.join(ROOT, "tests", "wine", "runner.c")
GAME = r"C:\Games\VELDOR"
DOWNLOADS = r"C:\users\Public\Downloads"
PLACEHOLDER = b"; the game's own maps\\subway.scr, before the patch\r\n"
RUN_TIMEOUT_MS = 20000


def fail(text):
    print("try-patch.sh: " + text, file=sys.stderr)
    sys.exit(1)


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "veldor-patch-try")


def unix_path(prefix, windows_path):
    return os.path.join(prefix, "drive_c", *windows_path[3:].split("\\"))


def quiet(command, env, timeout=120):
    # Output goes to a file, not a pipe: Wine's service processes inherit it
    # and outlive the command.
    with open(os.path.join(env["WINEPREFIX"], "..", "last-command.log"), "w+") as log:
        result = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=log, timeout=timeout)
        log.seek(0)
        if result.returncode != 0:
            fail("%s failed (%d): %s" % (" ".join(command), result.returncode,
                                         log.read()[-1500:]))


def prepare(cache, env):
    """The prefix and the runner, made once and kept."""
    runner = os.path.join(cache, "runner.exe")
    if not os.path.exists(os.path.join(env["WINEPREFIX"], "system.reg")):
        print("Making the Wine prefix in %s (once)..." % env["WINEPREFIX"], flush=True)
        shutil.rmtree(env["WINEPREFIX"], ignore_errors=True)
        make_prefix(env)
        reg = os.path.join(cache, "settings.reg")
        # Unmanaged windows show at once without a window manager.
        write_reg_file(reg, '[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\n"Managed"="N"\n')
        quiet(["wine", "regedit", "/S", z_path(reg)], env)
    if (not os.path.exists(runner)
            or os.path.getmtime(runner) < os.path.getmtime(RUNNER_SOURCE)):
        subprocess.run(["i686-w64-mingw32-gcc", "-O2", "-municode", "-static", "-o", runner,
                        RUNNER_SOURCE], check=True)
    return runner


def set_game(prefix, env, cache, no_game, no_maps):
    """The game as the player has it; returns the script's Unix path."""
    game = unix_path(prefix, GAME)
    shutil.rmtree(game, ignore_errors=True)
    text = "[-%s]\n\n" % INSTALL_KEY
    if not no_game:
        text += '[%s]\n"VELDORDIR"="%s"\n' % (INSTALL_KEY, GAME.replace("\\", "\\\\"))
        os.makedirs(os.path.join(game, "maps") if not no_maps else game)
        if not no_maps:
            with open(unix_path(prefix, GAME + TARGET_SUFFIX), "wb") as f:
                f.write(PLACEHOLDER)
    reg = os.path.join(cache, "game.reg")
    write_reg_file(reg, text)
    quiet(["wine", "regedit", "/S", z_path(reg)], env)
    return unix_path(prefix, GAME + TARGET_SUFFIX)


def run_with_picture(command, env, box_file, display, picture):
    """Runs the runner; while it waits at the box, saves the picture.
    Returns what stopped the picture, or None once it is saved."""
    done = threading.Event()
    outcome = []

    def watch():
        while not done.wait(0.02):
            if os.path.exists(box_file):
                try:
                    if not outcome:
                        with open(box_file) as f:
                            grab_box(display, *map(int, f.read().split()), picture)
                        outcome.append(None)
                except Exception as error:  # the run goes on without a picture
                    outcome.append(error)
                finally:
                    os.remove(box_file)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        with open(os.path.join(env["WINEPREFIX"], "..", "run.log"), "w") as log:
            subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                           timeout=RUN_TIMEOUT_MS / 1000 + 40)
    finally:
        done.set()
        watcher.join()
    return outcome[0] if outcome else "no box was shown"


def read_log(path):
    """[(text, caption)] as shown, in UTF-16, and the exit status."""
    boxes, status = [], None
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields[0] == "notice":
                # The last two fields are the text and caption as shown.
                text, caption = ("" if field == "-" else bytes.fromhex(field).decode("utf-16-le")
                                 for field in fields[-2:])
                boxes.append((text, caption))
            elif fields[0] == "exit":
                status = int(fields[1])
            elif fields[0] != "picture-timeout":
                fail("the run did not end: " + line.strip())
    return boxes, status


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
        script = set_game(prefix, env, cache, args.no_game, args.no_maps)
        own = DOWNLOADS + "\\" + os.path.basename(patch)
        os.makedirs(unix_path(prefix, DOWNLOADS), exist_ok=True)
        shutil.copy(patch, unix_path(prefix, own))
        log, box_file = os.path.join(cache, "runner.log"), os.path.join(cache, "box.txt")
        for stale in (log, box_file, picture):
            if os.path.exists(stale):
                os.remove(stale)
        no_picture = run_with_picture(
            ["wine", z_path(runner), "-wait", z_path(box_file), z_path(log), own,
             '"%s"' % own, str(RUN_TIMEOUT_MS)], env, box_file, display, picture)
        boxes, status = read_log(log)
        os.remove(unix_path(prefix, own))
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
