"""How each case of tests/cases.txt must end, with its notices' texts and
captions from tests/notices.txt: the Wine suite checks every case against
them, the try-out each run against the case of its set-up."""
import os

from game import data_lines

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
CASES_FILE = os.path.join(TESTS, "cases.txt")
NOTICES_FILE = os.path.join(TESTS, "notices.txt")
CASE_COLUMNS = ["name", "where", "registry", "start", "own", "patch", "target", "display",
                "notices", "status", "stage", "fault"]


def read_cases(path=CASES_FILE):
    """name -> {column: word}; a line of the wrong width raises ValueError."""
    cases = {}
    for line in data_lines(path):
        fields = line.split()
        if len(fields) != len(CASE_COLUMNS):
            raise ValueError("bad case line: " + line)
        cases[fields[0]] = dict(zip(CASE_COLUMNS, fields))
    return cases


def read_notices():
    """name -> (text, caption): caption "<own>" or "<target>" for a path."""
    notices = {}
    for line in data_lines(NOTICES_FILE):
        name, caption, text = line.split(None, 2)
        notices[name] = (text, caption)
    return notices
