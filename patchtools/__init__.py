"""The Python that the patch author's tools, the benchmark and the tests
share: the game's facts and the run's outcomes (game.py, outcomes.py), the
try-out's and the pictures' set-ups (setups.py), the patch's PE32 layout
(pe.py), and the Wine tooling (wine_prefix.py, display.py, runner.py,
relay.py, console.py).

Imported as patchtools.MODULE with the repository's root on the module
path: the shell wrappers in scripts/ and CTest's tests set PYTHONPATH to
it, and `python3 -m` from the root finds it as it is.
"""
