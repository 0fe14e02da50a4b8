#!/usr/bin/env python3
"""Takes the pictures of the notices, one for each outcome of a run.

  screenshots.py --patch PATCH.exe --installer INSTALLER.exe --work DIR FOLDER

In a 32-bit Wine prefix made in DIR, under an Xvfb display of its own, it
sets up the game for each outcome (patchtools/setups.py), runs the patch
(the installer alone for "cannot open", a sparse file too large for any
32-bit view for "no memory") through runner.exe, saves a picture of its box
before OK is pressed, and checks that the box's text and the exit status
are those of the outcome in notices.txt: FOLDER/<outcome>.png on a system
whose ANSI code page is 1251, FOLDER/1252/<outcome>.png on one of code page
1252, and `wine --version` in FOLDER/wine.txt. The full disk of "cannot
write" is a tmpfs, which only root mounts. Status 1, with the reason, when
a run does not end as its outcome does.
"""
import argparse
import os
import subprocess
import sys

from patchtools import display, runner
from patchtools.outcomes import read_outcomes
from patchtools.setups import HUGE_PATCH_SIZE, clear_game, run_from_downloads, set_game
from patchtools.wine_prefix import WineFailure, make_prefix, prefix_env, stop_prefix

# picture, notice, set-up, the file started (patch, installer or huge).
PICTURES = [
    ("patched", "PATCHED", "game", "patch"),
    ("not-installed", "NOT_INSTALLED", "no_game", "patch"),
    ("cannot-open", "CANNOT_OPEN", "game", "installer"),
    ("no-memory", "NO_MEMORY", "game", "huge"),
    ("cannot-create", "CANNOT_CREATE", "no_maps", "patch"),
    ("cannot-write", "CANNOT_WRITE", "full_disk", "patch"),
]
CODE_PAGES = [1251, 1252]


def take(args, env, runner_exe, picture, setup, started):
    """Runs one set-up and saves the picture of its box; returns (the box
    texts shown, the exit status)."""
    set_game(env, setup)
    # The installer alone as a player would have it: named as the patch.
    boxes, status, no_picture = run_from_downloads(
        env, runner_exe, args.work, args.installer if started != "patch" else args.patch,
        "patch.exe", picture, HUGE_PATCH_SIZE if started == "huge" else None)
    if no_picture:
        raise WineFailure("no picture: %s" % no_picture)
    return [text for text, _ in boxes], status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--patch", required=True)
    parser.add_argument("--installer", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("folder")
    args = parser.parse_args()
    outcomes = read_outcomes()
    os.makedirs(os.path.join(args.folder, "1252"), exist_ok=True)
    prefix = os.path.join(args.work, "prefix")
    xvfb_pid, screen = display.start_xvfb()
    env = prefix_env(prefix, screen)
    try:
        make_prefix(env)
        runner_exe = runner.build_runner(os.path.join(args.work, "runner"))
        with open(os.path.join(args.folder, display.TAKEN_WITH), "w") as f:
            f.write(display.wine_version() + "\n")
        for code_page in CODE_PAGES:
            # Each code page's processes under a server of their own.
            stop_prefix(env)
            env = prefix_env(prefix, screen, code_page)
            folder = args.folder if code_page == 1251 else os.path.join(args.folder,
                                                                        str(code_page))
            for name, notice, setup, started in PICTURES:
                picture = os.path.join(folder, name + ".png")
                texts, status = take(args, env, runner_exe, picture, setup, started)
                expected = outcomes[notice]
                if texts != [expected.text] or status != expected.status:
                    raise WineFailure("%s: shown %r, status %s; expected %r, status %d"
                                      % (name, texts, status, expected.text, expected.status))
                print(picture, flush=True)
    except (WineFailure, subprocess.SubprocessError, OSError) as failure:
        print("screenshots.sh: %s" % failure, file=sys.stderr)
        return 1
    finally:
        clear_game(prefix)
        stop_prefix(env)
        display.stop_xvfb(xvfb_pid)
    return 0


if __name__ == "__main__":
    sys.exit(main())
