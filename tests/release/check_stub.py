#!/usr/bin/env python3
"""Checks the shape of a built installer.exe, reporting every fault found.

  check_stub.py EXE --max-bytes N --version X.Y.Z

The exe must be at most N bytes; a 32-bit (i386, PE32) console program
with a correct header checksum, ASLR with its relocations kept, and DEP;
import from KERNEL32, USER32, ADVAPI32 and msvcrt and nothing else (no
delay-loaded DLLs either); and carry a well-formed manifest (RT_MANIFEST 1)
that asks for administrator rights and sets no activeCodePage, and a
version resource whose fixed file version is X.Y.Z.0.
"""
import argparse
import struct
import sys
import xml.etree.ElementTree as ElementTree

SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "advapi32.dll", "msvcrt.dll"}
IMAGE_FILE_MACHINE_I386 = 0x14C
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
PE32_MAGIC = 0x10B
SUBSYSTEM_CONSOLE = 3
DYNAMIC_BASE, NX_COMPAT = 0x0040, 0x0100
DIR_IMPORT, DIR_RESOURCE, DIR_BASERELOC, DIR_DELAY_IMPORT = 1, 2, 5, 13
RT_VERSION, RT_MANIFEST = 16, 24
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"


class Image:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        (self.machine, sections, _, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.checksum_offset = optional + 64
        self.magic = struct.unpack_from("<H", data, optional)[0]
        self.checksum, self.subsystem, self.dll_characteristics = struct.unpack_from(
            "<IHH", data, optional + 64)
        count = struct.unpack_from("<I", data, optional + 92)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 96 + 8 * i)
                            for i in range(count)]
        self.sections = []
        for i in range(sections):
            name, virtual_size, address, raw_size, raw_offset = struct.unpack_from(
                "<8sIIII", data, optional + optional_size + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode("latin-1"), address,
                                  max(virtual_size, raw_size), raw_offset))

    def offset(self, rva):
        for _, address, size, raw_offset in self.sections:
            if address <= rva < address + size:
                return raw_offset + rva - address
        raise ValueError("address %#x lies in no section" % rva)

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("latin-1")

    def computed_checksum(self):
        data = self.data + b"\0" * (len(self.data) % 2)
        total = 0
        for i, (word,) in enumerate(struct.iter_unpack("<H", data)):
            if i * 2 not in (self.checksum_offset, self.checksum_offset + 2):
                total += word
                total = (total & 0xFFFF) + (total >> 16)
        return (total & 0xFFFF) + len(self.data)

    def imports(self):
        rva, _ = self.directory(DIR_IMPORT)
        names = []
        while rva:
            name_rva = struct.unpack_from("<5I", self.data, self.offset(rva))[3]
            if not name_rva:
                break
            names.append(self.string(name_rva))
            rva += 20
        return names

    def resources(self):
        """{(type, id): data} for the numbered entries of the resource tree."""
        base_rva, _ = self.directory(DIR_RESOURCE)
        found = {}
        if not base_rva:
            return found
        base = self.offset(base_rva)

        def entries(offset):
            named, numbered = struct.unpack_from("<HH", self.data, base + offset + 12)
            for i in range(named + numbered):
                key, target = struct.unpack_from("<II", self.data, base + offset + 16 + 8 * i)
                yield key, target

        for type_id, type_target in entries(0):
            for name_id, name_target in entries(type_target & 0x7FFFFFFF):
                for _, language_target in entries(name_target & 0x7FFFFFFF):
                    data_rva, size = struct.unpack_from("<II", self.data,
                                                        base + language_target)
                    start = self.offset(data_rva)
                    found[(type_id, name_id)] = self.data[start:start + size]
        return found


def manifest_faults(manifest):
    try:
        root = ElementTree.fromstring(manifest)
    except ElementTree.ParseError as error:
        return ["the manifest is not well-formed XML: %s" % error]
    faults = []
    levels = [element.get("level") for element in root.iter(ASM_V3 + "requestedExecutionLevel")]
    if levels != ["requireAdministrator"]:
        faults.append("the manifest's requested execution level is %s, not requireAdministrator"
                      % levels)
    if any(element.tag.endswith("}activeCodePage") for element in root.iter()):
        faults.append("the manifest sets an activeCodePage")
    return faults


def version_faults(block, version):
    signature = struct.pack("<I", 0xFEEF04BD)
    at = block.find(signature)
    if at < 0:
        return ["the version resource has no fixed file information"]
    ms, ls = struct.unpack_from("<II", block, at + 8)
    found = "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    if found != version + ".0":
        return ["the file version is %s, not %s.0" % (found, version)]
    return []


def faults(path, max_bytes, version):
    with open(path, "rb") as f:
        data = f.read()
    image = Image(data)
    found = []
    if len(data) > max_bytes:
        found.append("%d bytes, over the budget of %d" % (len(data), max_bytes))
    if image.machine != IMAGE_FILE_MACHINE_I386 or image.magic != PE32_MAGIC:
        found.append("machine %#x, optional header %#x: not a 32-bit x86 image"
                     % (image.machine, image.magic))
    if image.subsystem != SUBSYSTEM_CONSOLE:
        found.append("subsystem %d, not the console" % image.subsystem)
    if image.checksum != image.computed_checksum():
        found.append("header checksum %#x, the file's is %#x"
                     % (image.checksum, image.computed_checksum()))
    if not image.dll_characteristics & DYNAMIC_BASE:
        found.append("not linked for ASLR (no DYNAMIC_BASE)")
    if image.characteristics & IMAGE_FILE_RELOCS_STRIPPED or not image.directory(DIR_BASERELOC)[0]:
        found.append("no base relocations: the image cannot be moved")
    if not image.dll_characteristics & NX_COMPAT:
        found.append("not marked for DEP (no NX_COMPAT)")
    imports = {name.lower() for name in image.imports()}
    if imports != SYSTEM_DLLS:
        found.append("imports from %s, expected exactly %s"
                     % (sorted(imports), sorted(SYSTEM_DLLS)))
    if image.directory(DIR_DELAY_IMPORT)[0]:
        found.append("has delay-loaded imports")
    resources = image.resources()
    if (RT_MANIFEST, 1) in resources:
        found += manifest_faults(resources[(RT_MANIFEST, 1)])
    else:
        found.append("no manifest (RT_MANIFEST 1)")
    if (RT_VERSION, 1) in resources:
        found += version_faults(resources[(RT_VERSION, 1)], version)
    else:
        found.append("no version resource (RT_VERSION 1)")
    return len(data), found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("exe")
    parser.add_argument("--max-bytes", type=int, required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    size, found = faults(args.exe, args.max_bytes, args.version)
    for fault in found:
        print("FAULT: %s: %s" % (args.exe, fault))
    if found:
        sys.exit(1)
    print("%s: %d bytes (budget %d), i386 console, imports %s, manifest and version present"
          % (args.exe, size, args.max_bytes, ", ".join(sorted(SYSTEM_DLLS))))


if __name__ == "__main__":
    main()
