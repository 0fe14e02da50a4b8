#!/usr/bin/env python3
"""Says what a built patch is, and whether a player's run would accept it.

  inspect-patch.sh PATCH.exe [--ca FILE]

Prints the file's name and size, its version resource, where the payload
lies and its CRC-32 and SHA-256, its signature (verified with osslsigncode,
against the CA certificate in FILE with --ca), and whether its layout is
one the installer accepts.

Status (the first that applies):
  0  the installer accepts the layout and, for a signed patch, the
     signature verifies: the file can be shipped as it is
  1  the installer would refuse the file (or it cannot be read), with the
     reason: the installer alone, a cut file, bytes appended or changed
  2  the command line is wrong (or the --ca file cannot be read)
  3  the signature does not verify, with what was checked and the reason
  4  the signature cannot be checked here: osslsigncode is not installed

The installer knows its payload by the length and CRC-32 compiled into it:
the payload found is the one, at least a byte long, whose length and
CRC-32 both stand in the installer's image as 32-bit words. Where it lies
follows the installer's rules: unsigned, the file's last bytes; signed,
from the end of the image (its last section's raw data) to the certificate
table, which must end the file and begin where zero padding takes the
payload's end to the next 8-byte boundary.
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

STATUS_ACCEPTED, STATUS_REFUSED, STATUS_USAGE, STATUS_NOT_VERIFIED, STATUS_UNCHECKED = range(5)
STRING_FIELDS = [("product", "ProductName"), ("description", "FileDescription"),
                 ("company", "CompanyName"), ("copyright", "LegalCopyright"),
                 ("original file name", "OriginalFilename")]
SELF_SIGNED_HINT = ("for a self-signed certificate or a CA of your own, give its certificate "
                    "with --ca FILE")

# Offsets in a PE32 file, as installer/payload.cpp reads them: the COFF
# header follows the "PE\0\0" signature, the optional header follows the
# COFF header, and data directory entry 4 (the certificate table: a file
# offset and a size) lies at 128 in it.
PE_OPTIONAL_HEADER = 24
PE_MACHINE = 4
PE_SECTION_COUNT = 6
PE_OPTIONAL_SIZE = 20
PE_CHARACTERISTICS = 22
PE32_MAGIC = 0x10B
PE32_HEADERS_SIZE = 60
PE32_DIRECTORY_COUNT = 92
PE32_CERTIFICATE_ENTRY = 128
PE_SECTION_HEADER_SIZE = 40
PE_SECTION_RAW_SIZE = 16
PE_SECTION_RAW_OFFSET = 20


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


def word(data, at):
    return struct.unpack_from("<H", data, at)[0]


def dword(data, at):
    return struct.unpack_from("<I", data, at)[0]


def fits(offset, length, size):
    return length <= size and offset <= size - length


def image_end(data, pe, optional_size):
    """Where the image ends: its headers' size or its last section's raw
    data, whichever is later; raises Refused for a section table or a
    section that runs past the file's end."""
    size = len(data)
    if not fits(pe + PE_OPTIONAL_HEADER, optional_size, size):
        raise Refused("the optional header runs past the end of the file")
    sections = pe + PE_OPTIONAL_HEADER + optional_size
    count = word(data, pe + PE_SECTION_COUNT)
    if count > (size - sections) // PE_SECTION_HEADER_SIZE:
        raise Refused("the section table runs past the end of the file")
    end = dword(data, pe + PE_OPTIONAL_HEADER + PE32_HEADERS_SIZE)
    for number in range(count):
        section = sections + number * PE_SECTION_HEADER_SIZE
        raw_size = dword(data, section + PE_SECTION_RAW_SIZE)
        raw_offset = dword(data, section + PE_SECTION_RAW_OFFSET)
        if raw_size == 0:
            continue
        if not fits(raw_offset, raw_size, size):
            raise Refused("section %d's raw data runs past the end of the file" % (number + 1))
        end = max(end, raw_offset + raw_size)
    return end


def has_dos_header(data):
    """Whether data starts with an MS-DOS header: "MZ" and its 64 bytes."""
    return len(data) >= 64 and data[:2] == b"MZ"


def pe_offset(data, reach=PE_OPTIONAL_HEADER + 2):
    """Offset of the "PE\\0\\0" signature the MS-DOS header points at, when
    reach bytes from there (by default the COFF header and the optional
    header's magic) lie in the file; else None."""
    if not has_dos_header(data):
        return None
    pe = dword(data, 0x3C)
    if not fits(pe, reach, len(data)) or data[pe:pe + 4] != b"PE\0\0":
        return None
    return pe


def pe_headers(data):
    """(PE header offset, optional header size) of a PE32 file whose headers
    reach entry 4, else None: a file the installer reads as unsigned."""
    pe = pe_offset(data, PE_OPTIONAL_HEADER + PE32_CERTIFICATE_ENTRY + 8)
    if pe is None:
        return None
    optional = pe + PE_OPTIONAL_HEADER
    optional_size = word(data, pe + PE_OPTIONAL_SIZE)
    if (word(data, optional) != PE32_MAGIC or optional_size < PE32_CERTIFICATE_ENTRY + 8
            or dword(data, optional + PE32_DIRECTORY_COUNT) <= 4):
        return None
    return pe, optional_size


def signed_layout(data):
    """(image end, certificate table offset, table size) of a signed patch,
    or None for one the installer reads as unsigned (a directory of no size
    is absent, wherever it points); raises Refused for a signature no
    verifier would accept, whatever the payload's length."""
    headers = pe_headers(data)
    if headers is None:
        return None
    pe, optional_size = headers
    entry = pe + PE_OPTIONAL_HEADER + PE32_CERTIFICATE_ENTRY
    offset, size = dword(data, entry), dword(data, entry + 4)
    if size == 0:
        return None
    end = image_end(data, pe, optional_size)
    if size < 8:
        raise Refused("the certificate table (%d bytes) is too small to hold a certificate"
                      % size)
    if offset > len(data) or size != len(data) - offset:
        raise Refused("the certificate table (at %d, %d bytes) does not end the file (%d "
                      "bytes): bytes were appended after it, or the file is cut"
                      % (offset, size, len(data)))
    if end > offset:
        raise Refused("the certificate table (at %d) lies inside the installer's image "
                      "(which ends at %d)" % (offset, end))
    return end, offset, size


def locate(data, length, layout=None):
    """Where the installer finds a payload of length bytes in data: the
    rules of LocatePayload in installer/payload.cpp, which the native suite
    holds this to on every one of its byte layouts. layout is
    signed_layout(data), when known. Raises Refused."""
    if layout is None:
        layout = signed_layout(data)
    if layout is None:
        if length > len(data):
            raise Refused("the file (%d bytes) is shorter than the payload (%d bytes)"
                          % (len(data), length))
        return len(data) - length
    end, offset, _ = layout
    if length > offset - end:
        raise Refused("the payload (%d bytes) does not fit between the image's end (%d) and "
                      "the certificate table (%d)" % (length, end, offset))
    # The signer pads the payload's end with the fewest zeros that reach an
    # 8-byte boundary, and puts the table there.
    payload_end = end + length
    if offset - payload_end != (8 - payload_end % 8) % 8:
        if offset % 8:
            raise Refused("the certificate table (at %d) is not on an 8-byte boundary" % offset)
        raise Refused("the certificate table (at %d) is not where the payload's end (%d), "
                      "padded to 8 bytes, puts it" % (offset, payload_end))
    if data[payload_end:offset].strip(b"\0"):
        raise Refused("the padding between the payload's end (%d) and the certificate table "
                      "(%d) is not all zeros" % (payload_end, offset))
    return end


def compiled_in(stub):
    """Every 32-bit little-endian word in the installer's image."""
    return {struct.unpack_from("<I", stub, at)[0] for at in range(len(stub) - 3)}


def locate_payload(data):
    """(offset, length) of the payload the installer would take; raises
    Refused. data is a PE32 file with readable headers."""
    layout = signed_layout(data)
    if layout:
        end = layout[0]
    else:
        headers = pe_headers(data)
        if headers is None:
            raise Refused("its headers are not those of a PE32 installer")
        end = image_end(data, *headers)
        if end > len(data):
            raise Refused("the file (%d bytes) ends inside the installer's image (%d bytes): "
                          "it is cut" % (len(data), end))
    words = compiled_in(data[:end])
    # The likeliest length first: all that follows the image.
    lengths = sorted((word_ for word_ in words if 0 < word_ <= len(data)),
                     key=lambda word_: word_ != len(data) - end)
    for length in lengths:
        try:
            start = locate(data, length, layout)
        except Refused:
            continue
        if zlib.crc32(data[start:start + length]) in words:
            return start, length
    if layout:
        raise Refused("the bytes between the image's end (%d) and the certificate table (%d) "
                      "are not the payload the installer was built with: damaged or changed"
                      % (end, layout[1]))
    if len(data) == end:
        raise Refused("nothing follows the installer's image: this is the installer alone "
                      "(installer.exe), not a patch; ship the patch the build named")
    raise Refused("the %d bytes after the image's end (%d) are not the payload the installer "
                  "was built with (its length and CRC-32 are not in the installer): damaged, "
                  "changed, cut or with bytes appended" % (len(data) - end, end))


def signature_failure(output, ca):
    """An author's reason for osslsigncode verify's failure, from its output."""
    checked = "against the CA certificate in %s" % ca if ca else "against the system's CAs"
    if "MISMATCH" in output and re.search(r"(?m)^Calculated message digest.*MISMATCH", output):
        return ("the file's digest is not the signed one: the file was changed after "
                "signing; sign it again")
    if re.search(r"digest failure|signature failure", output):
        return ("the signature itself is damaged (checked %s): its signed digest does not "
                "match; sign the patch again" % checked)
    if re.search(r"self-signed certificate|unable to get (local )?issuer", output):
        return ("the certificate does not lead to a trusted CA (checked %s); %s"
                % (checked, SELF_SIGNED_HINT if not ca else
                   "check that FILE is the CA that issued the signing certificate"))
    reasons = [line.strip() for line in output.splitlines()
               if re.search(r"(?i)error|fail|invalid|unable", line) and ":error:" not in line
               and line.strip() not in ("Failed", "Signature verification: failed")
               and not line.startswith("Failed signing certificate chain")]
    said = reasons[0] if reasons else "no reason given"
    if ca:
        return ("osslsigncode says %r, checked %s: the signature is damaged or the "
                "certificate was not issued by that CA" % (said, checked))
    return ("osslsigncode says %r, checked %s: the signature is damaged or its certificate "
            "is not trusted here; %s" % (said, checked, SELF_SIGNED_HINT))


def verify(path, ca):
    """(status, what the signature check says)."""
    signer = shutil.which("osslsigncode")
    if not signer:
        return STATUS_UNCHECKED, ("cannot be checked: osslsigncode is not installed "
                                  "(scripts/install-deps.sh --sign installs it)")
    command = [signer, "verify", "-in", path] + (["-CAfile", ca] if ca else [])
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, errors="replace")
    except OSError as error:
        return STATUS_UNCHECKED, "cannot be checked: %s cannot be run: %s" % (signer,
                                                                             error.strerror)
    if result.returncode == 0:
        return STATUS_ACCEPTED, "verifies" + (" against " + ca if ca else "")
    return STATUS_NOT_VERIFIED, "does not verify: " + signature_failure(result.stdout, ca)


def reader_gone():
    """The rest of the output goes nowhere: its reader has gone
    (inspect-patch.sh PATCH.exe | head -1), and the verdict still stands in
    the status."""
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def inspect(args):
    """Prints the patch's fields; returns the status."""
    import pefile

    def field(name, value):
        try:
            print("%-20s %s" % (name + ":", value))
        except BrokenPipeError:
            reader_gone()

    try:
        with open(args.patch, "rb") as f:
            data = f.read()
    except OSError as error:
        print("inspect-patch.sh: cannot read %s: %s" % (args.patch, error.strerror),
              file=sys.stderr)
        return STATUS_REFUSED
    field("file", os.path.basename(args.patch))
    field("size", "%d bytes" % len(data))
    signature = STATUS_ACCEPTED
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
        table = image.OPTIONAL_HEADER.DATA_DIRECTORY[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
        if table.Size:
            signature, verified = verify(args.patch, args.ca)
            field("signature", "certificate table at %d, %d bytes; %s"
                  % (table.VirtualAddress, table.Size, verified))
        else:
            field("signature", "none")
        offset, length = locate_payload(data)
        payload = data[offset:offset + length]
        field("payload", "at %d, %d bytes" % (offset, length))
        field("payload CRC-32", "0x%08x" % zlib.crc32(payload))
        field("payload SHA-256", hashlib.sha256(payload).hexdigest())
    except Refused as reason:
        field("installer", "refuses it: %s" % reason)
        return STATUS_REFUSED
    field("installer", "accepts it (%s layout)" % ("signed" if table.Size else "unsigned"))
    return signature


def main():
    parser = argparse.ArgumentParser(prog="inspect-patch.sh",
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     description=__doc__.split("\n", 1)[1].split("\n\n", 1)[1])
    parser.add_argument("patch", metavar="PATCH.exe")
    parser.add_argument("--ca", metavar="FILE",
                        help="CA certificate (PEM) to verify the signature against")
    args = parser.parse_args()
    if args.ca and not (os.path.isfile(args.ca) and os.access(args.ca, os.R_OK)):
        parser.error("cannot read the CA certificate %s (--ca)" % args.ca)
    status = inspect(args)
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        reader_gone()
    return status


if __name__ == "__main__":
    sys.exit(main())
