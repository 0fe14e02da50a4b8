"""A case's stage: the game folder its registry value leads to, with the
old script, a link or a small disk at it, the registry text of its views,
and its patch file where it is started from; the folders a case may have
made, which the next case's stage clears."""
import functools
import os
import shutil
import subprocess

from patchtools.setups import FULL_DISK, HUGE_PATCH_SIZE

from expected import long_dir, read_folders, read_game
from suite_state import CaseSkipped, OWN_DRIVES, check, drive_c, unix_path

# How the "running game" shares the script it holds, by target kind: none,
# reading and writing, and deleting too (the FILE_SHARE_ flags).
HOLD_SHARING = {"held": 0, "heldshared": 3, "helddelete": 7}

# The maps folders of a full disk, a tmpfs each: (its size, the old
# script's length). "full" holds less than the sample payload even without
# the old script; "tight" holds it only once the old script is gone.
SMALL_DISKS = {"full": FULL_DISK, "tight": (65536, 54000)}
# The attributes of the linked file: read-only (its mode), or hidden and
# system (Wine's extended attribute).
LINKED_READ_ONLY = {"symlink-readonly"}
LINKED_HIDDEN_SYSTEM = {"symlink-hidden"}
LINK_KINDS = {"hardlink", "symlink", "dangling"} | LINKED_READ_ONLY | LINKED_HIDDEN_SYSTEM
# Wine keeps the hidden and system attributes in this extended attribute.
DOS_ATTRIBUTES = "user.DOSATTRIB"
# Top-level folders of C: that belong to Wine, not to the cases, and the
# case's own folders inside them.
WINE_OWNED = {"windows", "users", "ProgramData", "Program Files", "Program Files (x86)"}


@functools.cache
def case_folders_in_wine_owned():
    """The folders of tests/folders.txt that lie in one of those (a user's
    own)."""
    return sorted({os.path.join(*path[3:].split("\\")[:2])
                   for kind in ("dir", "own", "beside") for path in read_folders()[kind].values()
                   if path[3:].split("\\")[0] in WINE_OWNED})


def install_key():
    return "HKEY_LOCAL_MACHINE\\" + read_game()["key"]


def target_path(directory):
    """The script's path as the installer makes it: the directory read from
    the registry, followed by the script's path in it."""
    return directory + read_game()["script"]


@functools.cache
def old_script():
    """The bytes of the game's own script before a run."""
    game = read_game()
    return (game["old-script"] + "\r\n").encode() * int(game["old-lines"])


def install_dir(dir_name):
    folders = read_folders()
    for prefix, (root, letter) in folders["long"].items():
        if dir_name.startswith(prefix) and dir_name[len(prefix):].isdigit():
            return long_dir(int(dir_name[len(prefix):]), root, letter)
    check(dir_name in folders["dir"], "unknown directory " + dir_name)
    return folders["dir"][dir_name]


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
        return install_key()
    return (install_key().replace("Software", r"Software\Wow6432Node") if view == 32 else
            install_key())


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
    value = read_game()["value"]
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
    for inside in case_folders_in_wine_owned():
        if os.path.exists(os.path.join(root, inside)):
            yield os.path.join(root, inside)
    for letter in OWN_DRIVES:
        drive = os.path.join(os.path.dirname(root), "drive_" + letter)
        for top in os.listdir(drive):
            yield os.path.join(drive, top)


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
    target = unix_path(state, target_path(game))
    if target_kind != "nomaps":
        os.makedirs(os.path.dirname(target))
    old = old_script()
    if target_kind in SMALL_DISKS:
        size, length = SMALL_DISKS[target_kind]
        mount_small_disk(os.path.dirname(target), size)
        old = old_script()[:length]
    if target_kind in LINK_KINDS:
        linked = unix_path(state, read_folders()["link"]["script"])
        os.makedirs(os.path.dirname(linked))
        with open(linked, "wb") as f:
            f.write(old_script())
        if target_kind in LINKED_HIDDEN_SYSTEM:
            os.setxattr(linked, DOS_ATTRIBUTES, b"0x6")
        if target_kind in LINKED_READ_ONLY:
            os.chmod(linked, 0o444)
        if target_kind == "hardlink":
            os.link(linked, target)
        else:
            os.symlink(linked if target_kind == "symlink" else
                       unix_path(state, read_folders()["link"]["dangling"]), target)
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
    starts = read_folders().get("from", {})
    if dir_name in starts:
        return starts[dir_name].split()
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
    folders = read_folders()
    unmount_case_disks(state)
    for path in list(case_folders(drive_c(state))):
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    game = start_and_game(dir_name, directory)[1]
    if game:
        make_game(state, game, case["target"])
        if dir_name in folders["beside"]:
            make_game(state, folders["beside"][dir_name], "old")
    if other_directory:
        make_game(state, other_directory, "old")
    own = folders["own"]["blank" if case["start"] == "blank" else case["own"]]
    if case["patch"] == "huge":
        place_patch(state, "bare", own)
        os.truncate(unix_path(state, own), HUGE_PATCH_SIZE)
    else:
        place_patch(state, case["patch"], own)
    if case["own"] in folders["beside"]:
        # Another patch, of another payload.
        place_patch(state, "random", folders["beside"][case["own"]])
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


