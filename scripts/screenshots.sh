#!/bin/bash
# Takes the pictures of the notices again: FOLDER/<outcome>.png on a
# system whose ANSI code page is 1251, FOLDER/1252/<outcome>.png on
# one of code page 1252. For each outcome the Wine driver of the test suite
# (tests/wine/wine_cases.py) runs a case of tests/cases.txt that reaches
# it, saves a picture of the message box before pressing OK (wine/display.py,
# in a prefix that has the Marlett font of the box's close button), and
# checks the case as the suite does. Each Wine draws the box its own way:
# a set of pictures is this Wine's, named in FOLDER/wine.txt (docs/notices
# is Debian 12's, Wine 8; docs/notices/wine-10.0 Debian 13's), and the
# try-out's check compares its picture with the set of the Wine it runs.
#   scripts/screenshots.sh [FOLDER]     # default docs/notices
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
driver=$root/tests/wine/wine_cases.py
# Debian's own Python, which has the python3-pefile the driver imports.
python=/usr/bin/python3

"$root/scripts/install-deps.sh" --tests

work=$(mktemp -d "${TMPDIR:-/tmp}/veldor-notices.XXXXXX")
trap '"$python" "$driver" teardown --state "$work/state"; rm -rf "$work"' EXIT

cmake -S "$root" -B "$work/build" --preset tests >/dev/null
cmake --build "$work/build" --parallel >/dev/null
"$python" "$driver" setup --state "$work/state" --runner "$work/build/wine/runner.exe" \
  --patch "sample=$work/build/patch.exe" --patch "bare=$work/build/installer.exe" \
  --payload "sample=$root/payload/subway.scr"

pictures=$(realpath -m "${1:-$root/docs/notices}")
mkdir -p "$pictures/1252"
wine --version >"$pictures/wine.txt"
# picture          case
while read -r picture case; do
  for code_page in 1251 1252; do
    folder=$pictures
    [[ $code_page == 1251 ]] || folder=$folder/$code_page
    "$python" "$driver" picture "$case" --state "$work/state" --cases "$root/tests/cases.txt" \
      --code-page "$code_page" --picture "$folder/$picture.png" </dev/null
  done
done <<'EOF'
patched          patched
not-installed    no-key
cannot-open      bare-installer
no-memory        patch-too-large
cannot-create    no-maps-folder
cannot-write     disk-full
EOF
