#!/bin/bash
# Builds the installer and packages a patch.
#   scripts/build-patch.sh [PAYLOAD [BUILD-DIR]]
# PAYLOAD defaults to the sample payload/subway.scr, BUILD-DIR to build.
# The result is BUILD-DIR/patch.exe, beside the bare installer
# BUILD-DIR/installer.exe. Every build first deletes what the last one in
# BUILD-DIR wrote, so a failed build leaves no patch; it ends with one line
# saying what is wrong.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "build-patch.sh: $*" >&2
  exit 1
}

(($# <= 2)) || fail "too many arguments: give at most a payload and a build folder"
payload=$(realpath -ms -- "${1:-$root/payload/subway.scr}")
build=$(realpath -ms -- "${2:-$root/build}")

"$root/scripts/install-deps.sh"

# CMake's own messages for the patch's author are written here too, to be
# shown as this script's last line.
messages=$(mktemp)
log=$(mktemp)
trap 'rm -f "$messages" "$log"' EXIT
export PATCH_ERROR_FILE=$messages

failed() {
  # What the build set out to write goes, whatever of it was written.
  if [[ -f $build/patch-outputs.txt ]]; then
    while IFS= read -r output; do rm -f -- "$output"; done <"$build/patch-outputs.txt"
  fi
  [[ -s $messages ]] && fail "$(<"$messages")"
  fail "$1"
}

if ! cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/i686-w64-mingw32.cmake" \
  -DPATCH_PAYLOAD="$payload" -DBUILD_TESTING=OFF >"$log" 2>&1; then
  [[ -s $messages ]] || cat "$log" >&2
  failed "configuring $build failed, as CMake says above"
fi
cat "$log"
cmake --build "$build" --parallel || failed "the build in $build failed, as said above"

while IFS= read -r output; do
  echo "Written: $output ($(stat -c %s "$output") bytes)"
done <"$build/patch-outputs.txt"
