#!/usr/bin/env python3
"""Says what a built patch is, and whether a player's run would accept it.

  inspect-patch.sh PATCH.exe [--ca FILE] [--payload FILE] [--rebuild]

Prints the file's name, size and SHA-256, its version resource, where the
payload lies and its CRC-32 and SHA-256, its signature (the signer, the
certificate's validity, the digest and the timestamp; verified with
osslsigncode, against the CA certificate in FILE with --ca), and whether
its layout is one the installer accepts. With --payload it compares the
payload with FILE; with --rebuild it builds the installer from this
checkout with the patch's own options and payload, in a temporary folder,
and compares it with the patch's byte for byte (the PE checksum and the
certificate table's directory entry aside, which signing sets).

Status:
  0  the installer accepts the layout, for a signed patch the signature
     verifies, and --payload and --rebuild find it the same: the file can
     be shipped as it is
  1  the installer would refuse the file (or it cannot be read), with the
     reason: the installer alone, a cut file, bytes appended or changed
  2  the command line is wrong (or the --ca or --payload file cannot be
     read)
  3  the signature does not verify, with what was checked and the reason
  4  the signature cannot be checked here: osslsigncode is not installed,
     or the certificate is issued by a CA and the machine has no CA store
  5  the payload differs from the --payload file, or the installer from
     the one --rebuild builds, with the first differing offset
  6  --rebuild cannot build here: cmake, make or the mingw-w64 compiler is
     missing, or the build fails
Where several apply, the first of 1, 5, 3 (something is wrong with the
patch), 6, 4 (something could not be checked).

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
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

from patchtools.console import reader_gone
from patchtools.pe import (PE32_CERTIFICATE_ENTRY, PE32_CHECKSUM, PE_OPTIONAL_HEADER,
                           PE_SECTION_COUNT, PE_SECTION_HEADER_SIZE, PE_SECTION_RAW_OFFSET,
                           PE_SECTION_RAW_SIZE, Refused, certificate_entry, dword, locate_payload,
                           pe_headers, version_resource, word)

(STATUS_ACCEPTED, STATUS_REFUSED, STATUS_USAGE, STATUS_NOT_VERIFIED, STATUS_UNCHECKED,
 STATUS_DIFFERS, STATUS_CANNOT_REBUILD) = range(7)
# Which status a patch ends with when several apply: what is wrong with it
# before what could not be checked.
STATUS_ORDER = [STATUS_REFUSED, STATUS_DIFFERS, STATUS_NOT_VERIFIED, STATUS_CANNOT_REBUILD,
                STATUS_UNCHECKED, STATUS_ACCEPTED]
STRING_FIELDS = [("product", "ProductName"), ("description", "FileDescription"),
                 ("company", "CompanyName"), ("copyright", "LegalCopyright"),
                 ("original file name", "OriginalFilename")]
# Where osslsigncode looks for the system's CAs unless it names another.
DEFAULT_CA_STORE = "/etc/ssl/certs/ca-certificates.crt"
SELF_SIGNED_HINT = ("for a self-signed certificate or a CA of your own, give its certificate "
                    "with --ca FILE")

# The Authenticode signature is a PKCS#7 SignedData (RFC 2315) in DER,
# after the certificate table's 8-byte header (its length and type).
WIN_CERTIFICATE_HEADER = 8
DIGEST_NAMES = {"1.3.14.3.2.26": "SHA-1", "1.2.840.113549.2.5": "MD5",
                "2.16.840.1.101.3.4.2.1": "SHA-256", "2.16.840.1.101.3.4.2.2": "SHA-384",
                "2.16.840.1.101.3.4.2.3": "SHA-512"}
NAME_ATTRIBUTES = {"2.5.4.3": "CN", "2.5.4.10": "O", "2.5.4.11": "OU", "2.5.4.6": "C",
                   "2.5.4.7": "L", "2.5.4.8": "ST"}
SIGNING_TIME = "1.2.840.113549.1.9.5"
# Two kinds of timestamp: an Authenticode countersignature, whose signing
# time is the timestamp, and an RFC 3161 token, whose TSTInfo holds it.
COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
DER_INTEGER, DER_OCTETS, DER_OID, DER_UTC_TIME, DER_TIME = 0x02, 0x04, 0x06, 0x17, 0x18
DER_SEQUENCE, DER_SET, DER_CONTEXT_0, DER_CONTEXT_1 = 0x30, 0x31, 0xA0, 0xA1


class Unreadable(Exception):
    """The signature's DER cannot be read."""


def der_element(data, at):
    """(tag, content, where the next element begins) of the DER element at at."""
    if at + 2 > len(data):
        raise Unreadable()
    tag, length = data[at], data[at + 1]
    at += 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or at + count > len(data):
            raise Unreadable()
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    if at + length > len(data):
        raise Unreadable()
    return tag, data[at:at + length], at + length


def der(data):
    """The (tag, content) of each DER element in data, in order."""
    elements = []
    at = 0
    while at < len(data):
        tag, content, at = der_element(data, at)
        elements.append((tag, content))
    return elements


def der_one(data, tag):
    """The content of the element data begins with, which must be of that
    tag (what follows it, such as the table's padding, is left)."""
    found, content, _ = der_element(data, 0)
    if found != tag:
        raise Unreadable()
    return content


def oid_text(content):
    numbers, value = [], 0
    for byte in content:
        value = value << 7 | byte & 0x7F
        if not byte & 0x80:
            numbers.append(value)
            value = 0
    if not numbers:
        raise Unreadable()
    first = min(numbers[0] // 40, 2)
    return ".".join(str(n) for n in [first, numbers[0] - 40 * first] + numbers[1:])


def name_text(content):
    """An X.509 name as "CN=..., O=...", its attributes of known kinds."""
    parts = []
    for _, rdn in der(content):
        for _, attribute in der(rdn):
            (_, kind), (_, value) = der(attribute)[:2]
            if oid_text(kind) in NAME_ATTRIBUTES:
                parts.append("%s=%s" % (NAME_ATTRIBUTES[oid_text(kind)],
                                        value.decode("utf-8", "replace")))
    return ", ".join(parts) or "(no name)"


def time_text(tag, content):
    """A UTCTime or GeneralizedTime as YYYY-MM-DD HH:MM:SS UTC."""
    text = content.decode("ascii", "replace")
    if tag == DER_UTC_TIME:
        text = ("19" if int(text[:2]) >= 50 else "20") + text
    return "%s-%s-%s %s:%s:%s UTC" % (text[0:4], text[4:6], text[6:8], text[8:10],
                                      text[10:12], text[12:14])


def attributes(content):
    """{OID text: first value (tag, content)} of a SET OF Attribute."""
    found = {}
    for _, attribute in der(content):
        (_, kind), (_, values) = der(attribute)[:2]
        found.setdefault(oid_text(kind), der(values)[0])
    return found


def signed_data(content_info):
    """The elements of the SignedData in a ContentInfo's content."""
    elements = der(content_info)
    if len(elements) < 2 or elements[1][0] != DER_CONTEXT_0:
        raise Unreadable()
    return der(der_one(elements[1][1], DER_SEQUENCE))


def first_signer(signed):
    """The elements of the first SignerInfo of a SignedData's elements."""
    return der(der(signed[-1][1])[0][1])


def signer_info(elements):
    """(issuer and serial's content, digest OID text, {authenticated
    attribute}, {unauthenticated attribute}) of a SignerInfo's elements."""
    authenticated = unauthenticated = {}
    for tag, content in elements[3:]:
        if tag == DER_CONTEXT_0:
            authenticated = attributes(content)
        elif tag == DER_CONTEXT_1:
            unauthenticated = attributes(content)
    return (elements[1][1], oid_text(der_one(elements[2][1], DER_OID)), authenticated,
            unauthenticated)


def certificate_of(signed, issuer_and_serial):
    """(subject, issuer, not before, not after) of the certificate in a
    SignedData's elements that issuer and serial name."""
    issuer, serial = der(issuer_and_serial)[:2]
    for tag, content in signed:
        if tag != DER_CONTEXT_0:
            continue
        for _, certificate in der(content):
            tbs = der(der(certificate)[0][1])
            if tbs[0][0] == DER_CONTEXT_0:  # the version, when not 1
                tbs = tbs[1:]
            if tbs[0] == serial and tbs[2] == issuer:
                validity = der(tbs[3][1])
                return (name_text(tbs[4][1]), name_text(tbs[2][1]), time_text(*validity[0]),
                        time_text(*validity[1]))
    raise Unreadable()


def timestamp_of(signed, unauthenticated):
    """(time, its signer) of the timestamp among a signature's
    unauthenticated attributes, or None."""
    if COUNTERSIGNATURE in unauthenticated:
        issuer_and_serial, _, authenticated, _ = signer_info(
            der(unauthenticated[COUNTERSIGNATURE][1]))
        if SIGNING_TIME not in authenticated:
            raise Unreadable()
        return (time_text(*authenticated[SIGNING_TIME]),
                certificate_of(signed, issuer_and_serial)[0])
    if RFC3161_TIMESTAMP in unauthenticated:
        token = signed_data(unauthenticated[RFC3161_TIMESTAMP][1])
        # encapContentInfo: the TSTInfo's OID, then [0] its DER in an OCTET STRING
        encapsulated = der(token[2][1])
        tst_info = der(der_one(der_one(encapsulated[1][1], DER_OCTETS), DER_SEQUENCE))
        # version, policy, message imprint, serial number, genTime
        return (time_text(*tst_info[4]),
                certificate_of(token, signer_info(first_signer(token))[0])[0])
    return None


def read_signature(data, table_offset):
    """What the signature in the certificate table at table_offset says:
    {"signer", "issuer", "not before", "not after", "digest", "timestamp"
    (a time, or None), "timestamp signer"}; raises Unreadable."""
    length = dword(data, table_offset)
    blob = data[table_offset + WIN_CERTIFICATE_HEADER:table_offset + length]
    try:
        signed = signed_data(der_one(blob, DER_SEQUENCE))
        issuer_and_serial, digest, _, unauthenticated = signer_info(first_signer(signed))
        subject, issuer, not_before, not_after = certificate_of(signed, issuer_and_serial)
        timestamp = timestamp_of(signed, unauthenticated) or (None, None)
    except (IndexError, ValueError, UnicodeError, struct.error):
        raise Unreadable()
    return {"signer": subject, "issuer": issuer, "not before": not_before,
            "not after": not_after, "digest": DIGEST_NAMES.get(digest, digest),
            "timestamp": timestamp[0], "timestamp signer": timestamp[1]}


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


def ca_store(signer):
    """The CA file osslsigncode verifies against without -CAfile, as it
    names it."""
    try:
        said = subprocess.run([signer, "--version"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              errors="replace").stdout
    except OSError:
        said = ""
    found = re.search(r"(?m)^Default -CAfile location: *(\S.*?)\s*$", said)
    return found.group(1) if found else DEFAULT_CA_STORE


def verify(path, ca, signature):
    """(status, what the signature check says); signature is what
    read_signature found, None where it could not be read."""
    signer = shutil.which("osslsigncode")
    if not signer:
        return STATUS_UNCHECKED, ("cannot be checked: osslsigncode is not installed "
                                  "(scripts/install-deps.sh --sign installs it)")
    store = ca_store(signer)
    # Without a CA store osslsigncode checks nothing at all. A self-signed
    # certificate is trusted by no CA anywhere; one a CA issued may be.
    if not ca and not os.path.isfile(store):
        if signature and signature["issuer"] == signature["signer"]:
            return STATUS_NOT_VERIFIED, ("does not verify: the certificate is self-signed, so "
                                         "no CA vouches for it; " + SELF_SIGNED_HINT)
        return STATUS_UNCHECKED, (
            "cannot be checked here: its certificate is issued by a CA, and this machine has "
            "no CA store (%s is missing; scripts/install-deps.sh --inspect installs "
            "ca-certificates), or give the CA's certificate with --ca FILE" % store)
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


def first_difference(ours, theirs):
    """The first offset at which two byte strings differ, None if neither
    has a byte the other has not."""
    for at, (a, b) in enumerate(zip(ours, theirs)):
        if a != b:
            return at
    return None if len(ours) == len(theirs) else min(len(ours), len(theirs))


def payload_check(payload, path):
    """(status, the comparison's words) of the patch's payload and a file."""
    with open(path, "rb") as f:
        given = f.read()
    if given == payload:
        return STATUS_ACCEPTED, "the same as %s (%d bytes)" % (path, len(given))
    differs = "differs from %s: " % path
    if len(given) != len(payload):
        differs += "the patch carries %d bytes, the file has %d" % (len(payload), len(given))
        at = first_difference(payload, given)
        if at < min(len(payload), len(given)):
            differs += ", the first differing at offset %d" % at
        return STATUS_DIFFERS, differs
    return STATUS_DIFFERS, differs + "the first differing byte is at offset %d" % (
        first_difference(payload, given))


def section_at(image, offset):
    """The name of the section whose raw data holds offset in a PE32
    image: "the headers" before the first, "no section" between them."""
    headers = pe_headers(image)
    if headers is None:
        return "the headers"
    pe, optional_size = headers
    sections = pe + PE_OPTIONAL_HEADER + optional_size
    first = len(image)
    for number in range(word(image, pe + PE_SECTION_COUNT)):
        section = sections + number * PE_SECTION_HEADER_SIZE
        if section + PE_SECTION_HEADER_SIZE > len(image):
            break
        raw_size = dword(image, section + PE_SECTION_RAW_SIZE)
        raw_offset = dword(image, section + PE_SECTION_RAW_OFFSET)
        if raw_size:
            first = min(first, raw_offset)
            if raw_offset <= offset < raw_offset + raw_size:
                return image[section:section + 8].rstrip(b"\0").decode("ascii", "replace")
    return "the headers" if offset < first else "no section"


def unsigned_image(image):
    """The installer's image with the fields that signing sets zeroed: the
    PE checksum and the certificate table's directory entry."""
    image = bytearray(image)
    headers = pe_headers(bytes(image))
    if headers:
        optional = headers[0] + PE_OPTIONAL_HEADER
        image[optional + PE32_CHECKSUM:optional + PE32_CHECKSUM + 4] = bytes(4)
        entry = optional + PE32_CERTIFICATE_ENTRY
        image[entry:entry + 8] = bytes(8)
    return bytes(image)


def source_root():
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def toolchain(root):
    """The programs a build needs: cmake, the generator's and the cross
    compilers the "patch" preset's toolchain file names."""
    with open(os.path.join(root, "CMakePresets.json")) as f:
        presets = {preset["name"]: preset for preset in json.load(f)["configurePresets"]}
    preset = presets["patch"]
    while "CMAKE_TOOLCHAIN_FILE" not in preset.get("cacheVariables", {}):
        preset = presets[preset["inherits"]]
    with open(preset["cacheVariables"]["CMAKE_TOOLCHAIN_FILE"].replace(
            "${sourceDir}", root)) as f:
        text = f.read()
    prefix = re.search(r"set\(TOOLCHAIN_PREFIX (\S+)\)", text).group(1)
    compilers = [name.replace("${TOOLCHAIN_PREFIX}", prefix) for name in
                 re.findall(r"set\(CMAKE_(?:CXX|RC)_COMPILER (\S+)\)", text)]
    return ["cmake", "make"] + compilers


def tools_version(root):
    """The tools' version, and the checkout's commit where git knows it."""
    with open(os.path.join(root, "TOOLS_VERSION")) as f:
        version = f.read().strip()
    try:
        commit = subprocess.run(["git", "-C", root, "rev-parse", "HEAD"], text=True,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        changed = subprocess.run(["git", "-C", root, "status", "--porcelain",
                                  "--untracked-files=no"], text=True, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    except OSError:
        return version
    if commit.returncode != 0:
        return version
    return "%s, commit %s%s" % (version, commit.stdout.strip(),
                                " with local changes" if changed.stdout.strip() else "")


def build_options(file_version, strings):
    """The CMake options of cmake/PatchOptions.cmake that give the version
    resource read back from a patch."""
    name = strings.get("OriginalFilename", "")
    options = {"PATCH_PRODUCT_NAME": strings.get("ProductName", ""),
               "PATCH_DESCRIPTION": strings.get("FileDescription", ""),
               "PATCH_COMPANY": strings.get("CompanyName", ""),
               "PATCH_COPYRIGHT": strings.get("LegalCopyright", ""),
               "PATCH_NAME": name[:-4] if name.lower().endswith(".exe") else name}
    if file_version:
        # The fourth number is always 0 in what the build writes; the
        # comparison sees any other.
        options["PATCH_VERSION"] = file_version.rsplit(".", 1)[0]
    return options


def rebuild(image, payload, options, field):
    """(status, the comparison's words) of the installer image of a patch
    and the one this checkout builds with its options and payload."""
    root = source_root()
    field("tools", tools_version(root))
    programs = toolchain(root)
    missing = [program for program in programs if not shutil.which(program)]
    compiler = programs[2]
    if compiler not in missing:
        said = subprocess.run([compiler, "--version"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              errors="replace").stdout
        field("compiler", (said.splitlines() or ["(it says nothing)"])[0])
    if missing:
        return STATUS_CANNOT_REBUILD, ("cannot rebuild here: %s %s not installed "
                                       "(scripts/install-deps.sh installs the build's tools)"
                                       % (", ".join(missing), "is" if len(missing) == 1
                                          else "are"))
    work = tempfile.mkdtemp(prefix="inspect-rebuild-")
    try:
        with open(os.path.join(work, "payload"), "wb") as f:
            f.write(payload)
        messages = os.path.join(work, "messages")
        build = os.path.join(work, "build")
        # A clean build, as reproducible patches are made: compiler flags
        # from the environment would give other bytes.
        env = {name: value for name, value in os.environ.items()
               if name not in ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "RCFLAGS")}
        env["PATCH_ERROR_FILE"] = messages
        steps = [["cmake", "-S", root, "-B", build, "--preset", "patch",
                  "-DPATCH_PAYLOAD=" + os.path.join(work, "payload")]
                 + ["-D%s=%s" % option for option in sorted(options.items())],
                 ["cmake", "--build", build, "--parallel"]]
        for step in steps:
            result = subprocess.run(step, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, errors="replace",
                                    env=env)
            if result.returncode == 0:
                continue
            if os.path.exists(messages):
                with open(messages) as f:
                    return STATUS_DIFFERS, ("differs: these sources build no patch of its "
                                            "version resource: " + f.read().strip())
            lines = result.stdout.strip().splitlines() or ["no output"]
            return STATUS_CANNOT_REBUILD, ("cannot rebuild here: %s failed: %s"
                                           % (" ".join(step[:2]), lines[-1]))
        with open(os.path.join(build, "installer.exe"), "rb") as f:
            built = f.read()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    ours, theirs = unsigned_image(image), unsigned_image(built)
    at = first_difference(ours, theirs)
    if at is None:
        return STATUS_ACCEPTED, "built from these sources (%d bytes, as the rebuild)" % len(built)
    differs = "differs from the rebuild"
    if len(ours) != len(theirs):
        differs += " (the patch's installer is %d bytes, the rebuild's %d)" % (len(ours),
                                                                               len(theirs))
    return STATUS_DIFFERS, "%s at offset %d, in %s: not built from these sources with this " \
        "compiler" % (differs, at, section_at(image if at < len(image) else built, at))


def print_signature(data, path, table, ca, field):
    """Prints what the signature says and whether it verifies; returns the
    verification's status."""
    try:
        signature = read_signature(data, table[0])
    except Unreadable:
        signature = None
    status, verified = verify(path, ca, signature)
    field("signature", "certificate table at %d, %d bytes; %s"
          % (table[0], table[1], verified))
    if signature is None:
        field("signer", "cannot be read from the signature")
        return status
    field("signer", "%s (issued by %s)" % (signature["signer"], signature["issuer"])
          if signature["issuer"] != signature["signer"] else
          "%s (self-signed)" % signature["signer"])
    field("certificate", "valid from %s to %s" % (signature["not before"],
                                                    signature["not after"]))
    field("digest", signature["digest"])
    if signature["timestamp"]:
        field("timestamp", "%s, by %s" % (signature["timestamp"],
                                          signature["timestamp signer"]))
    else:
        field("timestamp", "none")
        field("warning", "no timestamp: the signature ends on %s, when its certificate "
              "expires, and Windows then takes the patch for unsigned; sign it with a "
              "timestamp server (--timestamp-url URL)" % signature["not after"])
    return status


def inspect(args):
    """Prints the patch's fields; returns the status."""
    import pefile

    def field(name, value):
        try:
            print("%-20s %s" % (name + ":", value), flush=True)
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
    field("SHA-256", hashlib.sha256(data).hexdigest())
    statuses = []
    try:
        try:
            image = pefile.PE(data=data, fast_load=True)
        except pefile.PEFormatError as error:
            raise Refused("not a PE image: %s" % error)
        if image.OPTIONAL_HEADER.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE:
            raise Refused("a 64-bit (PE32+) image, not the 32-bit (PE32) installer")
        image.parse_data_directories(
            directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
        file_version, product_version, strings = version_resource(image)
        field("version", file_version or "none")
        if product_version != file_version:
            field("product version", product_version or "none")
        for name, key in STRING_FIELDS:
            field(name, strings.get(key, "none"))
        # The entry as the installer reads it: headers that do not reach it
        # make an unsigned layout.
        table = certificate_entry(data) or (0, 0)
        if table[1]:
            statuses.append(print_signature(data, args.patch, table, args.ca, field))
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
    field("installer", "accepts it (%s layout)" % ("signed" if table[1] else "unsigned"))
    if args.payload:
        status, compared = payload_check(payload, args.payload)
        field("payload file", compared)
        statuses.append(status)
    if args.rebuild:
        status, compared = rebuild(data[:offset], payload,
                                   build_options(file_version, strings), field)
        field("rebuild", compared)
        statuses.append(status)
    return min(statuses, key=STATUS_ORDER.index, default=STATUS_ACCEPTED)


def main():
    parser = argparse.ArgumentParser(prog="inspect-patch.sh",
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     description=__doc__.split("\n", 1)[1].split("\n\n", 1)[1])
    parser.add_argument("patch", metavar="PATCH.exe")
    parser.add_argument("--ca", metavar="FILE",
                        help="CA certificate (PEM) to verify the signature against")
    parser.add_argument("--payload", metavar="FILE",
                        help="the file the patch should carry: compare its payload with it")
    parser.add_argument("--rebuild", action="store_true",
                        help="build the installer from this checkout with the patch's options "
                        "and payload, and compare it with the patch's")
    args = parser.parse_args()
    for option, path, what in (("--ca", args.ca, "the CA certificate"),
                               ("--payload", args.payload, "the payload file")):
        if path and not (os.path.isfile(path) and os.access(path, os.R_OK)):
            parser.error("cannot read %s %s (%s)" % (what, path, option))
    try:
        status = inspect(args)
    except KeyboardInterrupt:
        # The rebuild's temporary folder is gone by now.
        print("inspect-patch.sh: interrupted", file=sys.stderr)
        return 130
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        reader_gone()
    return status


if __name__ == "__main__":
    sys.exit(main())
