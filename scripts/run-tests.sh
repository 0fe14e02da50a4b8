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
# The native fault tests and the fuzzer: the installer's sources built for
# this machine over a stand-in Win32 layer, a CMake project of their own.
cmake -S "$root/tests/native" -B "$build/native" -DCMAKE_CXX_COMPILER=clang++ -DNATIVE_FUZZER=ON
cmake --build "$build/native" --parallel

status=0
(cd "$build" && ctest --output-on-failure) || status=1
(cd "$build/native" && ctest --output-on-failure --parallel "$(nproc)") || status=1
exit $status
