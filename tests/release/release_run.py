"""What the release checks that build in a work folder of their own share:
running a command for its status and output, and ending with every
failure found, and a copy of the repository that another user can read."""
import os
import shutil
import subprocess
import sys
import tempfile


def run(command, **kwargs):
    """(status, standard output and error together)"""
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, **kwargs)
    return result.returncode, result.stdout


def finish(work, failures):
    """Removes the work folder, prints each failure, exits 1 if any."""
    shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAILED: " + failure)
    sys.exit(1 if failures else 0)


def reachable_copy(source, prefix):
    """A copy of the repository without its build folders and history, as a
    fresh clone has it, in a fresh folder of the system's temporary folder
    that any user can enter (the checkout may lie in a home folder of mode
    700); returns (the fresh folder, the copy)."""
    reachable = tempfile.mkdtemp(prefix=prefix)
    os.chmod(reachable, 0o755)
    copy = os.path.join(reachable, "repository")
    shutil.copytree(source, copy, ignore=lambda folder, names: [
        name for name in names if folder == source and (name.startswith("build")
                                                        or name == ".git")])
    return reachable, copy
