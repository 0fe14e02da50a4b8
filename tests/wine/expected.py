"""What every run is expected to do, as tests/calls.txt and
tests/notices.txt state it for both suites."""
import os

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def _lines(name):
    with open(os.path.join(TESTS, name), encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                yield line.rstrip("\n")


def read_calls():
    """stage -> [(function, role or None)]; every run begins with "start"."""
    stages = {}
    for line in _lines("calls.txt"):
        stage, *words = line.split()
        calls = []
        for word in words:
            if word[0].islower():
                calls += stages[word]
            else:
                function, _, role = word.partition(":")
                calls.append((function, role or None))
        stages[stage] = calls
    return stages


def read_notices():
    """name -> (text, caption): caption "<own>" or "<target>" for a path."""
    notices = {}
    for line in _lines("notices.txt"):
        name, caption, text = line.split(None, 2)
        notices[name] = (text, caption)
    return notices
