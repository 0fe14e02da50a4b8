#!/bin/bash
# Builds the installer and packages a patch.
#   scripts/build-patch.sh [PAYLOAD] [BUILD-DIR]
# PAYLOAD defaults to the sample payload/subway.scr; BUILD-DIR to build.
# The result is BUILD-DIR/patch.exe (and the bare BUILD-DIR/installer.exe).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
payload=$(realpath -m "${1:-$root/payload/subway.scr}")
build=${2:-$root/build}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/i686-w64-mingw32.cmake" \
  -DPATCH_PAYLOAD="$payload" -DBUILD_TESTING=OFF
cmake --build "$build" --parallel
echo "Patch written: $build/patch.exe ($(stat -c %s "$build/patch.exe") bytes)"
