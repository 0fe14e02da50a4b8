#!/bin/bash
# Runs a patch as a player would, under Wine, and says what the player sees:
#   scripts/try-patch.sh PATCH.exe [--code-page 1251|1252|932] [--no-game] [--no-maps]
#                        [--picture FILE]
# (scripts/try-patch.sh --help says more). Wine is no sandbox: try only
# patches you built. Installs Wine, Xvfb and what else it needs on first
# use, once the command line and the file have been checked; those checks
# need only Python's standard library, so without Python it installs first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ ! -x /usr/bin/python3 ]]; then
  "$root/scripts/install-deps.sh" --try
fi
# Debian's own Python carries python3-pefile, whatever else is on the PATH;
# the tools' shared package (patchtools/) lies at the root.
export PYTHONPATH=$root
exec /usr/bin/python3 "$root/scripts/try_patch.py" "$@"
