"""The game as the try-out (scripts/try_patch.py) and the notices' pictures
(scripts/screenshots.py) set it up in a prefix of their own, and the
outcome (a notice of notices.txt) each set-up ends with, as the installer's
run ends for a player."""
import os
import shutil
import subprocess

from . import display
from .game import read_game
from .runner import read_runner_log
from .wine_prefix import WineFailure, import_registry, unix_path, z_path

GAME = read_game()
GAME_DIR = r"C:\Games\VELDOR"
# The patch is copied here and started from here.
DOWNLOADS = r"C:\users\Public\Downloads"
PLACEHOLDER = ("; the game's own %s, before the patch\r\n" % GAME["script"].lstrip("\\")).encode()
# game: the game as a player has it; no_game: neither its registry key nor
# its folder; no_maps: the folder without maps; full_disk: the maps folder
# on a disk too small for the payload (a tmpfs, which only root mounts).
SETUP_OUTCOMES = {"game": "PATCHED", "no_game": "NOT_INSTALLED", "no_maps": "CANNOT_CREATE",
                  "full_disk": "CANNOT_WRITE"}
# The full disk's size and the old script's length on it: less than the
# sample payload, even without the old script.
FULL_DISK = (32768, 4096)
# A patch file too large for any 32-bit view of it (sparse on disk).
HUGE_PATCH_SIZE = 4294901760
# How long runner.exe waits for the patch's end.
RUN_TIMEOUT_MS = 20000


def mount_small_disk(folder, size):
    """A tmpfs of size bytes at folder; raises WineFailure where mounting
    is refused, with the reason."""
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=755" % size, "tmpfs",
                             folder], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        raise WineFailure("cannot mount a small tmpfs for the full disk: %s"
                          % result.stderr.strip())


def set_game(env, setup):
    """The game of the set-up in the prefix of env, every earlier one
    removed; returns the script's Unix path. A full disk is unmounted by
    the next call, or by clear_game."""
    prefix = env["WINEPREFIX"]
    key = "HKEY_LOCAL_MACHINE\\" + GAME["key"]
    script = unix_path(prefix, GAME_DIR + GAME["script"])
    clear_game(prefix)
    text = "[-%s]\n\n" % key
    if setup != "no_game":
        text += '[%s]\n"%s"="%s"\n' % (key, GAME["value"], GAME_DIR.replace("\\", "\\\\"))
        maps = os.path.dirname(script)
        os.makedirs(maps if setup != "no_maps" else os.path.dirname(maps))
        placeholder = PLACEHOLDER
        if setup == "full_disk":
            size, length = FULL_DISK
            mount_small_disk(maps, size)
            placeholder = (PLACEHOLDER * (length // len(PLACEHOLDER) + 1))[:length]
        if setup != "no_maps":
            with open(script, "wb") as f:
                f.write(placeholder)
    import_registry(env, text)
    return script


def clear_game(prefix):
    """Removes the game's folder, and the full disk in it."""
    game = unix_path(prefix, GAME_DIR)
    maps = os.path.dirname(unix_path(prefix, GAME_DIR + GAME["script"]))
    if os.path.ismount(maps):
        subprocess.run(["umount", maps], check=True)
    shutil.rmtree(game, ignore_errors=True)


def run_from_downloads(env, runner_exe, work, source, name, picture, size=None):
    """Runs source as a player would, copied into the Downloads folder as
    name (cut or grown to size bytes if given), runner.exe pressing OK on
    its boxes; the picture of its first box goes to picture. Returns (the
    boxes shown, the exit status, why there is no picture or None)."""
    prefix = env["WINEPREFIX"]
    own = DOWNLOADS + "\\" + name
    os.makedirs(unix_path(prefix, DOWNLOADS), exist_ok=True)
    shutil.copy(source, unix_path(prefix, own))
    if size is not None:
        os.truncate(unix_path(prefix, own), size)
    log, box_file = os.path.join(work, "runner.log"), os.path.join(work, "box.txt")
    if os.path.exists(log):
        os.remove(log)
    with display.box_picture(box_file, env["DISPLAY"], picture) as outcome:
        with open(os.path.join(work, "run.log"), "w") as output:
            subprocess.run(["wine", z_path(runner_exe), "-wait", z_path(box_file), z_path(log),
                            own, '"%s"' % own, str(RUN_TIMEOUT_MS)],
                           env=env, stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                           timeout=RUN_TIMEOUT_MS / 1000 + 40)
    os.remove(unix_path(prefix, own))
    no_picture = (None if outcome and outcome[0] is True else
                  outcome[0] if outcome else "no box was shown")
    boxes, _, status = read_runner_log(log)
    return boxes, status, no_picture
