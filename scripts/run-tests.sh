#!/bin/bash
# Installs what the tests need, builds everything and runs the whole suite.
#   scripts/run-tests.sh [BUILD-DIR]     (default: build-tests)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-tests}

"$root/scripts/install-deps.sh" --tests
# The presets of CMakePresets.json, in BUILD-DIR: the cross build with the
# Wine suite and release checks, and the native fault tests and fuzzer (the
# installer's sources built for this machine over a fake Win32 layer).
cmake -S "$root" -B "$build" --preset tests
cmake --build "$build" --parallel
cmake -S "$root" -B "$build/native" --preset native
cmake --build "$build/native" --parallel

status=0
(cd "$build" && ctest --output-on-failure) || status=1
(cd "$build/native" && ctest --output-on-failure --parallel "$(nproc)") || status=1
exit $status
