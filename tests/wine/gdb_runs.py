"""The runs that gdb holds at a system call: two different patches whose
runs overlap, and a virus scanner's hold on the new script at the rename."""
import os
import subprocess
import time

from patchtools.runner import read_runner_log
from patchtools.wine_prefix import z_path

from checking import expected_notices, files_changed, patch_calls, snapshot
from staging import (install_dir, old_script, place_patch, prepare_files, registry_text,
                     target_path)
from suite_state import (check, drive_c, import_case_registry, read_settings, runner_exe,
                         unix_path, wine_env)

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


def run_scanned(state, own, directory, pauses, env, trace, log):
    """Runs the patch as a virus scanner meets it: gdb stops it at the first
    close system call after its flush, when Wine has just let go of the new
    script's handle and the rename is next; runner.exe -hold then opens the
    new script, sharing reading only, and holds it until the relay trace
    shows the patch in its pause number `pauses`, after refused renames (0:
    until the notice is up, which it answers): the hold ends at an event of
    the patch's own, so however slow the machine the rename meets the hold
    and the hold ends within the patch's wait.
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
            ["wine", z_path(runner_exe(state)), "-hold", z_path(log),
             directory.rstrip("\\/") + "\\maps",
             # Told when to let go (after a millisecond), or at the notice.
             "1" if pauses else "0"],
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
        if pauses:
            # Sleep is the patch's call for a pause of the rename's wait alone.
            while [call[0] for call in patch_calls(state, trace.name, own) or []].count(
                    "Sleep") < pauses:
                check(gdb.poll() is None and time.monotonic() < end,
                      "the patch never reached its pause number %d" % pauses)
                time.sleep(0.02)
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


def overlap(state, patched):
    """Two different patches whose runs overlap, made deterministic: the
    odd patch is stopped by gdb at the system call that writes its payload,
    while the sample patch runs to its end; then it goes on. The script
    ends as the whole payload of the patch renamed last, never a splice.
    patched is the case of a plain successful run."""
    settings = read_settings(state)
    payloads = {}
    for name in ("sample", "odd"):
        with open(settings["payloads"][name], "rb") as f:
            payloads[name] = f.read()
    case = dict(patched, name="overlapping-patches")
    directory = install_dir("game")
    own = prepare_files(state, case, "game", directory, "")
    stopped_own = own.rsplit("\\", 1)[0] + "\\odd.exe"
    place_patch(state, "odd", stopped_own)
    import_case_registry(state, registry_text("sz:game", settings["arch"]))
    target = unix_path(state, target_path(directory))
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
        check(len(contents) == 2 and sorted(contents.values()) == [b"", old_script()] or
              list(contents.values()) == [b""],
              "the first patch did not stop right before its write: %s" % sorted(contents))

        log = os.path.join(state, "runner.log")
        subprocess.run(["wine", z_path(runner_exe(state)), z_path(log), own,
                        '"%s"' % own], env=wine_env(state), cwd=drive_c(state),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        boxes, _, status = read_runner_log(log)
        check(status == 0 and boxes == expected_notices(case, own, target_path(directory)),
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
    changed = files_changed(before, snapshot(state), os.path.relpath(target, drive_c(state)))
    check(not changed, "files created or changed: %s" % changed)
    print("overlapping-patches: the script is the whole payload of the patch renamed last")


