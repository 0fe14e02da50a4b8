#!/usr/bin/env python3
"""Runs the real installer under Wine, one case of tests/cases.txt at a time.

  wine_cases.py setup    --state DIR --runner EXE --patch NAME=FILE... --payload NAME=FILE...
                         [--signing DIR] [--arch win64]
  wine_cases.py run CASE --state DIR --cases FILE [--code-page CP] [--skip-status N]
  wine_cases.py overlap --state DIR --cases FILE
  wine_cases.py killed --state DIR --cases FILE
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
status of --skip-status. `overlap` runs
two different patches at once, one stopped by gdb right before it writes.
`killed` kills a patch in a pause of its rename over a read-only script
that the game holds.
`teardown` stops it all.

Beside it, one module a job: patches.py makes the patch files' variants,
staging.py a case's game, registry and patch file, checking.py checks a
run against its case, gdb_runs.py holds a patch with gdb (two patches at
once, a scanner at the rename), killed_run.py kills one in a pause;
expected.py reads what tests/ states for
both suites. The prefix, the display and the box's picture, runner.exe's
build and log and the relay trace's reader are the tools' too, in the
shared package patchtools/ at the top (runner.exe's source in wine/).
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

from patchtools.display import start_xvfb, stop_xvfb
from patchtools.runner import CONSOLE_WINDOW_CLASS, read_runner_log
from patchtools.wine_prefix import CODE_PAGE_LOCALES, WineFailure, make_prefix, stop_prefix, z_path

from checking import (check_calls, expected_notices, expected_status, files_changed,
                      hidden_and_system, patch_calls, snapshot)
from expected import read_calls, read_cases as read_case_table, spell_out
from gdb_runs import overlap, run_scanned
from killed_run import kill_in_pause
from patches import make_patches
from staging import (HOLD_SHARING, case_dir_names, command_for, install_dir, prepare_files,
                     registry_text, start_and_game, target_path, unmount_case_disks)
from suite_state import (OWN_DRIVES, CaseFailure, CaseSkipped, check, drive_c, drive_folder,
                         import_case_registry, read_settings, runner_exe, settings_path,
                         unix_path, wine_env, write_settings)

# A virus scanner's hold on the new script, by target kind: it lets go once
# the patch has begun this many pauses of its rename's wait, or with 0 once
# the notice is up.
SCANNER_PAUSES = {"scanned": 3, "scannedlong": 0}


def relay_functions():
    """The functions the relay trace covers: those the cases look at."""
    return sorted({name for repeats in read_calls().values() for calls, _, _ in repeats
                   for name, _ in calls} | {"SetDllDirectoryA", "MessageBoxA"})


# --- the suite's prefix --------------------------------------------------------

def setup(args):
    state = args.state
    teardown(args)
    shutil.rmtree(state, ignore_errors=True)
    made = os.path.join(state, "patches")
    os.makedirs(made)
    settings = {"patches": {}, "payloads": {}, "arch": args.arch}

    xvfb_pid, display = start_xvfb()
    settings.update(xvfb_pid=xvfb_pid, display=display)
    write_settings(state, settings)

    make_prefix(wine_env(state))
    for letter in OWN_DRIVES:
        os.makedirs(drive_folder(state, letter))
        os.symlink("../drive_" + letter, os.path.join(state, "prefix", "dosdevices", letter + ":"))
    import_case_registry(state, '[HKEY_CURRENT_USER\\Software\\Wine\\Debug]\n'
                         '"RelayInclude"="%s"\n' % ";".join(relay_functions()))
    shutil.copy(args.runner, runner_exe(state))
    settings["read_only_rename"] = try_read_only_rename(state)

    settings["payloads"] = make_patches(state, made,
                                        dict(item.split("=", 1) for item in args.patch),
                                        dict(item.split("=", 1) for item in args.payload),
                                        args.signing)
    write_settings(state, settings)


def try_read_only_rename(state):
    """What this Wine does with a rename over a read-only file, tried in the
    prefix as the installer renames: 0 where it replaces the file (Wine 8),
    or the error with which it refuses, as Windows does (5)."""
    folder = os.path.join(drive_c(state), "read-only-probe")
    os.makedirs(folder)
    for name in ("new", "old"):
        with open(os.path.join(folder, name), "w") as f:
            f.write(name)
    os.chmod(os.path.join(folder, "old"), 0o444)
    log = os.path.join(state, "probe.log")
    probe = subprocess.run(["wine", z_path(runner_exe(state)), "-rename", z_path(log),
                            r"C:\read-only-probe\new", r"C:\read-only-probe\old"],
                           env=wine_env(state), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    shutil.rmtree(folder)
    if probe.returncode != 0 or not os.path.exists(log):
        raise WineFailure("the runner's rename over a read-only file ended with status %d"
                          % probe.returncode)
    with open(log) as f:
        fields = f.read().split()
    if fields[:1] != ["renamed"] or fields[1] not in ("0", "5"):
        raise WineFailure("the rename over a read-only file gave %r" % fields)
    return int(fields[1])


def case_stage(case, settings):
    """The case's stage, for a stage "REPLACED/REFUSED" the one of this
    Wine's rename over a read-only file (try_read_only_rename)."""
    replaced, _, refused = case["stage"].partition("/")
    return refused if refused and settings["read_only_rename"] else replaced


def teardown(args):
    settings = read_settings(args.state)
    if not settings:
        return
    unmount_case_disks(args.state)
    stop_prefix(wine_env(args.state))
    stop_xvfb(settings["xvfb_pid"])
    os.remove(settings_path(args.state))


# --- one case ------------------------------------------------------------------

def read_cases(path):
    try:
        cases = read_case_table(path)
    except ValueError as error:
        raise CaseFailure(str(error))
    for case in cases.values():
        # Faults are injected only by the fake layer.
        check(case["where"] == "native" or case["fault"] == "-",
              "a fault on a case that runs under Wine: %s" % case["name"])
    return cases


def run_case(args):
    state = args.state
    case = read_cases(args.cases)[args.case]
    settings = read_settings(state)
    case["stage"] = case_stage(case, settings)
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
    target = target_path(directory)
    import_case_registry(state, registry_text(case["registry"], settings["arch"]), code_page)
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
    runner = ["wine", z_path(runner_exe(state)), z_path(log), application,
              command_line]
    if case["start"] in ("console", "cmd"):
        runner[2:2] = ["-console"]
    if case["target"] in HOLD_SHARING:
        runner += ["20000", target, str(HOLD_SHARING[case["target"]])]

    # Wine's output goes to a file, not a pipe: the desktop process a run
    # starts inherits it and outlives the run, and a pipe would make the
    # case wait until that process exits.
    relay_file = os.path.join(state, "relay-%s.txt" % case["name"])
    with open(relay_file, "wb") as trace:
        if case["target"] in SCANNER_PAUSES:
            status = run_scanned(state, own, directory, SCANNER_PAUSES[case["target"]], env,
                                 trace, log)
        else:
            subprocess.run(runner, env=env, cwd=unix_path(state, start_folder),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=trace,
                           timeout=60)
    boxes, beside, logged_status = read_runner_log(log)
    if case["target"] not in SCANNER_PAUSES:
        status = logged_status

    notices = expected_notices(case, own, target)
    check(status == expected_status(case), "exit status %s, expected %s"
          % (status, expected_status(case)))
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

    calls = patch_calls(state, relay_file, own)
    check(calls is not None, "the relay trace does not show the patch being loaded")
    # Where the payload lies in the patch file, found without the
    # installer's rules; only a run that writes needs it.
    payload_offset = None
    if "WriteFile" in [name for name, _ in spell_out(read_calls()[case["stage"]])]:
        with open(unix_path(state, own), "rb") as f:
            payload_offset = f.read().rfind(payload)
    check_calls(calls, case, own, target, notices, payload_offset, len(payload))

    written_path = None
    if expected_status(case) == 0:
        # A plain file of its own holding the payload, whatever link was
        # there.
        script = unix_path(state, target_path(directory.rstrip("\\/")))
        check(not os.path.islink(script) and os.stat(script).st_nlink == 1,
              "the target is a link")
        with open(script, "rb") as f:
            written = f.read()
        check(written == payload, "the target is %d bytes, not the %d-byte payload"
              % (len(written), len(payload)))
        check(os.stat(script).st_mode & 0o200, "the target is still read-only")
        check(hidden_and_system(script) == 0, "the target is still hidden or system")
        # The target is the one file that may change.
        written_path = os.path.relpath(script, drive_c(state))
    changed = files_changed(before, snapshot(state), written_path)
    check(not changed, "files created or changed: %s" % changed)
    print("%s: %s, status %d, %.1f s" % (case["name"], case["notices"], status,
                                         time.monotonic() - started))


def run_overlap(args):
    overlap(args.state, read_cases(args.cases)["patched"])


def run_killed(args):
    """The case of a game holding a read-only script, its patch killed in
    the wait for the game to let go."""
    case = dict(read_cases(args.cases)["game-running-shared"], name="killed-in-pause")
    with open(read_settings(args.state)["payloads"]["sample"], "rb") as f:
        kill_in_pause(args.state, case, f.read())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=["setup", "run", "overlap", "killed", "teardown"])
    parser.add_argument("case", nargs="?")
    parser.add_argument("--state", required=True)
    parser.add_argument("--cases")
    parser.add_argument("--runner")
    parser.add_argument("--patch", action="append", default=[])
    parser.add_argument("--payload", action="append", default=[])
    parser.add_argument("--signing",
                        help="the folder make-certificate.sh wrote, whose certificate signs the "
                             "signed patches (and the patches signed by their build)")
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
        {"setup": setup, "run": run_case, "overlap": run_overlap, "killed": run_killed,
         "teardown": teardown}[args.action](args)
    except WineFailure as failure:
        print("FAILED: %s" % failure)
        sys.exit(1)
    except CaseSkipped as why:
        print("SKIPPED: %s" % why)
        sys.exit(args.skip_status)


if __name__ == "__main__":
    main()
