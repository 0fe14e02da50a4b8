#!/usr/bin/env python3
"""Runs the real installer under Wine, one case of tests/cases.txt at a time.

  wine_cases.py setup    --state DIR --runner EXE --patch NAME=FILE... --payload NAME=FILE...
                         [--trust CERTIFICATE...] [--arch win64]
  wine_cases.py run CASE --state DIR --cases FILE [--code-page CP]
  wine_cases.py picture CASE --state DIR --cases FILE --picture PNG [--code-page CP]
  wine_cases.py teardown --state DIR

`setup` makes a prefix of the suite's own (32-bit, or with --arch win64 a
64-bit one where the patch runs under WoW64), starts an Xvfb display and a
persistent wineserver, and prepares every patch file the cases use. `run`
sets the registry and the game folder for one case, starts the patch
through runner.exe (which presses OK on each message box and logs what it
shows) with Wine's relay trace on, and checks the notices as shown, the
exit status, the platform calls and every file under C:, with every Wine
process in the ANSI code page CP (1251 unless given). `picture` runs a case
the same way but first saves a picture of its message box, before OK is
pressed. `teardown` stops it all.
"""
import argparse
import hashlib
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time

import pefile

from expected import long_dir, read_calls, read_folders, read_notices
from relay import own_calls
from wine_prefix import (CODE_PAGE_LOCALES, make_prefix, prefix_env, start_xvfb, stop_prefix,
                         write_reg_file)

TARGET_SUFFIX = r"\maps\subway.scr"
FOLDERS = read_folders()
INSTALL_KEY = r"HKEY_LOCAL_MACHINE\Software\Zarvek INC."

NOTICES = read_notices()
STAGES = read_calls()
MITIGATION_POLICIES = [16, 10, 6]
RELAY_FUNCTIONS = sorted({name for calls in STAGES.values() for name, _ in calls} |
                         {"SetDllDirectoryA", "MessageBoxA"})

# A patch file too large for any 32-bit view (sparse on disk), and the room
# left on a "full disk": less than any payload.
HUGE_PATCH_SIZE = 4294901760
FULL_DISK_BYTES = 16384
HASHED_SIZE_LIMIT = 1 << 26

# Top-level folders of C: that belong to Wine, not to the cases, and the
# case's own folders inside them.
WINE_OWNED = {"windows", "users", "ProgramData", "Program Files", "Program Files (x86)"}
# The folders of tests/folders.txt that lie in one of those (a user's own).
CASE_FOLDERS_IN_WINE_OWNED = sorted({
    os.path.join(*path[3:].split("\\")[:2])
    for kind in ("dir", "own", "beside") for path in FOLDERS[kind].values()
    if path[3:].split("\\")[0] in WINE_OWNED})


class CaseFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CaseFailure(message)


# --- the prefix --------------------------------------------------------------

def wine_env(state, display=True, code_page=1251):
    settings_file = os.path.join(state, "settings.json")
    settings = {}
    if os.path.exists(settings_file):
        with open(settings_file) as f:
            settings = json.load(f)
    return prefix_env(os.path.join(state, "prefix"), settings.get("display") if display else None,
                      code_page, settings.get("arch", "win32"))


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


# Debian's loader of 64-bit programs (package wine64); `wine` starts the
# 32-bit regedit even in a 64-bit prefix.
WINE64_LOADER = "/usr/lib/wine/wine64"


def import_registry(state, text, code_page=1251):
    """Imports text with regedit: in a 64-bit prefix the 64-bit one, which
    names each view's key as a player's regedit does."""
    path = os.path.join(state, "case.reg")
    write_reg_file(path, text)
    env = wine_env(state, code_page=code_page)
    loader = WINE64_LOADER if env["WINEARCH"] == "win64" else "wine"
    run_quiet([loader, "regedit", "/S", z_path(path)], env)


def payload_of(patch):
    """The payload a patch file of the table carries."""
    kind = patch.rsplit("-", 1)[-1]
    return kind if kind in ("random", "odd", "aligned") else "sample"


class Signer:
    """Signs with a throwaway certificate made for this run, and checks
    signatures as a verifier that trusts it (and the certificates given,
    of the patches signed by their build) would."""

    def __init__(self, state, trusted):
        self.key, self.cert = os.path.join(state, "key.pem"), os.path.join(state, "cert.pem")
        run_quiet(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                   self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=Patch author",
                   "-addext", "extendedKeyUsage=codeSigning"], os.environ)
        self.trusted = os.path.join(state, "trusted.pem")
        with open(self.trusted, "w") as bundle:
            for path in [self.cert] + trusted:
                with open(path) as f:
                    bundle.write(f.read())

    def sign(self, source, output, *options):
        run_quiet(["osslsigncode", "sign", *options, "-certs", self.cert, "-key", self.key,
                   "-h", "sha256", "-in", source, "-out", output], os.environ)

    def verifies(self, path):
        return subprocess.run(["osslsigncode", "verify", "-CAfile", self.trusted, "-in", path],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0


SECURITY_ENTRY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]


def certificate_entry(data):
    """Data directory entry 4: the certificate table's file offset (which
    pefile calls its VirtualAddress) and size."""
    return pefile.PE(data=data, fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY_ENTRY]


def with_certificate_entry(data, offset, size):
    pe = pefile.PE(data=data, fast_load=True)
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY_ENTRY]
    entry.VirtualAddress, entry.Size = offset, size
    return bytes(pe.write())


def tampered_patches(signed, unsigned, payload_length):
    """Signed patches changed as a damaged download or a forger would."""
    entry = certificate_entry(signed)
    table_offset, table_size = entry.VirtualAddress, entry.Size
    payload_start = len(unsigned) - payload_length

    flipped = bytearray(signed)
    flipped[payload_start + payload_length // 2] ^= 0xFF
    padding = bytearray(signed)
    check(table_offset > len(unsigned), "the sample payload was not padded")
    padding[len(unsigned)] = 1
    table = signed[table_offset:]
    return {
        "signed-flipped": bytes(flipped),
        "signed-appended": signed + b"0123456789",
        "signed-padding": bytes(padding),
        "signed-cut": signed[:-16],
        "table-past-end": with_certificate_entry(signed, len(signed) + 8, table_size),
        "table-in-image": with_certificate_entry(signed, 512, table_size),
        # The table right after the payload, where no padding aligns it.
        "table-misaligned": with_certificate_entry(unsigned + table, len(unsigned), table_size),
    }


def setup(args):
    state = args.state
    teardown(args)
    shutil.rmtree(state, ignore_errors=True)
    os.makedirs(os.path.join(state, "patches"))
    settings = {"patches": {}, "payloads": {}, "arch": args.arch}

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

    signer = Signer(state, args.trust)
    # Signed variants of the patches given (the pictures need only some).
    signed = {name: patches[source] for name, source in
              [("signed", "sample"), ("signed-odd", "odd"), ("signed-aligned", "aligned")]
              if source in patches}
    for name, source in signed.items():
        signer.sign(source, os.path.join(made, name + ".exe"))
    signer.sign(os.path.join(made, "signed.exe"), os.path.join(made, "nested.exe"), "-nest")
    signer.sign(os.path.join(made, "signed.exe"), os.path.join(made, "twice.exe"))
    accepted = list(signed) + ["nested", "twice"] + [name for name in patches
                                                     if name.endswith("signed")]
    with open(os.path.join(made, "signed.exe"), "rb") as f:
        signed_sample = f.read()
    tampered = tampered_patches(signed_sample, sample, os.path.getsize(payloads["sample"]))
    for name, data in tampered.items():
        with open(os.path.join(made, name + ".exe"), "wb") as f:
            f.write(data)
    # The installer must take what a verifier takes, and refuse the rest.
    for name in accepted:
        check(signer.verifies(os.path.join(made, name + ".exe")),
              "osslsigncode does not verify %s" % name)
    for name in tampered:
        check(not signer.verifies(os.path.join(made, name + ".exe")),
              "osslsigncode verifies the tampered %s" % name)

    names = set(patches) | {"damaged", "extra", "huge", "nested", "twice"} | set(signed) | \
        set(tampered)
    settings["payloads"] = {name: os.path.abspath(payloads.get(name, payloads[payload_of(name)]))
                            for name in names}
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
    columns = ["name", "where", "registry", "start", "own", "patch", "target", "display",
               "notices", "status", "stage", "fault"]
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


def install_dir(dir_name):
    for prefix, (root, letter) in FOLDERS["long"].items():
        if dir_name.startswith(prefix) and dir_name[len(prefix):].isdigit():
            return long_dir(int(dir_name[len(prefix):]), root, letter)
    check(dir_name in FOLDERS["dir"], "unknown directory " + dir_name)
    return FOLDERS["dir"][dir_name]


def registry_views(registry):
    """A registry column as (the 32-bit view's key, the 64-bit view's or
    None): "none", "key", "sz:DIR" and alike."""
    if registry.startswith("sz64:"):
        return "none", "sz" + registry[4:]
    view32, _, view64 = registry.partition("+")
    check(not view64 or view64.startswith("sz64:"), "the 64-bit view holds sz64:DIR")
    return view32, "sz" + view64[4:] if view64 else None


def view_key(view, arch):
    """The key as the 64-bit regedit of a WoW64 prefix names it in each
    view; a 32-bit prefix has one view."""
    if arch == "win32":
        check(view == 32, "a 32-bit prefix has no 64-bit registry view")
        return INSTALL_KEY
    return INSTALL_KEY.replace("Software", r"Software\Wow6432Node") if view == 32 else INSTALL_KEY


def registry_text(registry, arch):
    view32, view64 = registry_views(registry)
    text = "".join("[-%s]\n\n" % view_key(view, arch)
                   for view in ([32] if arch == "win32" else [32, 64]))
    text += key_text(view_key(32, arch), view32)
    if view64:
        text += "\n" + key_text(view_key(64, arch), view64)
    return text


def key_text(key, registry):
    if registry == "none":
        return ""
    text = "[%s]\n" % key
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
    data = (directory + ("\0\0" if kind == "multi" else "\0")).encode("utf-16-le")
    code = {"expand": 2, "multi": 7}[kind]
    return text + '"VELDORDIR"=hex(%d):%s\n' % (code, ",".join("%02x" % b for b in data))


def case_folders(root):
    """The top folders of C: that a case may have made or changed."""
    for top in os.listdir(root):
        if top not in WINE_OWNED:
            yield os.path.join(root, top)
    for inside in CASE_FOLDERS_IN_WINE_OWNED:
        if os.path.exists(os.path.join(root, inside)):
            yield os.path.join(root, inside)


def snapshot(state):
    """Every folder and file under C: that is not Wine's own."""
    root = drive_c(state)
    entries = {}
    for top in case_folders(root):
        for base, dirs, files in os.walk(top):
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


OLD_SCRIPT = b"; old subway.scr\r\n" * 3000


def make_game(state, directory, target_kind):
    game = unix_path(state, directory.rstrip("\\"))
    os.makedirs(game)
    target = os.path.join(game, "maps", "subway.scr")
    if target_kind != "nomaps":
        os.makedirs(os.path.dirname(target))
    if target_kind in ("old", "readonly", "held", "full"):
        with open(target, "wb") as f:
            f.write(OLD_SCRIPT)
        if target_kind == "readonly":
            os.chmod(target, 0o444)


def place_patch(state, name, own):
    os.makedirs(os.path.dirname(unix_path(state, own)), exist_ok=True)
    shutil.copy(os.path.join(state, "patches", name + ".exe"), unix_path(state, own))


def case_directories(registry):
    """(the directory the patch must write to, "" for none; the other
    view's directory, which must stay untouched, or ""): the 32-bit view's
    key decides alone."""
    view32, view64 = registry_views(registry)
    names = [view.partition(":")[2] for view in (view32, view64 or "")]
    if view32 == "none":
        names.reverse()
    return tuple(install_dir(name) if name else "" for name in names)


def prepare_files(state, case, directory, other_directory):
    for path in list(case_folders(drive_c(state))):
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    if directory:
        make_game(state, directory, case["target"])
        dir_name = case["registry"].partition(":")[2]
        if dir_name in FOLDERS["beside"]:
            make_game(state, FOLDERS["beside"][dir_name], "old")
    if other_directory:
        make_game(state, other_directory, "old")
    own = FOLDERS["own"]["blank" if case["start"] == "blank" else case["own"]]
    if case["patch"] == "huge":
        place_patch(state, "bare", own)
        os.truncate(unix_path(state, own), HUGE_PATCH_SIZE)
    else:
        place_patch(state, case["patch"], own)
    if case["own"] in FOLDERS["beside"]:
        # Another patch, of another payload.
        place_patch(state, "random", FOLDERS["beside"][case["own"]])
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
        "console": (own, '"%s"' % own),
        "cmd": (r"C:\windows\system32\cmd.exe", 'cmd /c "%s"' % own),
    }[start]


def image_size(path):
    with open(path, "rb") as f:
        return pefile.PE(data=f.read(4096), fast_load=True).OPTIONAL_HEADER.SizeOfImage


def check_fixed_arguments(name, role, values, strings, own, target, handles, payload):
    """The arguments of each call that do not depend on the run; payload is
    (its offset in the patch file, its length)."""
    if name == "SetDefaultDllDirectories":
        check(values == [0x800], "SetDefaultDllDirectories flags %s" % values)
    elif name == "SetProcessMitigationPolicy":
        # The flags word the buffer holds is not in the trace; its size is.
        check(values[1] != 0 and values[2] == 4, "SetProcessMitigationPolicy args %s" % values)
    elif name == "RegOpenKeyExA":
        # The access mask, of the 32-bit or the 64-bit view, is checked
        # with the order of the opens.
        check(values[0] == 0x80000002 and strings[1] == b"Software\\Zarvek INC." and
              values[2] == 0, "RegOpenKeyExA args %s" % values)
    elif name == "GetConsoleProcessList":
        check(values[0] != 0 and values[1] >= 1, "GetConsoleProcessList args %s" % values)
    elif name == "RegQueryValueExW":
        check(strings[1] == "VELDORDIR" and values[2] == 0, "RegQueryValueExW args %s" % values)
    elif name == "GetModuleFileNameW":
        check(values[0] == 0 and values[2] == 260, "GetModuleFileNameW args %s" % values)
    elif name == "CreateFileW" and role == "source":
        check(strings[0] in (own, None) and values[1:] == [0x80000000, 1, 0, 3, 0x10000000, 0],
              "CreateFileW on the patch file: %s %r" % (values, strings[0]))
    elif name == "GetFileSize":
        check(values == [handles["source"], 0], "GetFileSize args %s" % values)
    elif name == "CreateFileMappingA":
        check(values == [handles["source"], 0, 2, 0, handles["size"], 0],
              "CreateFileMappingA args %s" % values)
    elif name == "MapViewOfFile":
        check(values == [handles["mapping"], 4, 0, 0, 0], "MapViewOfFile args %s" % values)
    elif name == "SetFileAttributesW":
        check(strings[0] in (target, None) and values[1] == 0x80,
              "SetFileAttributesW %s %r" % (values, strings[0]))
    elif name == "CreateFileW":
        check(strings[0] in (target, None) and
              values[1:] == [0xC0000000, 3, 0, 2, 0x10000000, 0],
              "CreateFileW on the target: %s %r" % (values, strings[0]))
    elif name == "WriteFile":
        check(values[0] == handles["target"] and
              values[1] == handles["view"] + payload[0] and
              values[2] == payload[1] and values[3] != 0 and values[4] == 0,
              "WriteFile args %s" % values)
    elif name == "MultiByteToWideChar":
        # From Windows-1251, refusing bytes it lacks, the whole text.
        check(values[:2] == [1251, 8] and values[3] == 0xFFFFFFFF and values[4] != 0 and
              0 < values[5] < 0x80000000, "MultiByteToWideChar args %s" % values)
    elif name == "MessageBoxW":
        check(values[0] == 0 and values[3] == 0, "MessageBoxW owner/style %s" % values)


def expected_calls(case):
    """The calls of a case's run: those of its console and of "start", of
    "view64" for a key in the 64-bit view alone, and of its stage."""
    console = "own-console" if case["start"] == "console" else "console"
    view64 = STAGES["view64"] if case["registry"].startswith("sz64:") else []
    return STAGES[console] + STAGES["start"] + view64 + STAGES[case["stage"]]


def check_calls(calls, case, own, target, notices, payload_offset, payload_length):
    expected = expected_calls(case)
    names = [name for name, _, _ in calls]
    check(names == [name for name, _ in expected],
          "calls %s, expected %s" % (names, [name for name, _ in expected]))

    policies = [args[0][0] for name, args, _ in calls if name == "SetProcessMitigationPolicy"]
    check(policies == MITIGATION_POLICIES, "mitigation policies %s" % policies)
    # The processes on the console: the patch alone with a console of its
    # own, the patch and cmd through cmd, none otherwise.
    attached = [result for name, _, result in calls if name == "GetConsoleProcessList"]
    check(attached == [{"console": 1, "cmd": 2}.get(case["start"], 0)],
          "processes on the console %s" % attached)
    # The 32-bit view, then the 64-bit one only once the key was not there.
    opens = [(args[3][0], result) for name, args, result in calls if name == "RegOpenKeyExA"]
    check([access for access, _ in opens] == [0x20019, 0x20119][:len(opens)] and
          (len(opens) < 2 or opens[0][1] == 2), "registry opens %s" % opens)
    handles = {}
    boxes = []
    releases = ("CloseHandle", "UnmapViewOfFile", "RegCloseKey")
    for (name, args, result), (_, role) in zip(calls, expected):
        values = [value for value, _ in args]
        strings = [string for _, string in args]
        check_fixed_arguments(name, role, values, strings, own, target, handles,
                              (payload_offset, payload_length))
        if name == "GetFileSize":
            handles["size"] = result
        if role and name in releases:
            check(role not in handles or values[0] == handles[role],
                  "%s releases %x, not the %s" % (name, values[0], role))
        elif role and name != "RegOpenKeyExA":
            # The key is an output parameter, which the trace does not show.
            handles[role] = result
        if name == "MessageBoxW":
            boxes.append((strings[1], strings[2]))
    for (text, caption), (shown_text, shown_caption) in zip(notices, boxes):
        check(shown_text is None or shown_text == text, "MessageBoxW text %r" % shown_text)
        check(shown_caption is None or shown_caption == caption,
              "MessageBoxW caption %r" % shown_caption)


def expected_notices(case, own, target):
    """(text, caption) of each notice as the player reads it: a path
    caption is the path, whole."""
    notices = []
    for name in case["notices"].split(","):
        text, caption = NOTICES[name]
        notices.append((text, {"<own>": own, "<target>": target}.get(caption, caption)))
    return notices


# The window class of Wine's console window (conhost).
CONSOLE_WINDOW_CLASS = "WineConsoleClass"


def read_runner_log(path):
    """The boxes as shown, (text, caption) read from the box's window, the
    windows on the screen beside each, and the exit status."""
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
            elif fields[0] == "exit":
                status = int(fields[1])
            else:
                raise CaseFailure("runner: " + line.strip())
    return boxes, beside, status


def run_case(args):
    state = args.state
    case = read_cases(args.cases)[args.case]
    with open(os.path.join(state, "settings.json")) as f:
        settings = json.load(f)
    with open(settings["payloads"][case["patch"]], "rb") as f:
        payload = f.read()

    check((case["where"] == "wow64") == (settings["arch"] == "win64"),
          "the case is for a %s prefix" % ("64-bit" if case["where"] == "wow64" else "32-bit"))
    code_page = getattr(args, "code_page", None) or 1251
    directory, other_directory = case_directories(case["registry"])
    own = prepare_files(state, case, directory, other_directory)
    target = directory + TARGET_SUFFIX
    import_registry(state, registry_text(case["registry"], settings["arch"]), code_page)
    before = snapshot(state)

    application, command_line = command_for(case["start"], own)
    log = os.path.join(state, "runner.log")
    if os.path.exists(log):
        os.remove(log)
    env = wine_env(state, display=case["display"] == "yes", code_page=code_page)
    env["WINEDEBUG"] = "-all,+relay,+loaddll"
    if case["start"] == "search":
        env["WINEPATH"] = own.rsplit("\\", 1)[0]
    started = time.monotonic()
    runner = ["wine", z_path(os.path.join(state, "runner.exe")), z_path(log), application,
              command_line]
    if getattr(args, "box_file", None):  # picture: the box waits to be taken
        runner[2:2] = ["-wait", z_path(args.box_file)]
    if case["start"] in ("console", "cmd"):
        runner[2:2] = ["-console"]
    if case["target"] == "held":
        runner += ["20000", directory + TARGET_SUFFIX]
    def limit_file_size():
        # Past the limit a write then fails (as on a full disk) instead of
        # the process being killed.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (FULL_DISK_BYTES, FULL_DISK_BYTES))

    # Wine's output goes to a file, not a pipe: the desktop process a run
    # starts inherits it and outlives the run, and a pipe would make the
    # case wait until that process exits. A file-size limit holds for every
    # file the run writes, so the "full disk" run keeps the pipe.
    relay_file = os.path.join(state, "relay-%s.txt" % case["name"])
    full = case["target"] == "full"
    with open(relay_file, "wb") as trace:
        run = subprocess.run(runner, env=env, cwd=drive_c(state),
                             preexec_fn=limit_file_size if full else None,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE if full else trace, timeout=60)
        if full:
            trace.write(run.stderr)
    with open(relay_file, encoding="latin-1") as f:
        relay = f.read()
    boxes, beside, status = read_runner_log(log)

    notices = expected_notices(case, own, target)
    check(status == int(case["status"]), "exit status %s, expected %s" % (status,
                                                                           case["status"]))
    if case["display"] == "yes":
        check(boxes == notices, "notices shown %r, expected %r" % (boxes, notices))
    else:
        check(boxes == [], "a notice was shown without a display: %r" % boxes)
    # Started with a console of its own, or from nothing, the player sees
    # the notice alone; the console of cmd, which the patch shares, stays.
    consoles = [title for windows in beside for kind, title in windows
                if kind == CONSOLE_WINDOW_CLASS]
    if case["start"] == "cmd" and boxes:
        check(consoles, "cmd's console window closed under the notice")
    else:
        check(not consoles, "a console window beside the notice: %r" % consoles)

    calls = own_calls(relay, own, image_size(unix_path(state, own)))
    check(calls is not None, "the relay trace does not show the patch being loaded")
    # Where the payload lies in the patch file, found without the
    # installer's rules; only a run that writes needs it.
    payload_offset = None
    if case["stage"] in ("done", "write"):
        with open(unix_path(state, own), "rb") as f:
            payload_offset = f.read().rfind(payload)
    check_calls(calls, case, own, target, notices, payload_offset, len(payload))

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
    parser.add_argument("--trust", action="append", default=[],
                        help="a certificate that signed one of the patches given")
    parser.add_argument("--picture", help="the PNG file that picture writes")
    parser.add_argument("--code-page", type=int, choices=sorted(CODE_PAGE_LOCALES),
                        help="the ANSI code page of every Wine process of the run")
    parser.add_argument("--arch", choices=["win32", "win64"], default="win32",
                        help="setup: a 32-bit prefix, or a 64-bit one (WoW64)")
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
