"""What every run is expected to do and the folders it runs in, as
tests/calls.txt, tests/arguments.txt and tests/folders.txt state them for
both suites, and the game it is for (game.txt, with the old script's
placeholder of tests/old-script.txt). Each file is read once, when first
asked for."""
import functools
import os

from patchtools.game import data_lines, read_facts, read_game as read_game_facts

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
CASE_COLUMNS = ["name", "where", "registry", "start", "own", "patch", "target", "display",
                "notices", "stage", "fault"]


def read_cases(path=os.path.join(TESTS, "cases.txt")):
    """The case table (tests/cases.txt unless given): name -> {column:
    word}; a line of the wrong width raises ValueError."""
    cases = {}
    for line in data_lines(path):
        fields = line.split()
        if len(fields) != len(CASE_COLUMNS):
            raise ValueError("bad case line: " + line)
        cases[fields[0]] = dict(zip(CASE_COLUMNS, fields))
    return cases


def _lines(name):
    return data_lines(os.path.join(TESTS, name))


@functools.cache
def read_calls():
    """stage -> [([(function, role or None)], fewest, most)]: calls repeated
    from fewest to most times in a row (WORD*N, WORD*MIN-MAX), once for a
    plain word; every run begins with "console" or "own-console", then
    "start"."""
    stages = {}
    for line in _lines("calls.txt"):
        stage, *words = line.split()
        repeats = []
        for word in words:
            word, star, count = word.partition("*")
            fewest, _, most = count.partition("-")
            if word[0].islower():
                parts = stages[word]
            else:
                function, _, role = word.partition(":")
                parts = [([(function, role or None)], 1, 1)]
            if not star:
                repeats += parts
                continue
            assert all(part[1:] == (1, 1) for part in parts), "a repeat inside " + word
            repeats.append(([call for part in parts for call in part[0]], int(fewest),
                            int(most or fewest)))
        stages[stage] = repeats
    return stages


def spell_out(repeats, made=()):
    """[(function, role)] of repeats: a range takes as many repeats as made
    (the functions a run called, in order) holds there, the fewest without."""
    calls = []
    for group, fewest, most in repeats:
        times = fewest
        if most > fewest:
            times = 0
            names = [name for name, _ in group]
            while times < most and list(made[len(calls) + times * len(group):][:len(group)]) \
                    == names:
                times += 1
            times = max(times, fewest)
        calls += group * times
    return calls


def run_repeats(case):
    """The repeats (read_calls) of a case's run: those of its console and
    of "start", of "view64" for a key in the 64-bit view alone, and of its
    stage."""
    console = "own-console" if case["start"] == "console" else "console"
    stages = read_calls()
    view64 = stages["view64"] if case["registry"].startswith("sz64:") else []
    return stages[console] + stages["start"] + view64 + stages[case["stage"]]


def expected_calls(case, made):
    """The calls of a case's run; made, the functions the run called, sets
    the repeats of a range."""
    return spell_out(run_repeats(case), made)


@functools.cache
def read_arguments():
    """call (FUNCTION#N, FUNCTION:ROLE or FUNCTION) -> its fixed arguments,
    one word each."""
    return {name: words for name, *words in (line.split() for line in _lines("arguments.txt"))}


@functools.cache
def read_game():
    """fact -> text: the registry key, value name and script path the
    tests know the game by, and the old script's placeholder."""
    return {**read_game_facts(), **read_facts(os.path.join(TESTS, "old-script.txt"))}


@functools.cache
def read_folders():
    """kind -> name -> path (for "long": (root, letter))."""
    folders = {}
    for line in _lines("folders.txt"):
        kind, name, path = line.split(None, 2)
        path = path.strip()
        if kind == "long":
            path = tuple(path.split())
        elif path == "-":
            path = ""
        folders.setdefault(kind, {})[name] = path
    return folders


def long_dir(length, root, letter):
    """A directory of exactly `length` characters: root, then segments of
    up to 100 letters, none shorter than 2."""
    path = root
    while len(path) < length:
        remaining = length - len(path) - 1
        segment = min(remaining, 100)
        if 0 < remaining - segment < 2:
            segment -= 2
        path += "\\" + letter * segment
    return path
