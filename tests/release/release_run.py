"""What the release checks that build in a work folder of their own share:
running a command for its status and output, and ending with every
failure found."""
import shutil
import subprocess
import sys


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
