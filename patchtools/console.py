"""The tools' report on standard output, when its reader goes away."""
import os
import sys


def reader_gone():
    """The rest of the output goes nowhere: its reader has gone
    (inspect-patch.sh PATCH.exe | head -1), and the verdict still stands in
    the status."""
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
