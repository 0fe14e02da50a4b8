#!/bin/bash
# Measures the patch under Wine (bench/bench.py, results in
# WORK-DIR/results.json) and writes docs/benchmarks.md and its picture,
# docs/benchmarks.svg, from them and the page's prose in
# bench/benchmarks.md.in (bench/report.py). Not a test: it asserts nothing
# about time.
#   bench/run.sh [WORK-DIR]     (a new folder, kept after; default: a temporary
#                                one, removed after)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh" --tests nsis python3-pefile time

if [[ $# -gt 0 ]]; then
  work=$1
  mkdir "$work"  # refuses a folder that is already there
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/veldor-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
# Debian's own interpreter, the one its python3-* packages are installed for.
# A session with failed runs still writes what it measured, and the page
# shows them; the script then ends with bench.py's status.
status=0
# The tools' shared package (patchtools/) lies at the root.
export PYTHONPATH=$root
/usr/bin/python3 "$root/bench/bench.py" --root "$root" --work "$work" || status=$?
if [[ -f $work/results.json ]]; then
  /usr/bin/python3 "$root/bench/report.py" "$work/results.json" "$root/docs/benchmarks.md"
fi
exit $status
