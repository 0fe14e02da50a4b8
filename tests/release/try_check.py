#!/usr/bin/env python3
"""Runs scripts/try-patch.sh on the patch the build wrote, as an author would.

  try_check.py --source DIR --patch PATCH --payload FILE --work DIR

In a cache folder of its own (XDG_CACHE_HOME in the work folder), so the
first run makes the prefix and the later ones reuse it. Each run must
print the notice the installer shows for its set-up (tests/notices.txt),
the exit status and the script's state, and save a PNG picture of the
box; with the game in place under code page 1252 the patch still patches.
A patch with a byte appended must be refused, the script left as it was.
"""
import argparse
import os
import shutil
import sys

from release_run import finish, run

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "wine"))
from expected import read_notices  # noqa: E402

NOTICES = read_notices()
SCRIPT = r"C:\Games\VELDOR\maps\subway.scr"
# options, (text, caption) shown or None for any, exit status, script state
RUNS = [
    ([], NOTICES["PATCHED"], 0, "equals the payload"),
    (["--no-game"], NOTICES["NOT_INSTALLED"], 1, "missing"),
    (["--no-maps"], (NOTICES["CANNOT_CREATE"][0], SCRIPT), 22, "missing"),
    (["--code-page", "1252"], None, 0, "equals the payload"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--source", "--patch", "--payload", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    env = dict(os.environ, XDG_CACHE_HOME=os.path.join(args.work, "cache"))
    patch = os.path.join(args.work, "patch.exe")
    shutil.copy(args.patch, patch)
    appended = os.path.join(args.work, "appended.exe")
    with open(appended, "wb") as f:
        f.write(open(args.patch, "rb").read() + b"\0")
    script = os.path.join(args.source, "scripts", "try-patch.sh")
    failures = []
    runs = [(patch, *run_) for run_ in RUNS] + [
        (appended, [], (NOTICES["CANNOT_OPEN"][0], r"C:\users\Public\Downloads\appended.exe"),
         22, "unchanged (the placeholder)")]
    for number, (path, options, notice, status, state) in enumerate(runs):
        picture = os.path.splitext(path)[0] + "-notice.png"
        if os.path.exists(picture):
            os.remove(picture)
        code, output = run([script, path, *options], env=env, timeout=300)
        fields = {}
        for line in output.splitlines():
            key, _, value = line.partition(":")
            fields.setdefault(key, value.strip())
        name = " ".join([os.path.basename(path)] + options)
        wrong = []
        if code != (1 if path == appended else 0):
            wrong.append("status %d" % code)
        if notice and (fields.get("text"), fields.get("caption")) != notice:
            wrong.append("shows %r, not %r" % ((fields.get("text"), fields.get("caption")),
                                               notice))
        if not notice and not fields.get("text"):
            wrong.append("shows no notice")
        if fields.get("exit status") != str(status):
            wrong.append("exit status %s, not %d" % (fields.get("exit status"), status))
        if not fields.get("script", "").startswith(state):
            wrong.append("the script is %r, not %r" % (fields.get("script"), state))
        with open(picture, "rb") if os.path.exists(picture) else open(os.devnull, "rb") as f:
            if fields.get("picture") != picture or not f.read(8).startswith(b"\x89PNG"):
                wrong.append("no PNG picture at %s" % picture)
        if ("Making the Wine prefix" in output) != (number == 0):
            wrong.append("the prefix was %s" % ("not made" if number == 0 else "made again"))
        if wrong:
            failures.append("try-patch.sh %s: %s:\n%s" % (name, "; ".join(wrong), output))
        else:
            print("try-patch.sh %s: %s / %s, exit %s, script %s"
                  % (name, fields["text"], fields["caption"], status, fields["script"]))
    finish(args.work, failures)


if __name__ == "__main__":
    main()
