#!/usr/bin/env python3
"""Checks the shape of a built installer.exe, reporting every fault found.

  check_stub.py EXE --max-bytes N [--margin-bytes M] --version X.Y.Z --product-name TEXT
                --description TEXT --file-name NAME [--company TEXT] [--copyright TEXT]

The exe must be at most N bytes, less the margin M kept free below that
budget (docs/stub-size.md says what for); a 32-bit (i386, PE32) console program
with a correct header checksum, large-address-aware, ASLR with its
relocations kept, and DEP;
import from KERNEL32, USER32, ADVAPI32 and msvcrt and nothing else (no
delay-loaded DLLs either); and carry a well-formed manifest (RT_MANIFEST 1)
that asks for administrator rights, names the Windows versions of
SUPPORTED_OS and sets no activeCodePage, and a version resource in US
English and UTF-16 (translation 0x409, 1200) whose fixed file and product
versions are X.Y.Z.0 and whose strings
are the version, the texts and the patch's file name given: a company or
copyright not given (or empty) must be absent.
"""
import argparse
import sys
import xml.etree.ElementTree as ElementTree

import pefile

# The version resource is read as scripts/inspect-patch.sh reads it.
from patchtools.pe import version_resource

SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "advapi32.dll", "msvcrt.dll"}
DIRECTORIES = ["IMPORT", "RESOURCE", "BASERELOC", "DELAY_IMPORT"]
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
# The manifest's supportedOS ids, by the Windows each stands for
# (Microsoft's "Application manifests" page).
SUPPORTED_OS = {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
                "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
                "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
                "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11"}
TRANSLATION = (0x409, 1200)  # US English, UTF-16


def directory_address(image, name):
    index = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_" + name]
    return image.OPTIONAL_HEADER.DATA_DIRECTORY[index].VirtualAddress


def resources(image):
    """{(type, id): data} for the numbered entries of the resource tree."""
    found = {}
    if not hasattr(image, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for type_entry in image.DIRECTORY_ENTRY_RESOURCE.entries:
        for name_entry in type_entry.directory.entries:
            for language_entry in name_entry.directory.entries:
                data = language_entry.data.struct
                found[(type_entry.id, name_entry.id)] = image.get_data(data.OffsetToData,
                                                                       data.Size)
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
    ids = sorted(element.get("Id", "").lower() for element in root.iter(COMPATIBILITY
                                                                       + "supportedOS"))
    if ids != sorted(SUPPORTED_OS):
        faults.append("the manifest's supportedOS ids are %s, not those of %s"
                      % (ids, ", ".join(SUPPORTED_OS.values())))
    if any(element.tag.endswith("}activeCodePage") for element in root.iter()):
        faults.append("the manifest sets an activeCodePage")
    return faults


def translation_of(data):
    """The (language, code page) of the version resource's VarFileInfo
    Translation value, or None: the value's two words follow its key at
    the next 4-byte boundary."""
    key = "Translation\0".encode("utf-16-le")
    at = data.find(key)
    if at < 0:
        return None
    start = (at + len(key) + 3) & ~3
    return tuple(int.from_bytes(data[start + i:start + i + 2], "little") for i in (0, 2))


def version_faults(image, version, strings, data):
    faults = []
    translation = translation_of(data)
    if translation != TRANSLATION:
        faults.append("the version resource's translation is %s, not 0x409, 1200"
                      % (translation and "%#x, %d" % translation))
    file_version, product_version, found = version_resource(image)
    if file_version is None:
        faults.append("the version resource has no fixed file information")
    for kind, found_version in (("file", file_version), ("product", product_version)):
        if found_version is not None and found_version != version + ".0":
            faults.append("the %s version is %s, not %s.0" % (kind, found_version, version))
    for key, expected in strings.items():
        if found.get(key) != expected:
            faults.append("the version string %s is %r, not %r" % (key, found.get(key), expected))
    return faults


def faults(path, max_bytes, margin_bytes, version, strings):
    with open(path, "rb") as f:
        data = f.read()
    image = pefile.PE(data=data, fast_load=True)
    image.parse_data_directories(directories=[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_" + name] for name in DIRECTORIES])
    header, optional = image.FILE_HEADER, image.OPTIONAL_HEADER
    found = []
    if len(data) > max_bytes:
        found.append("%d bytes, over the budget of %d" % (len(data), max_bytes))
    elif len(data) > max_bytes - margin_bytes:
        found.append("%d bytes, within the margin of %d kept free below the budget of %d "
                     "(docs/stub-size.md)" % (len(data), margin_bytes, max_bytes))
    if (header.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]
            or optional.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE):
        found.append("machine %#x, optional header %#x: not a 32-bit x86 image"
                     % (header.Machine, optional.Magic))
    if optional.Subsystem != pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]:
        found.append("subsystem %d, not the console" % optional.Subsystem)
    if optional.CheckSum != image.generate_checksum():
        found.append("header checksum %#x, the file's is %#x"
                     % (optional.CheckSum, image.generate_checksum()))
    if not header.IMAGE_FILE_LARGE_ADDRESS_AWARE:
        found.append("not large-address-aware: the patch file is mapped whole, and gets only "
                     "the lower 2 GiB to fit in")
    if not optional.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE:
        found.append("not linked for ASLR (no DYNAMIC_BASE)")
    if header.IMAGE_FILE_RELOCS_STRIPPED or not directory_address(image, "BASERELOC"):
        found.append("no base relocations: the image cannot be moved")
    if not optional.IMAGE_DLLCHARACTERISTICS_NX_COMPAT:
        found.append("not marked for DEP (no NX_COMPAT)")
    imports = {entry.dll.decode("latin-1").lower()
               for entry in getattr(image, "DIRECTORY_ENTRY_IMPORT", [])}
    if imports != SYSTEM_DLLS:
        found.append("imports from %s, expected exactly %s"
                     % (sorted(imports), sorted(SYSTEM_DLLS)))
    if directory_address(image, "DELAY_IMPORT"):
        found.append("has delay-loaded imports")
    tree = resources(image)
    manifest = tree.get((pefile.RESOURCE_TYPE["RT_MANIFEST"], 1))
    if manifest is not None:
        found += manifest_faults(manifest)
    else:
        found.append("no manifest (RT_MANIFEST 1)")
    if (pefile.RESOURCE_TYPE["RT_VERSION"], 1) in tree:
        found += version_faults(image, version, strings,
                                tree[(pefile.RESOURCE_TYPE["RT_VERSION"], 1)])
    else:
        found.append("no version resource (RT_VERSION 1)")
    return len(data), found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("exe")
    parser.add_argument("--max-bytes", type=int, required=True)
    parser.add_argument("--margin-bytes", type=int, default=0)
    parser.add_argument("--version", required=True)
    parser.add_argument("--product-name", required=True)
    parser.add_argument("--description", required=True)
    parser.add_argument("--file-name", required=True)
    parser.add_argument("--company", default="")
    parser.add_argument("--copyright", default="")
    args = parser.parse_args()
    strings = {"FileVersion": args.version, "ProductVersion": args.version,
               "ProductName": args.product_name, "FileDescription": args.description,
               "OriginalFilename": args.file_name,
               "CompanyName": args.company or None, "LegalCopyright": args.copyright or None}
    try:
        size, found = faults(args.exe, args.max_bytes, args.margin_bytes, args.version, strings)
    except pefile.PEFormatError as error:
        size, found = 0, ["not a PE file: %s" % error]
    for fault in found:
        print("FAULT: %s: %s" % (args.exe, fault))
    if found:
        sys.exit(1)
    print("%s: %d bytes (budget %d, margin %d), i386 console, imports %s, manifest and version present"
          % (args.exe, size, args.max_bytes, args.margin_bytes, ", ".join(sorted(SYSTEM_DLLS))))


if __name__ == "__main__":
    main()
