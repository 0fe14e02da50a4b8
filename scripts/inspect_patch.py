#!/usr/bin/env python3
"""Says what a built patch is, and whether the installer would accept it.

  inspect-patch.sh PATCH.exe [--ca FILE]

Prints the file's name and size, its version resource, where the payload
lies and its CRC-32 and SHA-256, its signature (verified with osslsigncode
when that is installed, against the CA in FILE with --ca), and whether its
layout is one the installer accepts. Status 0 for a patch the installer
would accept, 1 otherwise, with the reason.

The installer knows its payload by the length and CRC-32 compiled into it:
the payload found is the one whose length and CRC-32 both stand in the
installer's image as 32-bit words. Where it lies follows the installer's
rules: unsigned, the file's last bytes after the image; signed, from the
end of the image (its last section's raw data) to the certificate table,
which must end the file and begin where zero padding takes the payload's
end to the next 8-byte boundary.
"""
import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib

import pefile

SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
STRING_FIELDS = [("product", "ProductName"), ("description", "FileDescription"),
                 ("company", "CompanyName"), ("copyright", "LegalCopyright"),
                 ("original file name", "OriginalFilename")]


class Refused(Exception):
    """The reason the installer would refuse the patch."""


def version_resource(image):
    """(file version, product version, {string name: text}) of a PE image
    whose resources are parsed; a version is None without fixed information."""
    versions = [None, None]
    if getattr(image, "VS_FIXEDFILEINFO", None):
        fixed = image.VS_FIXEDFILEINFO[0]
        for number, kind in enumerate(("File", "Product")):
            ms, ls = getattr(fixed, kind + "VersionMS"), getattr(fixed, kind + "VersionLS")
            versions[number] = "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    strings = {}
    for info in getattr(image, "FileInfo", None) or []:
        for block in info:
            for table in getattr(block, "StringTable", []):
                strings.update((key.decode("utf-8"), value.decode("utf-8"))
                               for key, value in table.entries.items())
    return versions[0], versions[1], strings


def image_end(image, data):
    """Where the installer's image ends in the file: its headers or its
    last section's raw data, as the installer reads it."""
    end = image.OPTIONAL_HEADER.SizeOfHeaders
    for section in image.sections:
        if section.SizeOfRawData:
            if section.PointerToRawData + section.SizeOfRawData > len(data):
                raise Refused("a section runs past the end of the file")
            end = max(end, section.PointerToRawData + section.SizeOfRawData)
    return end


def compiled_in(stub):
    """Every 32-bit little-endian word in the installer's image."""
    return {struct.unpack_from("<I", stub, at)[0] for at in range(len(stub) - 3)}


def locate_payload(data, image):
    """(offset, length, certificate table offset, table size); raises Refused."""
    end = image_end(image, data)
    stub = data[:end]
    table = image.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
    words = compiled_in(stub)
    if table.Size == 0:
        # The installer takes the file's last bytes of its compiled length:
        # those after the image, else a tail of another length in the image.
        lengths = [len(data) - end] + sorted(word for word in words
                                             if 0 < word <= len(data) - end)
        candidates = [(len(data) - length, length) for length in lengths]
    else:
        offset = table.VirtualAddress
        if offset + table.Size != len(data) or table.Size < 8:
            raise Refused("the certificate table (at %d, %d bytes) does not end the file (%d "
                          "bytes): bytes were appended after it, or the file is cut"
                          % (offset, table.Size, len(data)))
        if offset < end:
            raise Refused("the certificate table (at %d) lies inside the installer's image "
                          "(which ends at %d)" % (offset, end))
        if offset % 8:
            raise Refused("the certificate table (at %d) is not on an 8-byte boundary" % offset)
        # The payload's end is followed by the fewest zeros that reach the
        # table; which of the last zeros are padding only the compiled
        # length tells.
        candidates = []
        for padding in range(8):
            if offset - padding < end or data[offset - padding:offset].strip(b"\0"):
                break
            candidates.append((end, offset - padding - end))
    for start, length in candidates:
        if length in words:
            if zlib.crc32(data[start:start + length]) in words:
                return start, length, table.VirtualAddress, table.Size
    if table.Size:
        raise Refused("the bytes between the image's end (%d) and the certificate table (%d) "
                      "are not the payload the installer was built with: damaged or changed"
                      % (end, table.VirtualAddress))
    raise Refused("the %d bytes after the image's end (%d) are not the payload the installer "
                  "was built with (its length and CRC-32 are not in the installer): damaged, "
                  "changed or with bytes appended" % (len(data) - end, end))


def verify(path, ca):
    """The signature's verification as osslsigncode says it, or None."""
    if not shutil.which("osslsigncode"):
        return None
    command = ["osslsigncode", "verify", "-in", path] + (["-CAfile", ca] if ca else [])
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if result.returncode == 0:
        return "verifies" + (" against " + ca if ca else "")
    if "MISMATCH" in result.stdout:
        return "does not verify: the file's digest is not the signed one (changed after signing)"
    reasons = [line.strip() for line in result.stdout.splitlines()
               if re.search(r"(?i)error|fail|invalid|unable", line) and ":error:" not in line
               and line.strip() not in ("Failed", "Signature verification: failed")]
    return "does not verify: " + (reasons[0] if reasons else "status %d" % result.returncode)


def main():
    parser = argparse.ArgumentParser(prog="inspect-patch.sh",
                                     description=__doc__.splitlines()[0])
    parser.add_argument("patch", metavar="PATCH.exe")
    parser.add_argument("--ca", metavar="FILE",
                        help="CA certificate (PEM) to verify the signature against")
    args = parser.parse_args()

    def field(name, value):
        print("%-20s %s" % (name + ":", value))

    try:
        with open(args.patch, "rb") as f:
            data = f.read()
    except OSError as error:
        print("inspect-patch.sh: cannot read %s: %s" % (args.patch, error.strerror),
              file=sys.stderr)
        sys.exit(1)
    field("file", os.path.basename(args.patch))
    field("size", "%d bytes" % len(data))
    try:
        try:
            image = pefile.PE(data=data, fast_load=True)
        except pefile.PEFormatError as error:
            raise Refused("not a PE image: %s" % error)
        if image.OPTIONAL_HEADER.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE:
            raise Refused("not a 32-bit (PE32) image")
        image.parse_data_directories(
            directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
        file_version, product_version, strings = version_resource(image)
        field("version", file_version or "none")
        if product_version != file_version:
            field("product version", product_version or "none")
        for name, key in STRING_FIELDS:
            field(name, strings.get(key, "none"))
        table = image.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
        if table.Size:
            verified = verify(args.patch, args.ca)
            field("signature", "certificate table at %d, %d bytes; %s"
                  % (table.VirtualAddress, table.Size,
                     verified or "not verified (osslsigncode is not installed)"))
        else:
            field("signature", "none")
        offset, length, _, _ = locate_payload(data, image)
        payload = data[offset:offset + length]
        field("payload", "at %d, %d bytes" % (offset, length))
        field("payload CRC-32", "0x%08x" % zlib.crc32(payload))
        field("payload SHA-256", hashlib.sha256(payload).hexdigest())
    except Refused as reason:
        field("installer", "refuses it: %s" % reason)
        sys.exit(1)
    field("installer", "accepts it (%s layout)" % ("signed" if table.Size else "unsigned"))


if __name__ == "__main__":
    main()
