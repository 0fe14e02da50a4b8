"""Every outcome of the installer's run as notices.txt at the top of the
repository states it: the exit status it ends with and its notice's
caption and text. The Wine suite checks each case against them, the
try-out each run against the outcome of its set-up."""
import collections
import os

from .game import ROOT, data_lines

NOTICES_FILE = os.path.join(ROOT, "notices.txt")

# caption: the caption's text, or "<own>" or "<target>" for a path.
Outcome = collections.namedtuple("Outcome", "status caption text")


def read_outcomes():
    """notice's name -> Outcome."""
    outcomes = {}
    for line in data_lines(NOTICES_FILE):
        name, status, caption, text = line.split(None, 3)
        outcomes[name] = Outcome(int(status), caption, text)
    return outcomes


def read_notices():
    """notice's name -> (text, caption)."""
    return {name: (outcome.text, outcome.caption) for name, outcome in read_outcomes().items()}
