#!/bin/bash
# Says what a built patch carries and whether the installer would accept it:
#   scripts/inspect-patch.sh PATCH.exe [--ca FILE] [--payload FILE] [--rebuild]
# (scripts/inspect-patch.sh --help says more). Status 0 for a patch that
# can be shipped as it is; 1 the installer would refuse it, 2 a wrong
# command line, 3 its signature does not verify, 4 it cannot be checked,
# 5 it differs from the payload file or from the rebuild, 6 it cannot be
# rebuilt here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Debian's own Python carries python3-pefile, whatever else is on the PATH.
if ! /usr/bin/python3 -c "import pefile" 2>/dev/null; then
  "$root/scripts/install-deps.sh" --inspect
fi
# The tools' shared package (patchtools/) lies at the root.
export PYTHONPATH=$root
exec /usr/bin/python3 "$root/scripts/inspect_patch.py" "$@"
