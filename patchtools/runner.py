"""runner.exe (wine/runner.c): its build through wine/CMakeLists.txt and
the log it writes of the boxes a program showed and how the program ended."""
import os
import subprocess

from .wine_prefix import WineFailure

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNNER_SOURCE = os.path.join(ROOT, "wine")
TOOLCHAIN = os.path.join(ROOT, "cmake", "toolchains", "i686-w64-mingw32.cmake")

# The window class of Wine's console window (conhost).
CONSOLE_WINDOW_CLASS = "WineConsoleClass"
# Log lines beside the boxes and the exit: a picture that was not taken is
# the picture's own failure; the scanner's hold and release.
OTHER_LINES = ("picture-timeout", "hold", "released")


def build_runner(build_dir):
    """Builds runner.exe in build_dir, configuring it there first if need
    be, with the project's cross toolchain; returns its path. A build that
    is up to date costs a moment."""
    log = os.path.join(build_dir, "build.log")
    os.makedirs(build_dir, exist_ok=True)
    with open(log, "w") as output:
        for command in (["cmake", "-S", RUNNER_SOURCE, "-B", build_dir,
                         "-DCMAKE_TOOLCHAIN_FILE=" + TOOLCHAIN],
                        ["cmake", "--build", build_dir]):
            if subprocess.run(command, stdin=subprocess.DEVNULL, stdout=output,
                              stderr=output).returncode != 0:
                with open(log) as f:
                    raise WineFailure("building the runner failed: %s" % f.read()[-2000:])
    return os.path.join(build_dir, "runner.exe")


def read_runner_log(path):
    """The boxes as shown, (text, caption) read from the box's window, the
    windows on the screen beside each, as (class, title), and the exit
    status (None for a timeout)."""
    boxes, beside, status = [], [], None
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields[0] == "notice":
                # The ANSI reading of the box (fields 1, 2) depends on the
                # runner's code page; the player reads the UTF-16 one.
                boxes.append(tuple("" if hex_text == "-" else
                                   bytes.fromhex(hex_text).decode("utf-16-le")
                                   for hex_text in fields[3:5]))
                beside.append([])
            elif fields[0] == "window":
                beside[-1].append((fields[1], "" if fields[2] == "-" else
                                   bytes.fromhex(fields[2]).decode("utf-16-le")))
            elif fields[0] == "unsettled":
                raise WineFailure("runner: the console of conhost %s did not settle: the "
                                  "program's own did not close, or cmd's did not show its "
                                  "window" % fields[1])
            elif fields[0] == "exit":
                status = None if fields[1] == "-" else int(fields[1])
            elif fields[0] not in OTHER_LINES:
                raise WineFailure("runner: " + line.strip())
    return boxes, beside, status
