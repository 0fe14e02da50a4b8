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
import datetime
import hashlib
import os
import re
import shutil
import subprocess
import zlib

import pefile

from authority import make_authority, timestamp_server
from release_run import finish, run
from signing import stock_signer


def inspect(args, path, options, path_dirs=None, prefix=(), changes=None):
    env = dict(os.environ, **(changes or {}))
    if path_dirs is not None:
        env["PATH"] = os.pathsep.join(path_dirs)
    status, output = run([*prefix, os.path.join(args.source, "scripts", "inspect-patch.sh"),
                          path, *options], env=env)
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


def patched(data, changes):
    """data with the bytes at each offset replaced."""
    data = bytearray(data)
    for at, replacement in changes.items():
        data[at:at + len(replacement)] = replacement
    return bytes(data)


def directory(offset, size):
    return offset.to_bytes(4, "little") + size.to_bytes(4, "little")


def bare_path(work):
    """A PATH that gives inspect-patch.sh what it runs, and no signer."""
    folder = os.path.join(work, "no-signer")
    os.makedirs(folder)
    os.symlink(shutil.which("dirname"), os.path.join(folder, "dirname"))
    return [folder]


def build(args, folder, payload, *options, env=None):
    """The patch scripts/build-patch.sh writes into folder."""
    status, output = run([os.path.join(args.source, "scripts", "build-patch.sh"), *options,
                          payload, folder], env=env)
    if status != 0:
        raise SystemExit("FAILED: building %s:\n%s" % (folder, output))
    with open(os.path.join(folder, "patch-outputs.txt")) as f:
        return f.read().splitlines()[1]


def certificate_dates(pem):
    """(not before, not after) of a PEM certificate, as the inspector writes them."""
    status, output = run(["openssl", "x509", "-in", pem, "-noout", "-startdate", "-enddate"])
    dates = dict(line.split("=", 1) for line in output.splitlines())
    return tuple(datetime.datetime.strptime(dates[key], "%b %d %H:%M:%S %Y %Z").strftime(
        "%Y-%m-%d %H:%M:%S UTC") for key in ("notBefore", "notAfter"))


def text_offset(data, at):
    """The file offset at bytes into the image's .text section."""
    for section in pefile.PE(data=data, fast_load=True).sections:
        if section.Name.rstrip(b"\0") == b".text":
            return section.PointerToRawData + at
    raise SystemExit("FAILED: no .text section")


def flipped(data, at):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


def tool_folder(work, name, programs):
    """A folder for the PATH that holds only these programs."""
    folder = os.path.join(work, name)
    os.makedirs(folder)
    for program in programs:
        os.symlink(shutil.which(program), os.path.join(folder, program))
    return [folder]


def no_ca_store():
    """The command prefix that runs a command with osslsigncode's CA store
    hidden under an empty folder, or None where it cannot be (not root)."""
    said = subprocess.run(["osslsigncode", "--version"], stdout=subprocess.PIPE, text=True).stdout
    # osslsigncode 2.9 names its store; 2.5 (Debian 12's) names none and
    # takes OpenSSL's, which Debian keeps in the same file.
    named = re.search(r"Default -CAfile location: *(\S+)", said)
    store = os.path.dirname(named.group(1) if named else "/etc/ssl/certs/ca-certificates.crt")
    prefix = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs none "$0" && exec "$@"', store]
    if subprocess.run(prefix + ["true"], stderr=subprocess.DEVNULL).returncode != 0:
        return None
    return prefix


def comparison_faults(args, payload):
    """--payload and --rebuild on patches these sources built, and on ones
    they did not; the signer, the certificate and the timestamp of a
    signature, with and without a CA store."""
    work = args.work
    failures = []
    with open(os.path.join(args.source, "TOOLS_VERSION")) as f:
        tools = f.read().strip()
    compiler = subprocess.run(["i686-w64-mingw32-g++", "--version"], stdout=subprocess.PIPE,
                              text=True).stdout.splitlines()[0]
    signing = os.path.dirname(args.ca)
    sign = ["--sign", os.path.join(signing, "signing.p12"), "--password-file",
            os.path.join(signing, "password")]
    named = ["--version", "2.3.4", "--company", "Mods Inc", "--name", "my fix"]
    one_byte = bytearray(payload)
    one_byte[1000] ^= 0x20
    other_payload = os.path.join(work, "other.scr")
    with open(other_payload, "wb") as f:
        f.write(one_byte)
    longer_payload = os.path.join(work, "longer.scr")
    with open(longer_payload, "wb") as f:
        f.write(payload + b"\r\n")
    authority = make_authority(os.path.join(work, "authority"))
    patches = {
        "named": build(args, os.path.join(work, "named"), args.payload, *named),
        "named-signed": build(args, os.path.join(work, "named-signed"), args.payload, *named,
                              "--copyright", "(C) 2026 Mods Inc", *sign),
        "other": build(args, os.path.join(work, "other"), other_payload),
        "timestamped": build(args, os.path.join(work, "timestamped"), args.payload, "--sign",
                             authority["pkcs12"], "--timestamp-url",
                             timestamp_server(os.path.join(work, "authority")),
                             env=dict(os.environ, PATCH_SIGN_PASSWORD="")),
    }
    with open(patches["named"], "rb") as f:
        named_bytes = f.read()
    with open(patches["named-signed"], "rb") as f:
        signed_bytes = f.read()
    code_bit = text_offset(named_bytes, 16)
    for name, data in {"code-bit.exe": flipped(named_bytes, code_bit),
                       "signed-code-bit.exe": flipped(signed_bytes, code_bit),
                       "swapped.exe": named_bytes[:-len(payload)] + bytes(one_byte)}.items():
        patches[name] = os.path.join(work, name)
        with open(patches[name], "wb") as f:
            f.write(data)
    not_before, not_after = certificate_dates(args.ca)
    ca, authority_ca = ["--ca", args.ca], ["--ca", authority["ca"]]
    compare = ["--payload", args.payload, "--rebuild"]
    built = "built from these sources"
    same = "the same as %s (%d bytes)" % (args.payload, len(payload))
    self_signed = {"signer": "CN=Patch test signer (self-signed)",
                   "certificate": "valid from %s to %s" % (not_before, not_after),
                   "digest": "SHA-256", "timestamp": "none",
                   "warning": "no timestamp: the signature ends on %s" % not_after}
    no_compiler = {"PATH": tool_folder(work, "no-compiler", ["cmake", "make", "dirname"])}
    no_cmake = {"PATH": tool_folder(work, "no-cmake", ["dirname"])}
    no_store = no_ca_store()
    # patch, options, environment (None: this one's; a PATH is a list), CA
    # store (False: hidden), status, words of each field (None: the field
    # is not printed)
    cases = [
        ("named", compare, None, True, 0, {
            "version": "2.3.4.0", "company": "Mods Inc", "payload file": same, "rebuild": built,
            "tools": tools, "compiler": compiler, "signer": None, "warning": None}),
        ("named-signed", ca + compare, None, True, 0, dict(
            self_signed, copyright="(C) 2026 Mods Inc", rebuild=built,
            signature="verifies against")),
        (args.unsigned, ["--rebuild"], {"CXXFLAGS": "-march=pentium4"}, True, 0, {"rebuild": built}),
        ("timestamped", authority_ca + compare, None, True, 0, {
            "signer": "CN=Mods signer, O=Mods Inc (issued by CN=Mods test CA)",
            "timestamp": " UTC, by CN=Mods timestamps", "warning": None, "rebuild": built}),
        ("timestamped", [], None, True, 3, {"signature": "does not lead to a trusted CA"}),
        ("timestamped", [], None, False, 4, {"signature": "cannot be checked here: its "
                                             "certificate is issued by a CA"}),
        (args.signed, [], None, False, 3, {"signature": "the certificate is self-signed"}),
        ("code-bit.exe", compare, None, True, 5, {
            "payload file": same, "rebuild": "differs from the rebuild at offset %d, in .text"
            % code_bit}),
        ("signed-code-bit.exe", ca + ["--rebuild"], None, True, 5, {
            "signature": "does not verify", "rebuild": "at offset %d, in .text" % code_bit}),
        ("other", compare, None, True, 5, {
            "payload file": "the first differing byte is at offset 1000", "rebuild": built}),
        ("named", ["--payload", longer_payload], None, True, 5, {
            "payload file": "the patch carries %d bytes, the file has %d"
            % (len(payload), len(payload) + 2), "rebuild": None}),
        ("swapped.exe", compare, None, True, 1, {
            "installer": "refuses it", "payload file": None, "rebuild": None}),
        ("named", ["--rebuild"], no_compiler, True, 6, {
            "rebuild": "cannot rebuild here: i686-w64-mingw32-g++, "
            "i686-w64-mingw32-windres are not installed", "compiler": None}),
        ("named", ["--rebuild"], no_cmake, True, 6, {
            "rebuild": "cannot rebuild here: cmake, make, "}),
        ("named", ["--payload", os.path.join(work, "no-such.scr")], None, True, 2, {}),
    ]
    temporary = os.path.join(work, "tmp")
    os.makedirs(temporary)
    os.environ["TMPDIR"] = temporary
    for patch, options, environment, store, status_wanted, words in cases:
        environment = dict(environment or {})
        path = patches.get(patch, patch)
        label = " ".join([os.path.basename(path)] + options + ([] if store else ["(no CA store)"]))
        if not store and no_store is None:
            print("SKIPPED: %s: the CA store cannot be hidden here (unshare -m needs root)" % label)
            continue
        status, fields, output = inspect(args, path, options, environment.pop("PATH", None),
                                         [] if store else no_store, environment)
        wrong = [] if status == status_wanted else ["status %d, not %d" % (status, status_wanted)]
        for key, value in words.items():
            if value is None and key in fields:
                wrong.append("%s is printed (%r)" % (key, fields[key]))
            elif value is not None and value not in fields.get(key, ""):
                wrong.append("%s is %r" % (key, fields.get(key)))
        if status_wanted == 2 and "cannot read the payload file" not in output:
            wrong.append("the missing payload file is not named")
        if wrong:
            failures.append("%s: %s:\n%s" % (label, "; ".join(wrong), output))
        else:
            print("%s: status %d, %s" % (label, status, "; ".join(
                fields.get(key, "") for key in ("payload file", "rebuild", "signature")
                if key in words)))
    if os.listdir(temporary):
        failures.append("the rebuilds left %s in %s" % (os.listdir(temporary), temporary))
    return failures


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
        with open(path, "rb") as f:
            whole = hashlib.sha256(f.read()).hexdigest()
        expected.update({"file": name, "original file name": name, "SHA-256": whole,
                         "size": "%d bytes" % os.path.getsize(path)})
        status, fields, output = inspect(args, path, options)
        wrong = ["%s is %r, not %r" % (key, fields.get(key), value)
                 for key, value in expected.items() if fields.get(key) != value]
        if status != 0 or wrong:
            failures.append("%s: status %d; %s:\n%s" % (name, status, "; ".join(wrong), output))
        else:
            print("%s: every field as built" % name)

    end = os.path.getsize(args.installer) + len(payload)
    headers = pefile.PE(data=unsigned, fast_load=True)
    optional = headers.OPTIONAL_HEADER.get_file_offset()
    entry = headers.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]].get_file_offset()
    sections = headers.sections
    last_section = sections[-1].get_file_offset()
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
        "pe32-plus.exe": patched(unsigned, {optional: (0x20B).to_bytes(2, "little")}),
        "section-past-end.exe": patched(unsigned, {
            last_section + 16: len(unsigned).to_bytes(4, "little")}),
        "table-off-boundary.exe": patched(signed, {entry: directory(table.VirtualAddress + 4,
                                                                    table.Size - 4)}),
        "table-in-image.exe": patched(signed, {entry: directory(1024, len(signed) - 1024)}),
        # Headers that count no certificate entry: unsigned to the installer.
        "four-directories.exe": patched(signed, {optional + 92: (4).to_bytes(4, "little")}),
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
        ("pe32-plus.exe", [], 1, "refuses it: a 64-bit (PE32+) image", None, False),
        ("section-past-end.exe", [], 1, "refuses it: section %d's raw data runs past the end"
         % len(sections), "none", False),
        ("table-off-boundary.exe", ca, 1, "refuses it: the certificate table (at %d) is not on "
         "an 8-byte boundary" % (table.VirtualAddress + 4), None, False),
        ("table-in-image.exe", ca, 1, "refuses it: the certificate table (at 1024) lies inside "
         "the installer's image", None, False),
        ("four-directories.exe", ca, 1, "refuses it: its headers are not those of a PE32 "
         "installer", "none", False),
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
        failures += comparison_faults(args, payload)
    finish(args.work, failures)


if __name__ == "__main__":
    main()
