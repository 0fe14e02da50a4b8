#!/usr/bin/env python3
"""Runs the real installer under Wine, one case of tests/cases.txt at a time.

  wine_cases.py setup    --state DIR --runner EXE --patch NAME=FILE... --payload NAME=FILE...
                         [--signing DIR] [--arch win64]
  wine_cases.py run CASE --state DIR --cases FILE [--code-page CP] [--skip-status N]
  wine_cases.py picture CASE --state DIR --cases FILE --picture PNG [--code-page CP]
  wine_cases.py overlap --state DIR --cases FILE
  wine_cases.py teardown --state DIR

`setup` makes a prefix of the suite's own (32-bit, or with --arch win64 a
64-bit one where the patch runs under WoW64), starts an Xvfb display and a
persistent wineserver, and prepares every patch file the cases use. `run`
sets the registry and the game folder for one case, starts the patch
through runner.exe (which presses OK on each message box and logs what it
shows) with Wine's relay trace on, and checks the notices as shown, the
exit status, the platform calls and every file under C:, with every Wine
process in the ANSI code page CP (1251 unless given); a case that cannot
run here (a full disk needs root to mount) says why and exits with the
status of --skip-status. `picture` runs a case the same way but first
saves a picture of its message box, before OK is pressed. `overlap` runs
two different patches at once, one stopped by gdb right before it writes.
`teardown` stops it all.
"""
import argparse
import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pefile

from expected import (long_dir, read_arguments, read_calls, read_folders, read_game, read_notices,
                      spell_out)
from relay import own_calls
from wine_prefix import (CODE_PAGE_LOCALES, UNMANAGED_WINDOWS, make_prefix, prefix_env,
                         start_xvfb, stop_prefix, write_reg_file)

GAME = read_game()
TARGET_SUFFIX = GAME["script"]
FOLDERS = read_folders()
INSTALL_KEY = "HKEY_LOCAL_MACHINE\\" + GAME["key"]

NOTICES = read_notices()
STAGES = read_calls()
FIXED_ARGUMENTS = read_arguments()
RELAY_FUNCTIONS = sorted({name for repeats in STAGES.values() for calls, _, _ in repeats
                          for name, _ in calls} | {"SetDllDirectoryA", "MessageBoxA"})

# A patch file too large for any 32-bit view (sparse on disk).
HUGE_PATCH_SIZE = 4294901760
# The maps folders of a full disk, a tmpfs each: (its size, the old
# script's length). "full" holds less than the sample payload even without
# the old script; "tight" holds it only once the old script is gone.
SMALL_DISKS = {"full": (32768, 4096), "tight": (65536, 54000)}
# The file that a link at the script names, and where a dangling one points.
LINKED_SCRIPT = FOLDERS["link"]["script"]
DANGLING_TARGET = FOLDERS["link"]["dangling"]
# The attributes of the linked file: read-only (its mode), or hidden and
# system (Wine's extended attribute).
LINKED_READ_ONLY = {"symlink-readonly"}
LINKED_HIDDEN_SYSTEM = {"symlink-hidden"}
LINK_KINDS = {"hardlink", "symlink", "dangling"} | LINKED_READ_ONLY | LINKED_HIDDEN_SYSTEM
# A virus scanner's hold on the new script, by target kind: how long it
# holds it once open, in milliseconds, or 0 for until the notice is up.
SCANNER_HOLD_MS = {"scanned": 500, "scannedlong": 0}
# How the "running game" shares the script it holds: none, reading and
# writing, and deleting too.
HOLD_SHARING = {"held": 0, "heldshared": 3, "helddelete": 7}
# Wine keeps the hidden and system attributes in this extended attribute.
DOS_ATTRIBUTES = "user.DOSATTRIB"
HASHED_SIZE_LIMIT = 1 << 26
# The new script's name beside the target: the process id and an attempt.
NEW_SCRIPT = re.compile(r".*\\~[0-9a-f]{8}[0-9]\.tmp")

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


class CaseSkipped(Exception):
    """A case that cannot run on this machine; its text says why."""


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


# The drives beside C: that the prefix maps to folders of its own, the
# first letter and one near the end; Wine's own Z: is the host's root,
# which no case may write to.
OWN_DRIVES = "ay"


def drive_c(state):
    return os.path.join(state, "prefix", "drive_c")


def drive_folder(state, letter):
    """The folder a drive of the prefix (c or one of OWN_DRIVES) maps to."""
    return os.path.join(state, "prefix", "drive_" + letter)


def unix_path(state, windows_path):
    """C:\\a\\b (or C:/a/b, \\\\?\\C:\\a\\b, \\\\.\\C:\\a\\b, A:\\a\\b) ->
    <prefix>/drive_c/a/b (drive_a/a/b)"""
    windows_path = windows_path.replace("/", "\\")
    if windows_path[:4] in ("\\\\?\\", "\\\\.\\"):
        windows_path = windows_path[4:]
    letter = windows_path[:1].lower()
    check(windows_path[1:3] == ":\\" and letter in "c" + OWN_DRIVES,
          "not a path of the prefix's own drives: " + windows_path)
    return os.path.join(drive_folder(state, letter), *windows_path[3:].split("\\"))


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


# The one recipe for a throwaway code-signing certificate.
MAKE_CERTIFICATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts", "make-certificate.sh")


class Signer:
    """Signs with the throwaway certificate that make-certificate.sh wrote
    to folder (one made for this run without it), and checks signatures as
    a verifier that trusts that certificate would."""

    def __init__(self, state, folder):
        if folder is None:
            folder = os.path.join(state, "signing")
            run_quiet([MAKE_CERTIFICATE, folder], os.environ)
        self.pkcs12 = os.path.join(folder, "signing.p12")
        self.password = os.path.join(folder, "password")
        self.trusted = os.path.join(folder, "certificate.pem")

    def sign(self, source, output, *options):
        run_quiet(["osslsigncode", "sign", *options, "-pkcs12", self.pkcs12, "-readpass",
                   self.password, "-h", "sha256", "-in", source, "-out", output], os.environ)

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
    for letter in OWN_DRIVES:
        os.makedirs(drive_folder(state, letter))
        os.symlink("../drive_" + letter, os.path.join(state, "prefix", "dosdevices", letter + ":"))
    # The relay trace covers just the functions the cases look at.
    import_registry(state, UNMANAGED_WINDOWS + '\n[HKEY_CURRENT_USER\\Software\\Wine\\Debug]\n'
                    '"RelayInclude"="%s"\n' % ";".join(RELAY_FUNCTIONS))
    shutil.copy(args.runner, os.path.join(state, "runner.exe"))

    payloads = dict(item.split("=", 1) for item in args.payload)
    patches = dict(item.split("=", 1) for item in args.patch)
    made = os.path.join(state, "patches")
    for name, source in patches.items():
        shutil.copy(source, os.path.join(made, name + ".exe"))
    with open(patches["sample"], "rb") as f:
        sample = f.read()
    # A payload byte flipped: the last, which the CRC takes byte by byte
    # after its blocks, and one in the middle of the patch whose CRC takes
    # the tables alone.
    with open(os.path.join(made, "damaged.exe"), "wb") as f:
        f.write(sample[:-1] + bytes([sample[-1] ^ 0xFF]))
    if "tables-random" in patches:
        with open(patches["tables-random"], "rb") as f:
            tables = bytearray(f.read())
        tables[-os.path.getsize(payloads["random"]) // 2] ^= 0x01
        with open(os.path.join(made, "damaged-tables.exe"), "wb") as f:
            f.write(tables)
    with open(os.path.join(made, "extra.exe"), "wb") as f:
        f.write(sample + b"0123456789")

    signer = Signer(state, args.signing)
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
        set(tampered) | ({"damaged-tables"} if "tables-random" in patches else set())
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
    unmount_case_disks(args.state)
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
    value = GAME["value"]
    kind, _, dir_name = registry.partition(":")
    if kind == "key":
        return text
    if kind == "dword":
        return text + '"%s"=dword:00000001\n' % value
    if kind == "zerolength":
        return text + '"%s"=hex(1):\n' % value
    directory = install_dir(dir_name)
    if kind == "sz":
        return text + '"%s"="%s"\n' % (value, directory.replace("\\", "\\\\"))
    data = (directory + ("\0\0" if kind == "multi" else "\0")).encode("utf-16-le")
    code = {"expand": 2, "multi": 7}[kind]
    return text + '"%s"=hex(%d):%s\n' % (value, code, ",".join("%02x" % b for b in data))


def case_folders(root):
    """The top folders of C: (root) and of the prefix's other drives of its
    own that a case may have made or changed."""
    for top in os.listdir(root):
        if top not in WINE_OWNED:
            yield os.path.join(root, top)
    for inside in CASE_FOLDERS_IN_WINE_OWNED:
        if os.path.exists(os.path.join(root, inside)):
            yield os.path.join(root, inside)
    for letter in OWN_DRIVES:
        drive = os.path.join(os.path.dirname(root), "drive_" + letter)
        for top in os.listdir(drive):
            yield os.path.join(drive, top)


def snapshot(state):
    """Every folder and file under C: that is not Wine's own."""
    root = drive_c(state)
    entries = {}
    for top in case_folders(root):
        for base, dirs, files in os.walk(top):
            entries[os.path.relpath(base, root)] = ("dir", os.stat(base).st_mode)
            for name in files:
                path = os.path.join(base, name)
                if os.path.islink(path):
                    entries[os.path.relpath(path, root)] = ("link", os.readlink(path))
                    continue
                digest = None  # a huge sparse patch file is compared by size alone
                if os.stat(path).st_size < HASHED_SIZE_LIMIT:
                    with open(path, "rb") as f:
                        digest = hashlib.sha256(f.read()).hexdigest()
                entries[os.path.relpath(path, root)] = ("file", os.stat(path).st_mode,
                                                        os.stat(path).st_size, digest,
                                                        dos_attributes(path))
    return entries


def dos_attributes(path):
    """Wine's record of a file's DOS attributes beyond read-only, which is
    its mode: the extended attribute's value, None without one."""
    try:
        return os.getxattr(path, DOS_ATTRIBUTES, follow_symlinks=False)
    except OSError:
        return None


def hidden_and_system(path):
    try:
        return int(os.getxattr(path, DOS_ATTRIBUTES, follow_symlinks=False), 16) & 6
    except (OSError, ValueError):
        return 0


OLD_SCRIPT = (GAME["old-script"] + "\r\n").encode() * int(GAME["old-lines"])


def unmount_case_disks(state):
    """Unmounts every small disk a case mounted inside C:."""
    inside = drive_c(state) + os.sep
    with open("/proc/mounts") as f:
        points = [line.split()[1] for line in f]
    for point in reversed(points):
        point = point.replace("\\040", " ")
        if point.startswith(inside):
            subprocess.run(["umount", point], check=True)


def mount_small_disk(folder, size):
    """A tmpfs of size bytes at folder; a case that needs one is skipped
    where mounting is refused (not root)."""
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=755" % size, "tmpfs",
                             folder], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        raise CaseSkipped("cannot mount a small tmpfs for the full disk: %s"
                          % result.stderr.strip())


def make_game(state, directory, target_kind):
    game = directory.rstrip("\\/")
    os.makedirs(unix_path(state, game + "\\"), exist_ok=True)
    target = unix_path(state, game + TARGET_SUFFIX)
    if target_kind != "nomaps":
        os.makedirs(os.path.dirname(target))
    old = OLD_SCRIPT
    if target_kind in SMALL_DISKS:
        size, length = SMALL_DISKS[target_kind]
        mount_small_disk(os.path.dirname(target), size)
        old = OLD_SCRIPT[:length]
    if target_kind in LINK_KINDS:
        linked = unix_path(state, LINKED_SCRIPT)
        os.makedirs(os.path.dirname(linked))
        with open(linked, "wb") as f:
            f.write(OLD_SCRIPT)
        if target_kind in LINKED_HIDDEN_SYSTEM:
            os.setxattr(linked, DOS_ATTRIBUTES, b"0x6")
        if target_kind in LINKED_READ_ONLY:
            os.chmod(linked, 0o444)
        if target_kind == "hardlink":
            os.link(linked, target)
        else:
            os.symlink(linked if target_kind == "symlink" else
                       unix_path(state, DANGLING_TARGET), target)
    elif target_kind not in ("absent", "nomaps"):
        with open(target, "wb") as f:
            f.write(old)
        if target_kind == "heldshared":
            os.setxattr(target, DOS_ATTRIBUTES, b"0x2")
        if target_kind in ("readonly", "heldshared"):
            os.chmod(target, 0o444)


def place_patch(state, name, own):
    os.makedirs(os.path.dirname(unix_path(state, own)), exist_ok=True)
    shutil.copy(os.path.join(state, "patches", name + ".exe"), unix_path(state, own))


def start_and_game(dir_name, directory):
    """The folder a case's patch is started from, and the game folder its
    value leads to from there."""
    if dir_name in FOLDERS.get("from", {}):
        return FOLDERS["from"][dir_name].split()
    return "C:\\", directory


def case_dir_names(registry):
    """(the name of the directory the patch must write to, "" for none; the
    other view's, whose game must stay untouched, or ""): the 32-bit view's
    key decides alone."""
    view32, view64 = registry_views(registry)
    names = [view.partition(":")[2] for view in (view32, view64 or "")]
    if view32 == "none":
        names.reverse()
    return names


def prepare_files(state, case, dir_name, directory, other_directory):
    unmount_case_disks(state)
    for path in list(case_folders(drive_c(state))):
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    game = start_and_game(dir_name, directory)[1]
    if game:
        make_game(state, game, case["target"])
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


def fixed_arguments(name, role, nth):
    """A call's line of tests/arguments.txt, or None: the first of
    FUNCTION#N, FUNCTION:ROLE and FUNCTION; nth counts its calls from 1."""
    for key in ("%s#%d" % (name, nth), "%s:%s" % (name, role), name):
        if key in FIXED_ARGUMENTS:
            return key, FIXED_ARGUMENTS[key]
    return None, []


def check_fixed_arguments(name, role, nth, values, strings):
    """The arguments tests/arguments.txt pins; a pointer's word is not in
    the trace, the pointer is."""
    key, words = fixed_arguments(name, role, nth)
    check(len(words) <= len(values), "%s: %d arguments, not %d" % (key, len(values), len(words)))
    for word, value, string in zip(words, values, strings):
        if word == "*":
            continue
        if word in ("+", ">0") or word.startswith("&"):
            good = value != 0 and (word != ">0" or value < 0x80000000)
        elif word.startswith("="):
            if isinstance(string, bytes):
                string = string.decode("latin-1")
            good = string == GAME[word[1:]]
        else:
            good = value == int(word, 0) & 0xFFFFFFFF
        check(good, "%s: %s %s, not %s" % (key, values, strings, words))


def check_run_arguments(name, role, values, strings, own, target, handles, payload):
    """The arguments that vary from run to run: handles, paths and sizes;
    payload is (its offset in the patch file, its length)."""
    if name == "CreateFileW" and role == "source":
        check(strings[0] in (own, None), "CreateFileW on the patch file: %r" % strings[0])
    elif name == "GetFileSize":
        check(values[0] == handles["source"], "GetFileSize args %s" % values)
    elif name == "CreateFileMappingA":
        check(values[0] == handles["source"] and values[4] == handles["size"],
              "CreateFileMappingA args %s" % values)
    elif name == "MapViewOfFile":
        check(values[0] == handles["mapping"], "MapViewOfFile args %s" % values)
    elif name == "GetFileAttributesW":
        check(strings[0] in (target, None), "GetFileAttributesW %r" % strings[0])
    elif name == "CreateFileW" and role == "name":
        check(strings[0] in (target, None), "CreateFileW on the script's name: %r" % strings[0])
    elif name == "SetFileInformationByHandle":
        check(values[0] == handles["name"], "SetFileInformationByHandle args %s" % values)
    elif name == "CreateFileW":
        check(strings[0] is None or NEW_SCRIPT.fullmatch(strings[0]) and
              strings[0].rsplit("\\", 1)[0] == target.rsplit("\\", 1)[0],
              "the new script is not beside the target: %r" % strings[0])
        handles["path"] = strings[0]
    elif name == "WriteFile":
        check(values[0] == handles["new"] and values[1] == handles["view"] + payload[0] and
              values[2] == payload[1], "WriteFile args %s" % values)
    elif name == "FlushFileBuffers":
        check(values == [handles["new"]], "FlushFileBuffers args %s" % values)
    elif name == "MoveFileExW":
        check(strings[0] == handles["path"] and strings[1] in (target, None),
              "MoveFileExW %s %r" % (values, strings[:2]))
    elif name == "DeleteFileW":
        check(strings[0] == handles["path"], "DeleteFileW %r" % strings[0])


def expected_calls(case, made):
    """The calls of a case's run: those of its console and of "start", of
    "view64" for a key in the 64-bit view alone, and of its stage; made,
    the functions the run called, sets the repeats of a range."""
    console = "own-console" if case["start"] == "console" else "console"
    view64 = STAGES["view64"] if case["registry"].startswith("sz64:") else []
    return spell_out(STAGES[console] + STAGES["start"] + view64 + STAGES[case["stage"]], made)


def check_calls(calls, case, own, target, notices, payload_offset, payload_length):
    names = [name for name, _, _ in calls]
    expected = expected_calls(case, names)
    check(names == [name for name, _ in expected],
          "calls %s, expected %s" % (names, [name for name, _ in expected]))

    # The processes on the console: the patch alone with a console of its
    # own, the patch and cmd through cmd, none otherwise.
    attached = [result for name, _, result in calls if name == "GetConsoleProcessList"]
    check(attached == [{"console": 1, "cmd": 2}.get(case["start"], 0)],
          "processes on the console %s" % attached)
    # The 64-bit view only once the key was not found in the 32-bit one.
    opens = [result for name, _, result in calls if name == "RegOpenKeyExA"]
    check(len(opens) < 2 or opens[0] == 2, "registry opens %s" % opens)
    counts = {}
    handles = {}
    boxes = []
    releases = ("CloseHandle", "UnmapViewOfFile", "RegCloseKey")
    for (name, args, result), (_, role) in zip(calls, expected):
        values = [value for value, _ in args]
        strings = [string for _, string in args]
        counts[name] = counts.get(name, 0) + 1
        check_fixed_arguments(name, role, counts[name], values, strings)
        check_run_arguments(name, role, values, strings, own, target, handles,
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
                status = None if fields[1] == "-" else int(fields[1])
            elif fields[0] not in ("picture-timeout", "hold", "released"):
                # A picture that was not taken is the picture's own failure.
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
    dir_name, other_name = case_dir_names(case["registry"])
    directory = install_dir(dir_name) if dir_name else ""
    other_directory = install_dir(other_name) if other_name else ""
    own = prepare_files(state, case, dir_name, directory, other_directory)
    start_folder = start_and_game(dir_name, directory)[0]
    target = directory + TARGET_SUFFIX
    import_registry(state, registry_text(case["registry"], settings["arch"]), code_page)
    before = snapshot(state)

    application, command_line = command_for(case["start"], own)
    log = os.path.join(state, "runner.log")
    for path in (log, log + ".release"):
        if os.path.exists(path):
            os.remove(path)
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
    if case["target"] in HOLD_SHARING:
        runner += ["20000", directory + TARGET_SUFFIX, str(HOLD_SHARING[case["target"]])]

    # Wine's output goes to a file, not a pipe: the desktop process a run
    # starts inherits it and outlives the run, and a pipe would make the
    # case wait until that process exits.
    relay_file = os.path.join(state, "relay-%s.txt" % case["name"])
    with open(relay_file, "wb") as trace:
        if case["target"] in SCANNER_HOLD_MS:
            status = run_scanned(state, own, directory, SCANNER_HOLD_MS[case["target"]], env,
                                 trace, log)
        else:
            subprocess.run(runner, env=env, cwd=unix_path(state, start_folder),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=trace,
                           timeout=60)
    with open(relay_file, encoding="latin-1") as f:
        relay = f.read()
    boxes, beside, logged_status = read_runner_log(log)
    if case["target"] not in SCANNER_HOLD_MS:
        status = logged_status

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
    if "WriteFile" in [name for name, _ in spell_out(STAGES[case["stage"]])]:
        with open(unix_path(state, own), "rb") as f:
            payload_offset = f.read().rfind(payload)
    check_calls(calls, case, own, target, notices, payload_offset, len(payload))

    after = snapshot(state)
    if int(case["status"]) == 0:
        # A plain file of its own holding the payload, whatever link was
        # there.
        target_path = unix_path(state, directory.rstrip("\\/") + TARGET_SUFFIX)
        check(not os.path.islink(target_path) and os.stat(target_path).st_nlink == 1,
              "the target is a link")
        with open(target_path, "rb") as f:
            written = f.read()
        check(written == payload, "the target is %d bytes, not the %d-byte payload"
              % (len(written), len(payload)))
        check(os.stat(target_path).st_mode & 0o200, "the target is still read-only")
        check(hidden_and_system(target_path) == 0, "the target is still hidden or system")
        # The target is the one file that may change.
        key = os.path.relpath(target_path, drive_c(state))
        before.pop(key, None)
        after.pop(key, None)
    changed = sorted(set(before.items()) ^ set(after.items()))
    check(not changed, "files created or changed: %s" % changed)
    print("%s: %s, status %d, %.1f s" % (case["name"], case["notices"], status,
                                         time.monotonic() - started))


# --- two patches at once, a scanner's moment ---------------------------------

# Wine's 32-bit loader, the program gdb runs.
WINE_LOADER = "/usr/lib/wine/wine"
GDB_QUIET = ["-q", "-batch", "-nx", "-ex", "set pagination off",
             "-ex", "handle SIGUSR1 SIGUSR2 SIGSEGV SIGILL SIGBUS SIGPIPE SIGALRM SIGCHLD SIGIO "
             "SIGQUIT nostop noprint pass"]


def signal_files(state):
    """The files gdb and the suite meet by: "stopped" once gdb holds the
    patch, "go" to let it on; none of them there yet."""
    stopped, go = os.path.join(state, "stopped"), os.path.join(state, "go")
    for path in (stopped, go):
        if os.path.exists(path):
            os.remove(path)
    return stopped, go, ("shell touch '%s'; while [ ! -e '%s' ]; do sleep 0.05; done"
                         % (stopped, go))


def wait_for(path, process, what, deadline=60):
    end = time.monotonic() + deadline
    while not os.path.exists(path):
        check(process.poll() is None and time.monotonic() < end, what)
        time.sleep(0.05)


# A refused rename in the relay trace.
REFUSED_RENAME = re.compile(r"^[0-9a-f]{4}:Ret  KERNEL32\.MoveFileExW\(\) retval=00000000 ", re.M)


def run_scanned(state, own, directory, hold_ms, env, trace, log):
    """Runs the patch as a virus scanner meets it: gdb stops it at the first
    close system call after its flush, when Wine has just let go of the new
    script's handle and the rename is next; runner.exe -hold then opens the
    new script, sharing reading only, and holds it until hold_ms after the
    patch's first rename was refused (0: until the notice is up, which it
    answers), so that however slow the machine the rename meets the hold.
    Returns the patch's exit status; the scanner's log, with the notice, is
    log. trace is the open relay trace file."""
    stopped, go, meet = signal_files(state)
    gdb_log = os.path.join(state, "gdb.log")
    with open(gdb_log, "w") as gdb_output:
        gdb = subprocess.Popen(
            # A child's end (the first run after set-up starts Wine's desktop)
            # signalled while the patch waits at a syscall stop cuts its
            # write short under the catchpoints: SIGCHLD is not passed on.
            ["gdb"] + GDB_QUIET + ["-ex", "handle SIGCHLD nostop noprint nopass",
                                   "-ex", "catch syscall fsync fdatasync", "-ex", "run",
                                   "-ex", "delete", "-ex", "catch syscall close",
                                   "-ex", "continue", "-ex", meet, "-ex", "delete",
                                   "-ex", "continue", "-ex", "print $_exitcode",
                                   "--args", WINE_LOADER, own],
            env=env, cwd=drive_c(state), stdin=subprocess.DEVNULL, stdout=gdb_output,
            stderr=trace)
    scanner = None
    try:
        wait_for(stopped, gdb, "the patch did not stop after closing the new script")
        scanner = subprocess.Popen(
            ["wine", z_path(os.path.join(state, "runner.exe")), "-hold", z_path(log),
             directory.rstrip("\\/") + "\\maps", str(hold_ms)],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        end = time.monotonic() + 60
        while not (os.path.exists(log) and open(log).read().startswith("hold ")):
            check(scanner.poll() is None and time.monotonic() < end,
                  "the scanner could not open the new script: %s"
                  % (open(log).read().strip() if os.path.exists(log) else "no log"))
            time.sleep(0.05)
        with open(go, "w"):
            pass
        if hold_ms:
            while not REFUSED_RENAME.search(open(trace.name, encoding="latin-1").read()):
                check(gdb.poll() is None and time.monotonic() < end,
                      "the patch's rename was never refused")
                time.sleep(0.05)
            with open(log + ".release", "w"):
                pass
    finally:
        with open(go, "w"):
            pass
        gdb.wait(timeout=60)
        if scanner is not None:
            scanner.wait(timeout=60)
    with open(gdb_log) as f:
        last = f.read().rstrip().rsplit("\n", 1)[-1]
    check(last.startswith("$1 = "), "gdb ended with %r" % last)
    return int(last[5:])


def overlap(args):
    """Two different patches whose runs overlap, made deterministic: the
    odd patch is stopped by gdb at the system call that writes its payload,
    while the sample patch runs to its end; then it goes on. The script
    ends as the whole payload of the patch renamed last, never a splice."""
    state = args.state
    with open(os.path.join(state, "settings.json")) as f:
        settings = json.load(f)
    payloads = {}
    for name in ("sample", "odd"):
        with open(settings["payloads"][name], "rb") as f:
            payloads[name] = f.read()
    case = dict(read_cases(args.cases)["patched"], name="overlapping-patches")
    directory = install_dir("game")
    own = prepare_files(state, case, "game", directory, "")
    stopped_own = own.rsplit("\\", 1)[0] + "\\odd.exe"
    place_patch(state, "odd", stopped_own)
    import_registry(state, registry_text("sz:game", settings["arch"]))
    target = unix_path(state, directory + TARGET_SUFFIX)
    maps = os.path.dirname(target)
    before = snapshot(state)

    stopped, go, meet = signal_files(state)
    # Without a display the stopped patch's notice fails at once; its
    # status is what gdb prints last.
    gdb_log = os.path.join(state, "gdb.log")
    with open(gdb_log, "w") as log:
        gdb = subprocess.Popen(
            ["gdb"] + GDB_QUIET + [
             "-ex", "catch syscall write pwrite64 writev pwritev",
             "-ex", "condition 1 $edx == %d" % len(payloads["odd"]), "-ex", "run",
             "-ex", meet, "-ex", "delete", "-ex", "continue", "-ex", "print $_exitcode",
             "--args", WINE_LOADER, stopped_own],
            env=wine_env(state, display=False), cwd=drive_c(state), stdin=subprocess.DEVNULL,
            stdout=log, stderr=log)
    try:
        wait_for(stopped, gdb, "the first patch did not stop at its write")
        # It has created the file it writes to, and written nothing yet.
        contents = {}
        for name in os.listdir(maps):
            with open(os.path.join(maps, name), "rb") as f:
                contents[name] = f.read()
        check(len(contents) == 2 and sorted(contents.values()) == [b"", OLD_SCRIPT] or
              list(contents.values()) == [b""],
              "the first patch did not stop right before its write: %s" % sorted(contents))

        log = os.path.join(state, "runner.log")
        subprocess.run(["wine", z_path(os.path.join(state, "runner.exe")), z_path(log), own,
                        '"%s"' % own], env=wine_env(state), cwd=drive_c(state),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        boxes, _, status = read_runner_log(log)
        check(status == 0 and boxes == expected_notices(case, own, directory + TARGET_SUFFIX),
              "the second patch ended with %s, %r" % (status, boxes))
        with open(target, "rb") as f:
            check(f.read() == payloads["sample"], "the second patch did not write its payload")
    finally:
        with open(go, "w"):
            pass
        gdb.wait(timeout=60)
    with open(gdb_log) as f:
        status = f.read().rstrip().rsplit("\n", 1)[-1]
    check(status == "$1 = 0", "the first patch ended with %r" % status)
    with open(target, "rb") as f:
        written = f.read()
    check(written == payloads["odd"], "the script is %d bytes, not the first patch's %d: %s"
          % (len(written), len(payloads["odd"]),
             "a splice" if written.startswith(payloads["odd"]) else "another payload"))
    after = snapshot(state)
    key = os.path.relpath(target, drive_c(state))
    before.pop(key)
    after.pop(key)
    changed = sorted(set(before.items()) ^ set(after.items()))
    check(not changed, "files created or changed: %s" % changed)
    print("overlapping-patches: the script is the whole payload of the patch renamed last")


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
            except (CaseFailure, OSError, ValueError, subprocess.SubprocessError) as error:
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


def take_picture(args):
    """Runs one case as `run` does, and saves a picture of its first message
    box, taken before OK is pressed, to --picture."""
    check(args.picture, "picture needs --picture FILE")
    args.box_file = os.path.join(args.state, "box.txt")
    with box_picture(args.box_file, wine_env(args.state)["DISPLAY"], args.picture) as outcome:
        run_case(args)
    check(outcome, "the case showed no box to take a picture of")
    check(outcome[0] is True, "no picture: %s" % outcome[0])
    print("%s: %s" % (args.case, args.picture))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=["setup", "run", "picture", "overlap", "teardown"])
    parser.add_argument("case", nargs="?")
    parser.add_argument("--state", required=True)
    parser.add_argument("--cases")
    parser.add_argument("--runner")
    parser.add_argument("--patch", action="append", default=[])
    parser.add_argument("--payload", action="append", default=[])
    parser.add_argument("--signing",
                        help="the folder make-certificate.sh wrote, whose certificate signs the "
                             "signed patches (and the patches signed by their build)")
    parser.add_argument("--picture", help="the PNG file that picture writes")
    parser.add_argument("--code-page", type=int, choices=sorted(CODE_PAGE_LOCALES),
                        help="the ANSI code page of every Wine process of the run")
    parser.add_argument("--skip-status", type=int, default=1,
                        help="run: the exit status of a case that cannot run here, which CTest "
                             "counts as skipped (SKIP_RETURN_CODE); a failure unless given")
    parser.add_argument("--arch", choices=["win32", "win64"], default="win32",
                        help="setup: a 32-bit prefix, or a 64-bit one (WoW64)")
    args = parser.parse_args()
    args.state = os.path.abspath(args.state)
    try:
        {"setup": setup, "run": run_case, "picture": take_picture, "overlap": overlap,
         "teardown": teardown}[args.action](args)
    except CaseFailure as failure:
        print("FAILED: %s" % failure)
        sys.exit(1)
    except CaseSkipped as why:
        print("SKIPPED: %s" % why)
        sys.exit(args.skip_status)


if __name__ == "__main__":
    main()
