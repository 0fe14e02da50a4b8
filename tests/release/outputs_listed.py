#!/usr/bin/env python3
"""Checks that a build folder's patch-outputs.txt names every installer and
patch the build wrote there, so that the next build removes them all.

  outputs_listed.py BUILD-DIR

An installer or patch is an exe under BUILD-DIR (CMake's own folders
aside) that carries the installer's version resource, whose
OriginalFilename no other program built here has; a file the signer was
to read (NAME.exe.unsigned) counts as well.
"""
import os
import sys

import pefile

from patchtools.pe import version_resource


def written_by_the_build(path):
    if path.endswith(".unsigned"):
        return True
    try:
        image = pefile.PE(path, fast_load=True)
        image.parse_data_directories(directories=[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
        return "OriginalFilename" in version_resource(image)[2]
    except (pefile.PEFormatError, AttributeError, TypeError):
        return False


def main():
    build = os.path.abspath(sys.argv[1])
    with open(os.path.join(build, "patch-outputs.txt")) as f:
        listed = set(f.read().splitlines())
    found = []
    for folder, folders, files in os.walk(build):
        # Only the build's own binary folders: a test's work folder, a Wine
        # prefix or a nested build of a test's own (with its own cache and
        # list) holds copies and patches this build did not write.
        if folder != build and ("cmake_install.cmake" not in files or "CMakeCache.txt" in files):
            folders[:] = []
            continue
        folders[:] = [name for name in folders if name != "CMakeFiles"]
        found += [os.path.join(folder, name) for name in files
                  if name.endswith((".exe", ".exe.unsigned"))]
    written = [path for path in found if written_by_the_build(path)]
    unlisted = sorted(path for path in written if path not in listed)
    for path in unlisted:
        print("FAILED: %s is not in %s/patch-outputs.txt" % (path, build))
    if not written:
        print("FAILED: no installer or patch found in %s" % build)
    if unlisted or not written:
        sys.exit(1)
    print("%d installers and patches written, each listed in patch-outputs.txt" % len(written))


if __name__ == "__main__":
    main()
