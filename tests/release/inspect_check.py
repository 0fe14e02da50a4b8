#!/usr/bin/env python3
"""Runs scripts/inspect-patch.sh on the patches the build wrote.

  inspect_check.py --source DIR --unsigned PATCH --signed PATCH --installer EXE
                   --payload FILE --ca PEM --version X.Y.Z --product-name TEXT
                   --description TEXT [--company TEXT] [--copyright TEXT] --work DIR
                   [--signer installed|stock] [--skip-status N]

Each field it prints for the unsigned and the signed patch must be what
the build wrote: the file's name and size, the version resource, the
payload at the installer's end with its length, CRC-32 and SHA-256, the
certificate table and its verification against the CA; status 0. Then
each mistake an author can ship must end with its status and reason: the
installer alone, a cut patch, bytes appended, a changed payload (1), a CA
file that is not there (2), a signature checked without the CA that issued
it or with a byte of it changed (3), no signer installed (4). Every
signature case runs with the osslsigncode installed, and with --signer
stock only those, with Debian 12's own 2.5, whose reasons are bare
(fetched into the work folder; status N of --skip-status where it cannot
be). Output to a closed pipe must end quietly,
with the verdict's status.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import zlib

import pefile

from release_run import finish, run
from signing import stock_signer


def inspect(args, path, options, path_dirs=None):
    env = dict(os.environ)
    if path_dirs is not None:
        env["PATH"] = os.pathsep.join(path_dirs)
    status, output = run([os.path.join(args.source, "scripts", "inspect-patch.sh"), path,
                          *options], env=env)
    fields = dict((key, value.strip()) for key, _, value in
                  (line.partition(":") for line in output.splitlines()))
    return status, fields, output


def signature_byte(signed, table_offset):
    """The offset of a byte of the signature's value: the last bytes of the
    PKCS#7 blob that follows the certificate table's 8-byte header."""
    blob = table_offset + 8
    if signed[blob] != 0x30 or signed[blob + 1] != 0x82:
        raise SystemExit("FAILED: the certificate table holds no DER sequence at %d" % blob)
    return blob + 4 + int.from_bytes(signed[blob + 2:blob + 4], "big") - 10


def bare_path(work):
    """A PATH that gives inspect-patch.sh what it runs, and no signer."""
    folder = os.path.join(work, "no-signer")
    os.makedirs(folder)
    os.symlink(shutil.which("dirname"), os.path.join(folder, "dirname"))
    return [folder]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--source", "--unsigned", "--signed", "--installer", "--payload", "--ca",
                   "--version", "--product-name", "--description", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--company", default="")
    parser.add_argument("--copyright", default="")
    parser.add_argument("--signer", choices=["installed", "stock"], default="installed")
    parser.add_argument("--skip-status", type=int, default=77)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    # The stock signer's run repeats only the cases whose answer is the
    # signer's; the others are the installed signer's run's.
    stock = args.signer == "stock"
    program = stock_signer(args.work, args.skip_status) if stock else shutil.which("osslsigncode")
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
    for path, options, expected in [] if stock else [
            (args.unsigned, [], dict(common, signature="none",
                                     installer="accepts it (unsigned layout)")),
            (args.signed, ["--ca", args.ca], dict(
                common, signature="certificate table at %d, %d bytes; verifies against %s"
                % (table.VirtualAddress, table.Size, args.ca),
                installer="accepts it (signed layout)"))]:
        name = os.path.basename(path)
        expected.update({"file": name, "original file name": name,
                         "size": "%d bytes" % os.path.getsize(path)})
        status, fields, output = inspect(args, path, options)
        wrong = ["%s is %r, not %r" % (key, fields.get(key), value)
                 for key, value in expected.items() if fields.get(key) != value]
        if status != 0 or wrong:
            failures.append("%s: status %d; %s:\n%s" % (name, status, "; ".join(wrong), output))
        else:
            print("%s: every field as built" % name)

    end = os.path.getsize(args.installer) + len(payload)
    flipped = signature_byte(signed, table.VirtualAddress)
    files = {
        "installer-alone.exe": open(args.installer, "rb").read(),
        "cut.exe": unsigned[:-1],
        "appended.exe": unsigned + b"\0",
        "after-table.exe": signed + b"\0" * 8,
        "payload-changed.exe": signed[:end - 1] + bytes([signed[end - 1] ^ 1]) + signed[end:],
        "signature-changed.exe": (signed[:flipped] + bytes([signed[flipped] ^ 1])
                                  + signed[flipped + 1:]),
        "signed.exe": signed,
    }
    for name, data in files.items():
        with open(os.path.join(args.work, name), "wb") as f:
            f.write(data)
    ca = ["--ca", args.ca]
    missing_ca = ["--ca", os.path.join(args.work, "no-such-ca.pem")]
    # file, options, status, words of the installer line, of the signature
    # line (None: not checked), and whether the case depends on the signer
    cases = [
        ("installer-alone.exe", [], 1, "refuses it: nothing follows the installer's image: "
         "this is the installer alone", "none", False),
        ("cut.exe", [], 1, "refuses it: the %d bytes after the image's end" % (len(payload) - 1),
         "none", False),
        ("appended.exe", [], 1, "not the payload the installer was built with", "none", False),
        ("after-table.exe", ca, 1, "does not end the file", None, False),
        ("signed.exe", missing_ca, 2, None, None, False),
        ("payload-changed.exe", ca, 1, "not the payload the installer was built with",
         "does not verify: the file's digest is not the signed one", True),
        ("signature-changed.exe", ca, 3, "accepts it (signed layout)",
         "does not verify: the signature itself is damaged", True),
        ("signed.exe", [], 3, "accepts it (signed layout)", "--ca FILE", True),
    ]
    runs = [(args.signer, [os.path.dirname(program), os.environ["PATH"]])]
    no_signer = bare_path(args.work)
    for name, options, status_wanted, installer, signature, by_signer in cases + [
            ("signed.exe", ca, 4, "accepts it (signed layout)",
             "cannot be checked: osslsigncode is not installed", "none installed")]:
        if stock and by_signer is not True:
            continue
        for signer, path_dirs in (runs if by_signer is True else
                                  [(by_signer, no_signer)] if by_signer else [(None, None)]):
            status, fields, output = inspect(args, os.path.join(args.work, name), options,
                                             path_dirs)
            label = " ".join([name] + options + (["(signer: %s)" % signer] if signer else []))
            wrong = []
            if status != status_wanted:
                wrong.append("status %d, not %d" % (status, status_wanted))
            if installer and installer not in fields.get("installer", ""):
                wrong.append("the installer line is %r" % fields.get("installer"))
            if signature and signature not in fields.get("signature", ""):
                wrong.append("the signature line is %r" % fields.get("signature"))
            if status_wanted == 2 and "cannot read the CA certificate" not in output:
                wrong.append("the missing CA file is not named")
            if wrong:
                failures.append("%s: %s:\n%s" % (label, "; ".join(wrong), output))
            else:
                print("%s: status %d, %s" % (label, status, fields.get("signature")
                                             if status in (3, 4) else fields.get("installer")))

    if not stock:
        # A reader that has gone before the first line: the inspector must end
        # with its verdict and nothing on its standard error.
        read_end, write_end = os.pipe()
        os.close(read_end)
        result = subprocess.run([os.path.join(args.source, "scripts", "inspect-patch.sh"),
                                 args.unsigned], stdin=subprocess.DEVNULL, stdout=write_end,
                                stderr=subprocess.PIPE, text=True)
        os.close(write_end)
        if result.returncode != 0 or result.stderr:
            failures.append("a closed pipe: status %d, standard error:\n%s"
                            % (result.returncode, result.stderr))
        else:
            print("a closed pipe: status 0, nothing on standard error")
    finish(args.work, failures)


if __name__ == "__main__":
    main()
