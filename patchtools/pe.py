"""The patch's PE32 file as the installer reads it: its headers, where its
image ends, and where the payload lies (the rules of installer/payload.cpp),
with the version resource of an image pefile has parsed. Used by the
inspector, the try-out and the release checks."""
import struct
import zlib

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
# What signing changes in the installer's image: the checksum, and entry 4.
PE32_CHECKSUM = 64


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


def certificate_entry(data):
    """(offset, size) of the certificate table's directory entry, as the
    installer reads it; None for headers that do not reach entry 4."""
    headers = pe_headers(data)
    if headers is None:
        return None
    entry = headers[0] + PE_OPTIONAL_HEADER + PE32_CERTIFICATE_ENTRY
    return dword(data, entry), dword(data, entry + 4)


def signed_layout(data):
    """(image end, certificate table offset, table size) of a signed patch,
    or None for one the installer reads as unsigned (a directory of no size
    is absent, wherever it points); raises Refused for a signature no
    verifier would accept, whatever the payload's length."""
    entry = certificate_entry(data)
    if entry is None or entry[1] == 0:
        return None
    offset, size = entry
    pe, optional_size = pe_headers(data)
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
    # The signer puts the table on an 8-byte boundary, whatever the payload.
    if offset % 8:
        raise Refused("the certificate table (at %d) is not on an 8-byte boundary" % offset)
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
