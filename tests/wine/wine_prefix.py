"""A Wine prefix of a program's own, as the Wine suite and the benchmark use
it: 32-bit and code page 1251 unless asked otherwise, no installer prompts,
a persistent wineserver."""
import os
import subprocess


# The Linux locale that gives a Wine process each ANSI code page.
CODE_PAGE_LOCALES = {1251: "ru_RU.UTF-8", 1252: "de_DE.UTF-8", 932: "ja_JP.UTF-8"}


# Registry text that makes windows show at once without a window manager.
UNMANAGED_WINDOWS = '[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\n"Managed"="N"\n'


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
    run Wine's start-up. The server must come first: one that wineboot
    starts would stop after each run."""
    os.makedirs(env["WINEPREFIX"])
    subprocess.Popen(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                     start_new_session=True).wait()
    subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300,
                   check=True)


def stop_prefix(env):
    subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write_reg_file(path, text):
    """A .reg file for `wine regedit /S` (UTF-16, CRLF), so that a value
    can hold any letter; text uses \\n."""
    with open(path, "wb") as f:
        f.write(("Windows Registry Editor Version 5.00\r\n\r\n" + text)
                .replace("\n", "\r\n").encode("utf-16"))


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
        raise RuntimeError("Xvfb did not start")
    return xvfb.pid, ":" + number
