#!/bin/bash
# Takes the pictures of the notices again: FOLDER/<outcome>.png on a
# system whose ANSI code page is 1251, FOLDER/1252/<outcome>.png on one of
# code page 1252. It builds the sample patch, and scripts/screenshots.py
# sets up the game for each outcome in a Wine prefix of its own (with the
# Marlett font of the box's close button), runs the patch, saves a picture
# of its box before OK is pressed and checks the box's text and the exit
# status against notices.txt. Each Wine draws the box its own way: a set
# of pictures is this Wine's, named in FOLDER/wine.txt (docs/notices is
# Debian 12's, Wine 8; docs/notices/wine-10.0 Debian 13's), and the
# try-out's check compares its picture with the set of the Wine it runs.
# The full disk of "cannot write" is a small tmpfs: run as root.
#   scripts/screenshots.sh [FOLDER]     # default docs/notices
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh" --tests

work=$(mktemp -d "${TMPDIR:-/tmp}/veldor-notices.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$work/build" --preset patch >/dev/null
cmake --build "$work/build" --parallel >/dev/null
pictures=$(realpath -m "${1:-$root/docs/notices}")
# Debian's own Python; the tools' shared package (patchtools/) lies at the
# root.
PYTHONPATH=$root /usr/bin/python3 "$root/scripts/screenshots.py" --patch "$work/build/patch.exe" \
  --installer "$work/build/installer.exe" --work "$work" "$pictures"
