"""The Wine suite's state folder, which `setup` makes and every later
action works in: settings.json (the display, the prefix's architecture,
the payload of each patch file), the prefix, runner.exe and the patches."""
import json
import os

from patchtools.wine_prefix import (WineFailure, import_registry, prefix_env,
                                    unix_path as prefix_path)


class CaseFailure(WineFailure):
    pass


class CaseSkipped(Exception):
    """A case that cannot run on this machine; its text says why."""


def check(condition, message):
    if not condition:
        raise CaseFailure(message)


# The drives beside C: that the prefix maps to folders of its own, the
# first letter and one near the end; Wine's own Z: is the host's root,
# which no case may write to.
OWN_DRIVES = "ay"


def settings_path(state):
    return os.path.join(state, "settings.json")


def read_settings(state):
    """The settings `setup` wrote, {} before it has."""
    if not os.path.exists(settings_path(state)):
        return {}
    with open(settings_path(state)) as f:
        return json.load(f)


def write_settings(state, settings):
    with open(settings_path(state), "w") as f:
        json.dump(settings, f)


def wine_env(state, display=True, code_page=1251):
    settings = read_settings(state)
    return prefix_env(os.path.join(state, "prefix"), settings.get("display") if display else None,
                      code_page, settings.get("arch", "win32"))


def runner_exe(state):
    return os.path.join(state, "runner.exe")


def drive_c(state):
    return drive_folder(state, "c")


def drive_folder(state, letter):
    """The folder a drive of the prefix (c or one of OWN_DRIVES) maps to."""
    return os.path.join(state, "prefix", "drive_" + letter)


def unix_path(state, windows_path):
    """C:\\a\\b (or A:\\a\\b, Y:\\a\\b, a device path of them) -> its file
    in the prefix."""
    return prefix_path(os.path.join(state, "prefix"), windows_path, "c" + OWN_DRIVES)


def import_case_registry(state, text, code_page=1251):
    import_registry(wine_env(state, code_page=code_page), text)
