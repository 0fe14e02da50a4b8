#!/bin/bash
# Installs what the tests need, builds everything and runs the whole suite.
#   scripts/run-tests.sh [BUILD-DIR]     (default: build-tests)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-tests}

"$root/scripts/install-deps.sh" --tests
cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/i686-w64-mingw32.cmake" -DBUILD_TESTING=ON
cmake --build "$build" --parallel
cd "$build"
ctest --output-on-failure
