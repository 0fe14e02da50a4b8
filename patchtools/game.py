"""The game's facts, as game.txt at the top of the repository states them
for the tests, the tools and the benchmark."""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GAME_FILE = os.path.join(ROOT, "game.txt")


def data_lines(path):
    """The lines of a data file that are neither blank nor a comment."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                yield line.rstrip("\n")


def read_facts(path):
    """fact -> text of a file of "fact text" lines."""
    facts = {}
    for line in data_lines(path):
        fact, text = line.split(None, 1)
        facts[fact] = text.rstrip()
    return facts


def read_game():
    """key (under HKEY_LOCAL_MACHINE), value and script -> text."""
    return read_facts(GAME_FILE)
