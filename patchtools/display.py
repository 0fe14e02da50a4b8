"""An Xvfb display of a run's own, the picture of a message box on it
that runner.exe -wait holds up until the picture is taken, and the set of
the notices' pictures that this Wine took."""
import contextlib
import os
import signal
import subprocess
import threading
import time

from .wine_prefix import WineFailure

# The file of a set of pictures that names the Wine that took them, as
# `wine --version` prints it.
TAKEN_WITH = "wine.txt"


def start_xvfb():
    """Starts an Xvfb display of its own; returns (pid, display name)."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=[write_end],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number.isdigit():
        raise WineFailure("Xvfb did not start")
    return xvfb.pid, ":" + number


def stop_xvfb(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


def grab_box(display, left, top, right, bottom, path):
    """Saves that part of the screen once two grabs in a row agree, so that
    the box is wholly painted."""
    grab = ["import", "-display", display, "-window", "root", "-crop",
            "%dx%d+%d+%d" % (right - left, bottom - top, left, top), "+repage", "-strip", "png:-"]
    previous = None
    for _ in range(25):
        time.sleep(0.2)
        picture = subprocess.run(grab, stdin=subprocess.DEVNULL, capture_output=True, check=True,
                                 timeout=30).stdout
        if picture == previous:
            with open(path, "wb") as f:
                f.write(picture)
            return
        previous = picture
    raise WineFailure("the box kept changing on the screen")


@contextlib.contextmanager
def box_picture(box_file, display, picture):
    """While a runner started with -wait BOX-FILE runs inside it, saves a
    picture of the first box it shows to picture. Yields a list that ends
    up holding True once the picture is saved, or what stopped it; it stays
    empty if no box was shown."""
    if os.path.exists(box_file):
        os.remove(box_file)
    finished = threading.Event()
    outcome = []

    def watch():
        # The runner writes the box's rectangle to box_file and presses OK
        # once the file is gone.
        while not finished.wait(0.02):
            if not os.path.exists(box_file):
                continue
            try:
                if not outcome:
                    with open(box_file) as f:
                        left, top, right, bottom = map(int, f.read().split())
                    grab_box(display, left, top, right, bottom, picture)
                    outcome.append(True)
            except (WineFailure, OSError, ValueError, subprocess.SubprocessError) as error:
                outcome.append(error)
            finally:
                os.remove(box_file)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        yield outcome
    finally:
        finished.set()
        watcher.join()


def wine_version():
    return subprocess.run(["wine", "--version"], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, check=True).stdout.strip()


def pictures_of_this_wine(notices):
    """The set of pictures under notices (the folder, or a folder in it)
    that this Wine took, None if it took none: Wines draw the box each
    their own way, so a picture is compared byte for byte with one taken
    by the same Wine."""
    version = wine_version()
    for folder in [notices] + sorted(os.path.join(notices, name) for name in os.listdir(notices)):
        taken_with = os.path.join(folder, TAKEN_WITH)
        if os.path.isfile(taken_with):
            with open(taken_with) as f:
                if f.read().strip() == version:
                    return folder
    return None
