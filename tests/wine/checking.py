"""The checks of a run against its case: the platform calls of the relay
trace with their arguments and releases, the notices shown, and every
file under C: before and after."""
import hashlib
import os
import re

import pefile

from patchtools.outcomes import read_outcomes
from patchtools.relay import own_calls

from expected import expected_calls, read_arguments, read_game
from staging import DOS_ATTRIBUTES, case_folders
from suite_state import check, drive_c, unix_path

# A file at least this large (a huge sparse patch file) is compared by its
# size alone.
HASHED_SIZE_LIMIT = 1 << 26
# The new script's name beside the target: the process id and an attempt.
NEW_SCRIPT = re.compile(r".*\\~[0-9a-f]{8}[0-9]\.tmp")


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
                digest = None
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


def image_size(path):
    with open(path, "rb") as f:
        return pefile.PE(data=f.read(4096), fast_load=True).OPTIONAL_HEADER.SizeOfImage


def patch_calls(state, trace, own):
    """The calls the patch own (a Windows path of the prefix) has made so far,
    as the relay trace file trace holds them (own_calls); None before its
    image is loaded."""
    with open(trace, encoding="latin-1") as f:
        return own_calls(f.read(), own, image_size(unix_path(state, own)))


def fixed_arguments(name, role, nth):
    """A call's line of tests/arguments.txt, or None: the first of
    FUNCTION#N, FUNCTION:ROLE and FUNCTION; nth counts its calls from 1."""
    for key in ("%s#%d" % (name, nth), "%s:%s" % (name, role), name):
        if key in read_arguments():
            return key, read_arguments()[key]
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
            good = string == read_game()[word[1:]]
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
        outcome = read_outcomes()[name]
        notices.append((outcome.text, {"<own>": own, "<target>": target}.get(outcome.caption,
                                                                           outcome.caption)))
    return notices


def expected_status(case):
    """The exit status of the case's last notice's outcome."""
    return read_outcomes()[case["notices"].split(",")[-1]].status


def files_changed(before, after, changed_path=None):
    """The entries of two snapshots that differ, but for the one file that
    may change (a path of the prefix's C:, or None)."""
    before, after = dict(before), dict(after)
    if changed_path is not None:
        for entries in (before, after):
            entries.pop(changed_path, None)
    return sorted(set(before.items()) ^ set(after.items()))
