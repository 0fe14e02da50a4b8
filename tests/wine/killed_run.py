"""A patch killed in a pause of its rename: the game holds a read-only
script, so every rename is refused and the read-only bit is cleared for
each one; the run is stopped inside a pause, and killed there, and the old
script must keep its bytes and its attributes."""
import os
import signal
import subprocess
import time

from patchtools.runner import read_runner_log
from patchtools.wine_prefix import prefix_processes, z_path

from checking import NEW_SCRIPT, expected_calls, files_changed, patch_calls, snapshot
from staging import HOLD_SHARING, install_dir, prepare_files, registry_text, target_path
from suite_state import check, drive_c, import_case_registry, runner_exe, unix_path, wine_env

def find_process(prefix, program):
    """The Unix process id of the Wine process of prefix that runs program
    (a Windows path), or None."""
    return next((pid for pid, arguments in prefix_processes(prefix)
                 if arguments[:1] == [program]), None)


def in_pause(state, trace, own):
    """The patch's calls so far, and whether the last is a pause (Sleep) that
    has not returned."""
    calls = patch_calls(state, trace, own) or []
    return calls, bool(calls) and calls[-1][0] == "Sleep" and calls[-1][2] is None


def kill_in_pause(state, case, payload):
    """Runs case (its target held read-only by the runner, its stage the
    refused rename's) and kills the patch in its first pause; checks the
    calls up to there and every file afterwards."""
    directory = install_dir("game")
    own = prepare_files(state, case, "game", directory, "")
    target = target_path(directory)
    import_case_registry(state, registry_text(case["registry"], "win32"))
    before = snapshot(state)

    log = os.path.join(state, "runner.log")
    trace = os.path.join(state, "relay-%s.txt" % case["name"])
    env = wine_env(state, display=False)
    env["WINEDEBUG"] = "-all,+relay,+loaddll"
    with open(trace, "wb") as output:
        runner = subprocess.Popen(["wine", z_path(runner_exe(state)), z_path(log), own,
                                   '"%s"' % own, "20000", target, str(HOLD_SHARING[case["target"]])],
                                  env=env, cwd=drive_c(state), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=output)
    try:
        patch, calls, end = None, [], time.monotonic() + 60
        while True:
            check(runner.poll() is None and time.monotonic() < end,
                  "the patch was never stopped in a pause: %s" % [name for name, *_ in calls])
            patch = patch or find_process(env["WINEPREFIX"], own)
            calls, pausing = in_pause(state, trace, own)
            if patch and pausing:
                # Stopped, it writes nothing more: a pause still without its
                # return is the one it is in.
                os.kill(patch, signal.SIGSTOP)
                stopped, pausing = in_pause(state, trace, own)
                if pausing and len(stopped) == len(calls):
                    os.kill(patch, signal.SIGKILL)
                    break
                os.kill(patch, signal.SIGCONT)
            time.sleep(0.01)
        runner.wait(timeout=60)
    finally:
        if runner.poll() is None:
            runner.kill()
    boxes, _, _ = read_runner_log(log)
    check(boxes == [], "a notice was shown: %r" % boxes)

    # The calls of its refused rename up to the pause: the bit cleared for a
    # rename and put back.
    names = [name for name, *_ in calls]
    expected = [name for name, _ in expected_calls(case, names)]
    check(names == expected[:len(names)] and names.count("SetFileInformationByHandle") >= 2,
          "calls %s, not the start of %s" % (names, expected))

    # The old script as it was, attributes included; beside it the new one.
    after = snapshot(state)
    script = os.path.relpath(unix_path(state, target), drive_c(state))
    check(after.get(script) == before[script], "the old script is %s, not %s"
          % (after.get(script), before[script]))
    changed = files_changed(before, after)
    new = [path for path, *_ in changed if NEW_SCRIPT.fullmatch("C:\\" + path.replace("/", "\\"))]
    check(len(changed) == 1 and len(new) == 1, "files created or changed: %s" % changed)
    with open(os.path.join(drive_c(state), new[0]), "rb") as f:
        check(f.read() == payload, "the new script is not the payload")
    print("%s: killed in pause %d, the old script read-only and whole"
          % (case["name"], names.count("Sleep")))
