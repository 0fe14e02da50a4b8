#!/usr/bin/env python3
"""Runs scripts/inspect-patch.sh on the patches the build wrote.

  inspect_check.py --source DIR --unsigned PATCH --signed PATCH --installer EXE
                   --payload FILE --ca PEM --version X.Y.Z --product-name TEXT
                   --description TEXT [--company TEXT] [--copyright TEXT] --work DIR

Each field it prints must be what the build wrote: the file's name and
size, the version resource, the payload at the installer's end with its
length, CRC-32 and SHA-256, the certificate table and its verification
against the CA; status 0 for the unsigned and the signed patch. Changed
copies (a payload byte changed in the signed patch, a byte appended to
the unsigned one or after the signed one's table) must end with status 1
and the reason.
"""
import argparse
import hashlib
import os
import shutil
import zlib

import pefile

from release_run import finish, run


def inspect(args, path, *options):
    status, output = run([os.path.join(args.source, "scripts", "inspect-patch.sh"), path,
                          *options])
    fields = dict((key, value.strip()) for key, _, value in
                  (line.partition(":") for line in output.splitlines()))
    return status, fields, output


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--source", "--unsigned", "--signed", "--installer", "--payload", "--ca",
                   "--version", "--product-name", "--description", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--company", default="")
    parser.add_argument("--copyright", default="")
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    with open(args.payload, "rb") as f:
        payload = f.read()
    with open(args.signed, "rb") as f:
        signed = f.read()
    with open(args.unsigned, "rb") as f:
        unsigned = f.read()
    table = pefile.PE(data=signed, fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    common = {
        "version": args.version + ".0", "product": args.product_name,
        "description": args.description, "company": args.company or "none",
        "copyright": args.copyright or "none",
        "payload": "at %d, %d bytes" % (os.path.getsize(args.installer), len(payload)),
        "payload CRC-32": "0x%08x" % zlib.crc32(payload),
        "payload SHA-256": hashlib.sha256(payload).hexdigest()}
    failures = []
    for path, options, expected in [
            (args.unsigned, [], dict(common, signature="none",
                                     installer="accepts it (unsigned layout)")),
            (args.signed, ["--ca", args.ca], dict(
                common, signature="certificate table at %d, %d bytes; verifies against %s"
                % (table.VirtualAddress, table.Size, args.ca),
                installer="accepts it (signed layout)"))]:
        name = os.path.basename(path)
        expected.update({"file": name, "original file name": name,
                         "size": "%d bytes" % os.path.getsize(path)})
        status, fields, output = inspect(args, path, *options)
        wrong = ["%s is %r, not %r" % (key, fields.get(key), value)
                 for key, value in expected.items() if fields.get(key) != value]
        if status != 0 or wrong:
            failures.append("%s: status %d; %s:\n%s" % (name, status, "; ".join(wrong), output))
        else:
            print("%s: every field as built" % name)

    end = os.path.getsize(args.installer) + len(payload)
    changed = {
        "payload-changed.exe": (signed[:end - 1] + bytes([signed[end - 1] ^ 1]) + signed[end:],
                                "not the payload the installer was built with",
                                "does not verify"),
        "appended.exe": (unsigned + b"\0", "not the payload the installer was built with",
                         "none"),
        "after-table.exe": (signed + b"\0" * 8, "does not end the file", None),
    }
    for name, (data, reason, signature) in changed.items():
        path = os.path.join(args.work, name)
        with open(path, "wb") as f:
            f.write(data)
        status, fields, output = inspect(args, path, "--ca", args.ca)
        if (status != 1 or reason not in fields.get("installer", "")
                or signature and signature not in fields.get("signature", "")):
            failures.append("%s: expected status 1 saying %r (signature: %r):\n%s"
                            % (name, reason, signature, output))
        else:
            print("%s: %s" % (name, fields["installer"]))
    finish(args.work, failures)


if __name__ == "__main__":
    main()
