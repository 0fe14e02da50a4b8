"""A Wine prefix of a program's own, as the Wine suite, the try-out and the
benchmark use it: 32-bit and code page 1251 unless asked otherwise, no
installer prompts, a persistent wineserver, windows shown without a window
manager and the Marlett font the boxes' close buttons are drawn with."""
import os
import signal
import subprocess


class WineFailure(Exception):
    """A step under Wine that did not do what it must; its text says what."""


# The Linux locale that gives a Wine process each ANSI code page.
CODE_PAGE_LOCALES = {1251: "ru_RU.UTF-8", 1252: "de_DE.UTF-8", 932: "ja_JP.UTF-8"}

# Registry text that makes windows show at once without a window manager.
UNMANAGED_WINDOWS = '[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\n"Managed"="N"\n'

# The close button of a box is Marlett's "r". Debian's Wine looks for its
# own fonts beside /usr/share/fonts, not in /usr/share/wine/fonts where
# fonts-wine puts them, so each prefix gets Marlett in its Fonts folder;
# without it the button shows the letter.
MARLETT = "/usr/share/wine/fonts/marlett.ttf"

# Debian's loader of 64-bit programs (package wine64); `wine` starts the
# 32-bit regedit even in a 64-bit prefix.
WINE64_LOADER = "/usr/lib/wine/wine64"


def prefix_env(prefix, display=None, code_page=1251, arch="win32"):
    """The environment for every Wine process of the prefix. Each process
    takes its ANSI code page from LC_ALL, so all of them need it. arch
    "win64" makes a 64-bit prefix, where 32-bit programs run under WoW64."""
    env = dict(os.environ, WINEPREFIX=prefix, WINEARCH=arch, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL=CODE_PAGE_LOCALES[code_page])
    for name in ("WINEPATH", "DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    if display:
        env["DISPLAY"] = display
    return env


def make_prefix(env):
    """Makes the prefix with a persistent server, which spares every later
    run Wine's start-up (the server must come first: one that wineboot
    starts would stop after each run), then lets windows show without a
    window manager and gives it Marlett."""
    os.makedirs(env["WINEPREFIX"])
    # Ctrl-C waits until the server is up (its starter ends once the server
    # listens): a server that stop_prefix cannot reach yet would outlive
    # the run.
    caught = []
    handler = signal.signal(signal.SIGINT, lambda *interrupt: caught.append(interrupt))
    try:
        subprocess.Popen(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True).wait()
    finally:
        signal.signal(signal.SIGINT, handler)
    if caught:
        signal.raise_signal(signal.SIGINT)
    subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300,
                   check=True)
    import_registry(env, UNMANAGED_WINDOWS)
    link_marlett(env["WINEPREFIX"])


def link_marlett(prefix):
    """Puts Marlett into the prefix's Fonts folder, if it is not there."""
    if not os.path.isfile(MARLETT):
        raise WineFailure("%s is missing: install fonts-wine" % MARLETT)
    link = os.path.join(prefix, "drive_c", "windows", "Fonts", "marlett.ttf")
    if not os.path.lexists(link):
        os.symlink(MARLETT, link)


def stop_prefix(env):
    subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_quiet(args, env, cwd=None, timeout=120):
    """Runs a command that must succeed; its output only in the failure.
    The output goes to a file, not a pipe: Wine's service processes inherit
    it and outlive the command."""
    with open(os.path.join(os.environ.get("TMPDIR", "/tmp"), "wine-quiet-%d.log" % os.getpid()),
              "w+") as output:
        result = subprocess.run(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=output, stderr=output, timeout=timeout)
        output.seek(0)
        if result.returncode != 0:
            raise WineFailure("%s failed (%d): %s" % (" ".join(args), result.returncode,
                                                      output.read()[-2000:]))
        os.unlink(output.name)


def prefix_processes(prefix):
    """[(Unix process id, its arguments)] of the processes that run with
    WINEPREFIX=prefix; Wine names a process by its arguments."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if ("WINEPREFIX=" + prefix).encode() not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                arguments = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        found.append((int(entry), [word.decode(errors="replace") for word in arguments]))
    return found


def z_path(path):
    """The Windows path of a host file, through Wine's drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def unix_path(prefix, windows_path, letters="c"):
    """C:\\a\\b (or C:/a/b, \\\\?\\C:\\a\\b, \\\\.\\C:\\a\\b) -> <prefix>/drive_c/a/b,
    for the drives of letters, which the prefix keeps in folders of its own
    (never Z:, the host's root)."""
    windows_path = windows_path.replace("/", "\\")
    if windows_path[:4] in ("\\\\?\\", "\\\\.\\"):
        windows_path = windows_path[4:]
    letter = windows_path[:1].lower()
    if windows_path[1:3] != ":\\" or letter not in letters:
        raise WineFailure("not a path of the prefix's own drives: " + windows_path)
    return os.path.join(prefix, "drive_" + letter, *windows_path[3:].split("\\"))


def write_reg_file(path, text):
    """A .reg file for `wine regedit /S` (UTF-16, CRLF), so that a value
    can hold any letter; text uses \\n."""
    with open(path, "wb") as f:
        f.write(("Windows Registry Editor Version 5.00\r\n\r\n" + text)
                .replace("\n", "\r\n").encode("utf-16"))


def import_registry(env, text):
    """Imports registry text (with \\n) into the prefix of env with regedit:
    in a 64-bit prefix the 64-bit one, which names each view's key as a
    player's regedit does."""
    path = os.path.join(env["WINEPREFIX"], "import.reg")
    write_reg_file(path, text)
    loader = WINE64_LOADER if env["WINEARCH"] == "win64" else "wine"
    run_quiet([loader, "regedit", "/S", z_path(path)], env)
    os.remove(path)
