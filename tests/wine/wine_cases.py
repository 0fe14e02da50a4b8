#!/usr/bin/env python3
"""Runs the real installer under Wine, one case of tests/cases.txt at a time.

  wine_cases.py setup    --state DIR --runner EXE --patch NAME=FILE... --payload NAME=FILE...
  wine_cases.py run CASE --state DIR --cases FILE
  wine_cases.py picture CASE --state DIR --cases FILE --picture PNG
  wine_cases.py teardown --state DIR

`setup` makes a 32-bit prefix of the suite's own (code page 1251), starts an
Xvfb display and a persistent wineserver, and prepares every patch file the
cases use. `run` sets the registry and the game folder for one case, starts
the patch through runner.exe (which presses OK on each message box and logs
its bytes) with Wine's relay trace on, and checks the notices, the exit
status, the platform calls and every file under C:. `picture` runs a case
the same way but first saves a picture of its message box, before OK is
pressed. `teardown` stops it all.
"""
import argparse
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

from wine_prefix import make_prefix, prefix_env, start_xvfb, stop_prefix, write_reg_file

GAME_DIR = r"C:\Games\Veldor"
CYRILLIC_DIR = "C:\\\u0418\u0433\u0440\u044b\\VELDOR"  # C:\Игры\VELDOR
TARGET_SUFFIX = r"\maps\subway.scr"
PATCH_DIR = r"C:\dl"
BLANK_PATCH_DIR = r"C:\dl dir"
INSTALL_KEY = r"HKEY_LOCAL_MACHINE\Software\Zarvek INC."

NOTICE_TEXTS = {
    "PATCHED": ("VELDOR поправлены!!!", "Успех"),
    "CANNOT_OPEN": ("Не могу открыть файл! Выйдите из VELDOR или переустановите его.", "<own>"),
    "NO_MEMORY": ("Memory Luck!", "Error"),
    "CANNOT_CREATE": ("Не могу создать файл! Выйдите из VELDOR или переустановите его.", "<target>"),
    "CANNOT_WRITE": ("Не могу записать файл! Выйдите из VELDOR или переустановите его.", "<target>"),
    "NOT_INSTALLED": ("VELDOR не установлены!!!", "Ошибка"),
}

# The installer's own platform calls, in order, for each stage a run reaches.
# SetDefaultDllDirectories comes first in every run.
OPEN_AND_MAP = ["RegOpenKeyExA", "RegQueryValueExA", "GetModuleFileNameA", "CreateFileA",
                "GetFileSize", "CreateFileMappingA", "MapViewOfFile"]
CALLS_BY_STAGE = {
    "no-key": ["RegOpenKeyExA", "MessageBoxA"],
    "no-value": ["RegOpenKeyExA", "RegQueryValueExA", "RegCloseKey", "MessageBoxA"],
    "refused": OPEN_AND_MAP + ["UnmapViewOfFile", "CloseHandle", "CloseHandle", "MessageBoxA"],
    "create": OPEN_AND_MAP + ["SetFileAttributesA", "CreateFileA", "MessageBoxA"],
    "no-view": OPEN_AND_MAP + ["CloseHandle", "CloseHandle", "MessageBoxA", "RegCloseKey"],
    "write": OPEN_AND_MAP + ["SetFileAttributesA", "CreateFileA", "WriteFile", "CloseHandle",
                             "UnmapViewOfFile", "CloseHandle", "CloseHandle", "MessageBoxA"],
}
CALLS_BY_STAGE["done"] = CALLS_BY_STAGE["write"] + ["RegCloseKey"]
RELAY_FUNCTIONS = sorted({name for calls in CALLS_BY_STAGE.values() for name in calls} |
                         {"SetDefaultDllDirectories", "SetDllDirectoryA"})

# A patch file too large for any 32-bit view (sparse on disk), and the room
# left on a "full disk": less than any payload.
HUGE_PATCH_SIZE = 4294901760
FULL_DISK_BYTES = 16384
HASHED_SIZE_LIMIT = 1 << 26

# Top-level folders of C: that belong to Wine, not to the cases.
WINE_OWNED = {"windows", "users", "ProgramData", "Program Files"}


class CaseFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CaseFailure(message)


# --- the prefix --------------------------------------------------------------

def wine_env(state, display=True):
    settings_file = os.path.join(state, "settings.json")
    shown_on = None
    if display and os.path.exists(settings_file):
        with open(settings_file) as f:
            shown_on = json.load(f)["display"]
    return prefix_env(os.path.join(state, "prefix"), shown_on)


def drive_c(state):
    return os.path.join(state, "prefix", "drive_c")


def unix_path(state, windows_path):
    """C:\\a\\b -> <prefix>/drive_c/a/b"""
    check(windows_path[:3].upper() == "C:\\", "not a C: path: " + windows_path)
    return os.path.join(drive_c(state), *windows_path[3:].split("\\"))


def z_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_quiet(args, env, cwd=None, timeout=120):
    # Output goes to a file, not a pipe: Wine's service processes inherit it
    # and outlive the command.
    with open(os.path.join(os.environ.get("TMPDIR", "/tmp"), "wine-cases-%d.log" % os.getpid()),
              "w+") as output:
        result = subprocess.run(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=output, stderr=output, timeout=timeout)
        output.seek(0)
        check(result.returncode == 0, "%s failed (%d): %s" % (" ".join(args), result.returncode,
                                                              output.read()[-2000:]))
        os.unlink(output.name)


def import_registry(state, text):
    path = os.path.join(state, "case.reg")
    write_reg_file(path, text)
    run_quiet(["wine", "regedit", "/S", z_path(path)], wine_env(state))


def sign(state, source, output):
    key, cert = os.path.join(state, "key.pem"), os.path.join(state, "cert.pem")
    run_quiet(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
               "-out", cert, "-days", "2", "-subj", "/CN=Patch author"], os.environ)
    run_quiet(["osslsigncode", "sign", "-certs", cert, "-key", key, "-in", source,
               "-out", output], os.environ)


def setup(args):
    state = args.state
    teardown(args)
    shutil.rmtree(state, ignore_errors=True)
    os.makedirs(os.path.join(state, "patches"))
    settings = {"patches": {}, "payloads": {}}

    xvfb_pid, display = start_xvfb()
    settings.update(xvfb_pid=xvfb_pid, display=display)
    with open(os.path.join(state, "settings.json"), "w") as f:
        json.dump(settings, f)

    make_prefix(wine_env(state))
    # Unmanaged windows show at once without a window manager; the relay
    # trace covers just the functions the cases look at.
    import_registry(state, '[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\n"Managed"="N"\n\n'
                    '[HKEY_CURRENT_USER\\Software\\Wine\\Debug]\n'
                    '"RelayInclude"="%s"\n' % ";".join(RELAY_FUNCTIONS))
    shutil.copy(args.runner, os.path.join(state, "runner.exe"))

    payloads = dict(item.split("=", 1) for item in args.payload)
    patches = dict(item.split("=", 1) for item in args.patch)
    made = os.path.join(state, "patches")
    for name, source in patches.items():
        shutil.copy(source, os.path.join(made, name + ".exe"))
    with open(patches["sample"], "rb") as f:
        sample = f.read()
    with open(os.path.join(made, "damaged.exe"), "wb") as f:
        f.write(sample[:-1] + bytes([sample[-1] ^ 0xFF]))
    with open(os.path.join(made, "extra.exe"), "wb") as f:
        f.write(sample + b"0123456789")
    sign(state, patches["sample"], os.path.join(made, "signed.exe"))
    for name in ["damaged", "extra", "signed", "bare", "huge"]:
        payloads.setdefault(name, payloads["sample"])
    settings["payloads"] = {name: os.path.abspath(path) for name, path in payloads.items()}
    with open(os.path.join(state, "settings.json"), "w") as f:
        json.dump(settings, f)


def teardown(args):
    settings_file = os.path.join(args.state, "settings.json")
    if not os.path.exists(settings_file):
        return
    with open(settings_file) as f:
        settings = json.load(f)
    stop_prefix(wine_env(args.state))
    try:
        os.kill(settings["xvfb_pid"], signal.SIGTERM)
    except ProcessLookupError:
        pass
    os.remove(settings_file)


# --- one case ----------------------------------------------------------------

def read_cases(path):
    columns = ["name", "where", "registry", "start", "patch", "target", "display", "notices",
               "status", "stage", "fault"]
    cases = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                fields = line.split()
                check(len(fields) == len(columns), "bad case line: " + line)
                case = dict(zip(columns, fields))
                # Faults are injected only by the stand-in layer.
                check(case["where"] == "native" or case["fault"] == "-",
                      "a fault on a case that runs under Wine: " + line)
                cases[fields[0]] = case
    return cases


def long_dir(length):
    """An install directory whose path is exactly `length` characters."""
    path = r"C:\L"
    while len(path) < length:
        remaining = length - len(path) - 1
        segment = min(remaining, 100)
        if 0 < remaining - segment < 2:
            segment -= 2
        path += "\\" + "d" * segment
    return path


def install_dir(dir_name):
    if dir_name == "game":
        return GAME_DIR
    if dir_name == "game\\":
        return GAME_DIR + "\\"
    if dir_name == "cyrillic":
        return CYRILLIC_DIR
    if dir_name == "empty":
        return ""
    if dir_name.startswith("long"):
        return long_dir(int(dir_name[4:]))
    raise CaseFailure("unknown directory " + dir_name)


def registry_text(registry):
    text = "[-%s]\n\n" % INSTALL_KEY
    if registry == "none":
        return text
    text += "[%s]\n" % INSTALL_KEY
    kind, _, dir_name = registry.partition(":")
    if kind == "key":
        return text
    if kind == "dword":
        return text + '"VELDORDIR"=dword:00000001\n'
    if kind == "zerolength":
        return text + '"VELDORDIR"=hex(1):\n'
    directory = install_dir(dir_name)
    if kind == "sz":
        return text + '"VELDORDIR"="%s"\n' % directory.replace("\\", "\\\\")
    data = directory.encode("cp1251") + (b"\0\0" if kind == "multi" else b"\0")
    code = {"expand": 2, "multi": 7}[kind]
    return text + '"VELDORDIR"=hex(%d):%s\n' % (code, ",".join("%02x" % b for b in data))


def snapshot(state):
    """Every folder and file under C: that is not Wine's own."""
    root = drive_c(state)
    entries = {}
    for top in os.listdir(root):
        if top in WINE_OWNED:
            continue
        for base, dirs, files in os.walk(os.path.join(root, top)):
            entries[os.path.relpath(base, root)] = ("dir", os.stat(base).st_mode)
            for name in files:
                path = os.path.join(base, name)
                digest = None  # a huge sparse patch file is compared by size alone
                if os.stat(path).st_size < HASHED_SIZE_LIMIT:
                    with open(path, "rb") as f:
                        digest = hashlib.sha256(f.read()).hexdigest()
                entries[os.path.relpath(path, root)] = ("file", os.stat(path).st_mode,
                                                        os.stat(path).st_size, digest)
    return entries


def prepare_files(state, case, directory):
    root = drive_c(state)
    for top in os.listdir(root):
        if top not in WINE_OWNED:
            path = os.path.join(root, top)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    if directory:
        game = unix_path(state, directory.rstrip("\\"))
        os.makedirs(game)
        target = os.path.join(game, "maps", "subway.scr")
        if case["target"] != "nomaps":
            os.makedirs(os.path.dirname(target))
        if case["target"] in ("old", "readonly", "held", "full"):
            with open(target, "wb") as f:
                f.write(b"; old subway.scr\r\n" * 3000)
            if case["target"] == "readonly":
                os.chmod(target, 0o444)
    patch_dir = BLANK_PATCH_DIR if case["start"] == "blank" else PATCH_DIR
    os.makedirs(unix_path(state, patch_dir))
    own = patch_dir + "\\patch.exe"
    if case["patch"] == "huge":
        shutil.copy(os.path.join(state, "patches", "bare.exe"), unix_path(state, own))
        os.truncate(unix_path(state, own), HUGE_PATCH_SIZE)
    else:
        shutil.copy(os.path.join(state, "patches", case["patch"] + ".exe"), unix_path(state, own))
    return own


def command_for(start, own):
    """(application or '-', command line) for the runner."""
    return {
        "plain": (own, '"%s"' % own),
        "search": ("-", "patch"),
        "noext": ("-", own[:-len(".exe")]),
        "blank": ("-", own),
        "other": (own, r"C:\windows\system32\notepad.exe"),
        "args": (own, '"%s" /S --force C:\\other.bin' % own),
    }[start]


def decode_relay_string(text):
    """Bytes of a string as Wine's relay trace prints it; None if cut short."""
    if text.endswith('"...'):
        return None
    out = bytearray()
    body = text[1:-1]
    i = 0
    while i < len(body):
        if body[i] == "\\":
            code = body[i + 1]
            if code == "x":
                out.append(int(body[i + 2:i + 4], 16))
                i += 4
                continue
            out += {"n": b"\n", "r": b"\r", "t": b"\t"}.get(code, code.encode("latin-1"))
            i += 2
        else:
            out += body[i].encode("latin-1")
            i += 1
    return bytes(out)


def parse_arguments(text):
    args = []
    for match in re.finditer(r'([0-9a-f]+)(?: ("(?:[^"\\]|\\.)*"(?:\.\.\.)?))?(?:,|$)', text):
        args.append((int(match.group(1), 16),
                     decode_relay_string(match.group(2)) if match.group(2) else None))
    return args


def image_size(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<I", data, pe + 24 + 56)[0]


def own_calls(relay_text, exe_name, size_of_image):
    """The patch's own calls: [(function, [(value, string)], result)]."""
    loaded = re.search(r'^([0-9a-f]{4}):trace:loaddll:\w+ Loaded L"[^"]*\\\\%s" at ([0-9a-f]{8})'
                       % re.escape(exe_name), relay_text, re.M | re.I)
    check(loaded, "the relay trace does not show the patch being loaded")
    thread, base = loaded.group(1), int(loaded.group(2), 16)
    calls = []
    for line in relay_text.splitlines():
        call = re.match(r"%s:Call [\w.]+\.(\w+)\((.*)\) ret=([0-9a-f]{8})$" % thread, line)
        if call and base <= int(call.group(3), 16) < base + size_of_image:
            calls.append([call.group(1), parse_arguments(call.group(2)), None])
            continue
        ret = re.match(r"%s:Ret  [\w.]+\.(\w+)\(\) retval=([0-9a-f]{8}) ret=([0-9a-f]{8})$"
                       % thread, line)
        if ret and base <= int(ret.group(3), 16) < base + size_of_image:
            for pending in reversed(calls):
                if pending[0] == ret.group(1) and pending[2] is None:
                    pending[2] = int(ret.group(2), 16)
                    break
    return calls


def check_calls(calls, case, own, target, notices, payload_length):
    names = [name for name, _, _ in calls]
    check(names[:1] == ["SetDefaultDllDirectories"],
          "the DLL search is not restricted first: %s" % names[:1])
    expected = CALLS_BY_STAGE[case["stage"]]
    check(names[1:] == expected, "calls %s, expected %s" % (names[1:], expected))
    check(calls[0][1][0][0] == 0x800, "SetDefaultDllDirectories flags %x" % calls[0][1][0][0])

    handles = {}
    boxes = []
    for name, args, result in calls[1:]:
        values = [value for value, _ in args]
        strings = [string for _, string in args]
        if name == "RegOpenKeyExA":
            check(values[0] == 0x80000002 and strings[1] == b"Software\\Zarvek INC." and
                  values[2] == 0 and values[3] == 0x20019, "RegOpenKeyExA args %s" % args)
        elif name == "RegQueryValueExA":
            check(strings[1] == b"VELDORDIR" and values[2] == 0, "RegQueryValueExA args %s" % args)
        elif name == "GetModuleFileNameA":
            check(values[0] == 0 and values[2] == 260, "GetModuleFileNameA args %s" % args)
        elif name == "CreateFileA" and "source" not in handles:
            check(strings[0] == own and values[1:] == [0x80000000, 1, 0, 3, 0x10000000, 0],
                  "CreateFileA on the patch file: %s" % args)
            handles["source"] = result
        elif name == "GetFileSize":
            check(values == [handles["source"], 0], "GetFileSize args %s" % args)
            handles["size"] = result
        elif name == "CreateFileMappingA":
            check(values == [handles["source"], 0, 2, 0, handles["size"], 0],
                  "CreateFileMappingA args %s" % args)
            handles["mapping"] = result
        elif name == "MapViewOfFile":
            check(values == [handles["mapping"], 4, 0, 0, 0], "MapViewOfFile args %s" % args)
            handles["view"] = result
        elif name == "SetFileAttributesA":
            check(strings[0] == target and values[1] == 0x80, "SetFileAttributesA %s" % args)
        elif name == "CreateFileA":
            check(strings[0] == target and values[1:] == [0xC0000000, 3, 0, 2, 0x10000000, 0],
                  "CreateFileA on the target: %s" % args)
            handles["target"] = result
        elif name == "WriteFile":
            check(values[0] == handles["target"] and
                  values[1] == handles["view"] + handles["size"] - payload_length and
                  values[2] == payload_length and values[3] != 0 and values[4] == 0,
                  "WriteFile args %s" % args)
        elif name == "MessageBoxA":
            check(values[0] == 0 and values[3] == 0, "MessageBoxA owner/style %s" % args)
            boxes.append((strings[1], strings[2]))
    releases = [(name, args[0][0]) for name, args, _ in calls
                if name in ("CloseHandle", "UnmapViewOfFile")]
    if case["stage"] in ("done", "write"):
        check(releases == [("CloseHandle", handles["target"]),
                           ("UnmapViewOfFile", handles["view"]),
                           ("CloseHandle", handles["mapping"]),
                           ("CloseHandle", handles["source"])], "releases %s" % releases)
    elif case["stage"] == "no-view":
        check(releases == [("CloseHandle", handles["mapping"]),
                           ("CloseHandle", handles["source"])], "releases %s" % releases)
    elif case["stage"] == "refused":
        check(releases == [("UnmapViewOfFile", handles["view"]),
                           ("CloseHandle", handles["mapping"]),
                           ("CloseHandle", handles["source"])], "releases %s" % releases)
    for (text, caption), (shown_text, shown_caption) in zip(notices, boxes):
        check(shown_text is None or shown_text == text, "MessageBoxA text %r" % shown_text)
        check(shown_caption is None or shown_caption == caption,
              "MessageBoxA caption %r" % shown_caption)


def expected_notices(case, own, target):
    notices = []
    for name in case["notices"].split(","):
        text, caption = NOTICE_TEXTS[name]
        caption = {"<own>": own, "<target>": target}.get(caption, caption)
        notices.append((text.encode("cp1251"),
                        caption if isinstance(caption, bytes) else caption.encode("cp1251")))
    return notices


def read_runner_log(path):
    boxes, status = [], None
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields[0] == "notice":
                text, caption, text_w, caption_w = (b"" if hex_text == "-" else
                                                    bytes.fromhex(hex_text)
                                                    for hex_text in fields[1:5])
                # What the player reads is the UTF-16 form: it must be the
                # Windows-1251 reading of the bytes.
                check(text_w.decode("utf-16-le") == text.decode("cp1251") and
                      caption_w.decode("utf-16-le") == caption.decode("cp1251"),
                      "a box shows %r under %r: not the Windows-1251 reading of its bytes"
                      % (text_w.decode("utf-16-le"), caption_w.decode("utf-16-le")))
                boxes.append((text, caption))
            elif fields[0] == "exit":
                status = int(fields[1])
            else:
                raise CaseFailure("runner: " + line.strip())
    return boxes, status


def run_case(args):
    state = args.state
    case = read_cases(args.cases)[args.case]
    with open(os.path.join(state, "settings.json")) as f:
        settings = json.load(f)
    with open(settings["payloads"][case["patch"]], "rb") as f:
        payload = f.read()

    kind, _, dir_name = case["registry"].partition(":")
    directory = install_dir(dir_name) if dir_name else ""
    own = prepare_files(state, case, directory)
    target = (directory + TARGET_SUFFIX).encode("cp1251")
    own_bytes = own.encode("cp1251")
    import_registry(state, registry_text(case["registry"]))
    before = snapshot(state)

    application, command_line = command_for(case["start"], own)
    log = os.path.join(state, "runner.log")
    if os.path.exists(log):
        os.remove(log)
    env = wine_env(state, display=case["display"] == "yes")
    env["WINEDEBUG"] = "-all,+relay,+loaddll"
    if case["start"] == "search":
        env["WINEPATH"] = PATCH_DIR
    started = time.monotonic()
    runner = ["wine", z_path(os.path.join(state, "runner.exe")), z_path(log), application,
              command_line]
    if getattr(args, "box_file", None):  # picture: the box waits to be taken
        runner[2:2] = ["-wait", z_path(args.box_file)]
    if case["target"] == "held":
        runner += ["20000", directory + TARGET_SUFFIX]
    def limit_file_size():
        # Past the limit a write then fails (as on a full disk) instead of
        # the process being killed.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (FULL_DISK_BYTES, FULL_DISK_BYTES))

    run = subprocess.run(runner, env=env, cwd=drive_c(state),
                         preexec_fn=limit_file_size if case["target"] == "full" else None,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, timeout=60)
    relay = run.stderr.decode("latin-1")
    with open(os.path.join(state, "relay-%s.txt" % case["name"]), "w", encoding="latin-1") as f:
        f.write(relay)
    boxes, status = read_runner_log(log)

    notices = expected_notices(case, own_bytes, target)
    check(status == int(case["status"]), "exit status %s, expected %s" % (status,
                                                                           case["status"]))
    if case["display"] == "yes":
        check(boxes == notices, "notices shown %r, expected %r" % (boxes, notices))
    else:
        check(boxes == [], "a notice was shown without a display: %r" % boxes)

    calls = own_calls(relay, "patch.exe", image_size(unix_path(state, own)))
    check_calls(calls, case, own_bytes, target, notices, len(payload))

    after = snapshot(state)
    if int(case["status"]) == 0 or case["stage"] == "write":
        target_path = unix_path(state, directory.rstrip("\\") + TARGET_SUFFIX)
        with open(target_path, "rb") as f:
            written = f.read()
        if case["stage"] == "write":
            # The script was truncated before the write fell short.
            check(len(written) < len(payload), "a short write filled the target")
        else:
            check(written == payload, "the target is %d bytes, not the %d-byte payload"
                  % (len(written), len(payload)))
            check(os.stat(target_path).st_mode & 0o200, "the target is still read-only")
        # The target is the one file that may change.
        key = os.path.relpath(target_path, drive_c(state))
        before.pop(key, None)
        after.pop(key, None)
    changed = sorted(set(before.items()) ^ set(after.items()))
    check(not changed, "files created or changed: %s" % changed)
    print("%s: %s, status %d, %.1f s" % (case["name"], case["notices"], status,
                                         time.monotonic() - started))


# --- pictures of the notices -------------------------------------------------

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
    raise CaseFailure("the box kept changing on the screen")


def take_picture(args):
    """Runs one case as `run` does, and saves a picture of its first message
    box, taken before OK is pressed, to --picture."""
    check(args.picture, "picture needs --picture FILE")
    args.box_file = os.path.join(args.state, "box.txt")
    if os.path.exists(args.box_file):
        os.remove(args.box_file)
    display = wine_env(args.state)["DISPLAY"]
    finished = threading.Event()
    outcome = []  # True once the picture is saved, or what stopped it

    def watch():
        # The runner writes the box's rectangle to box_file and presses OK
        # once the file is gone.
        while not finished.wait(0.02):
            if not os.path.exists(args.box_file):
                continue
            try:
                if not outcome:
                    with open(args.box_file) as f:
                        left, top, right, bottom = map(int, f.read().split())
                    grab_box(display, left, top, right, bottom, args.picture)
                    outcome.append(True)
            except (CaseFailure, OSError, ValueError, subprocess.SubprocessError) as error:
                outcome.append(error)
            finally:
                os.remove(args.box_file)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        run_case(args)
    finally:
        finished.set()
        watcher.join()
    check(outcome, "the case showed no box to take a picture of")
    check(outcome[0] is True, "no picture: %s" % outcome[0])
    print("%s: %s" % (args.case, args.picture))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=["setup", "run", "picture", "teardown"])
    parser.add_argument("case", nargs="?")
    parser.add_argument("--state", required=True)
    parser.add_argument("--cases")
    parser.add_argument("--runner")
    parser.add_argument("--patch", action="append", default=[])
    parser.add_argument("--payload", action="append", default=[])
    parser.add_argument("--picture", help="the PNG file that picture writes")
    args = parser.parse_args()
    args.state = os.path.abspath(args.state)
    try:
        {"setup": setup, "run": run_case, "picture": take_picture,
         "teardown": teardown}[args.action](args)
    except CaseFailure as failure:
        print("FAILED: %s" % failure)
        sys.exit(1)


if __name__ == "__main__":
    main()
