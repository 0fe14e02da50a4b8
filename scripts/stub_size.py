#!/usr/bin/env python3
"""Writes docs/stub-size.md from a build of the installer, or checks that
the page holds that build's figures.

  stub_size.py (--write | --check) PAGE --exe EXE --map MAP --budget N --margin N
               --named-exe EXE --named-budget N --toolchain TEXT

EXE is the installer as the tests build it and MAP the linker's map of it
(-Wl,-Map); --named-exe the one built with the longest company and
copyright. Every figure of the page comes from them: the bytes each section
uses and takes, the code and constants of each of the installer's source
files and functions (the map's input sections), the imports, the resources
and the margins to the budgets. The prose is scripts/stub-size.md.in, each
@name@ in it replaced by a figure or a table. --check exits 1, with the
differences, when PAGE is not what --write would make; and 77 (skipped)
when PAGE was written from another toolchain than TEXT, whose sizes differ.
"""
import argparse
import difflib
import os
import re
import sys

import pefile

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stub-size.md.in")
PLACEHOLDER = re.compile(r"@([a-z0-9_]+)@")
TOOLCHAIN_LINE = re.compile(r"^<!-- Toolchain: (.*) -->$", re.M)
BLOCK = 512
SKIPPED = 77
# What each of the installer's source files does, as the page says it; a
# file the map shows and this table lacks is refused, so that no code goes
# uncounted.
SOURCES = {
    "main": "the entry point",
    "install": "the run: the registry look-up in either view, the absolute-path and "
               "console checks, the steps in order",
    "extract": "the extraction: the new script written beside the old one, flushed and "
               "renamed over it, the attributes and the retries",
    "payload": "the signed-layout check: where the payload lies in the patch file",
    "crc32": "the payload's CRC-32",
    "harden": "the DLL search restriction and the mitigation policies",
    "notices": "the notices, converted from Windows-1251 for the wide message box",
    "payload_identity": "the payload's length and CRC-32",
}
OWN_OBJECT = re.compile(r"(?:^|[(/])(\w+)\.cpp\.obj\)?$")


def blocks(size):
    return -(-size // BLOCK)


def function_name(section):
    """The function of an input section such as .text$_ZL7FoldCrcjPKhm or
    .text.startup.main."""
    name = re.sub(r"^\.text(\$|\.startup\.|\.)", "", section)
    mangled = re.match(r"_ZL?(\d+)", name)
    return name[mangled.end():mangled.end() + int(mangled.group(1))] if mangled else name


def read_map(path):
    """[(output section, input section, bytes, source file)] of the
    installer's own objects in the linked image, from the linker's map."""
    with open(path) as f:
        text = f.read()
    text = text[text.index("Linker script and memory map"):]
    found, output, pending = [], None, None
    for line in text.splitlines():
        header = re.match(r"^(\.\w+)\s", line)
        if header:
            output = header.group(1)
            continue
        # An input section: " NAME ADDRESS SIZE FILE", the name on a line of
        # its own when it is long.
        fields = line.split()
        if line.startswith(" ."):
            pending = None
            if len(fields) == 1:
                pending = fields[0]
                continue
        elif pending and fields and fields[0].startswith("0x"):
            fields, pending = [pending] + fields, None
        else:
            continue
        if len(fields) < 4:
            continue
        source = OWN_OBJECT.search(fields[3])
        size = int(fields[2], 16)
        if source and size and output:
            found.append((output, fields[0], size, source.group(1)))
    return found


def sections(image):
    """{name: (bytes used, bytes in the file)}, the headers first."""
    found = {"headers": (None, image.OPTIONAL_HEADER.SizeOfHeaders)}
    for section in image.sections:
        name = section.Name.rstrip(b"\0").decode("latin-1")
        # A stripped image keeps eight characters of a name.
        found[".eh_frame" if name == ".eh_fram" else name] = (section.Misc_VirtualSize,
                                                              section.SizeOfRawData)
    return found


def imports(image):
    image.parse_data_directories(directories=[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    return {entry.dll.decode("latin-1").upper().replace(".DLL", ""): len(entry.imports)
            for entry in image.DIRECTORY_ENTRY_IMPORT}


def resources(image):
    """{type name: bytes of its data} of the resource tree."""
    image.parse_data_directories(directories=[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    found = {}
    for type_entry in image.DIRECTORY_ENTRY_RESOURCE.entries:
        name = pefile.RESOURCE_TYPE.get(type_entry.id, str(type_entry.id))
        for entry in type_entry.directory.entries:
            for language in entry.directory.entries:
                found[name] = found.get(name, 0) + language.data.struct.Size
    return found


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return "\n".join(lines + ["| " + " | ".join(row) + " |" for row in rows])


def figures(args):
    with open(args.exe, "rb") as f:
        data = f.read()
    image = pefile.PE(data=data, fast_load=True)
    parts = read_map(args.map)
    unknown = sorted({source for _, _, _, source in parts} - set(SOURCES))
    if unknown:
        raise SystemExit("%s: no description of %s in SOURCES" % (__file__, ", ".join(unknown)))
    found = sections(image)
    with open(args.named_exe, "rb") as f:
        named_size = len(f.read())
    named = sections(pefile.PE(args.named_exe, fast_load=True))

    code = {source: [] for source in SOURCES}
    constants = {source: 0 for source in SOURCES}
    for output, section, size, source in parts:
        if output == ".text":
            code[source].append((function_name(section), size))
        elif output == ".rdata":
            constants[source] += size
    own_code = sum(size for functions in code.values() for _, size in functions)
    own_constants = sum(constants.values())
    code_rows = [(os.path.join("installer", source + ".cpp"), description,
                  str(sum(size for _, size in code[source])) if code[source] else "-",
                  ", ".join("`%s` %d" % item for item in sorted(code[source],
                                                                key=lambda item: -item[1])),
                  str(constants[source]) if constants[source] else "-")
                 for source, description in SOURCES.items()
                 if code[source] or constants[source]]
    code_rows.append(("all", "", str(own_code), "", str(own_constants)))

    section_rows = []
    for name, (used, raw) in found.items():
        count = blocks(raw)
        # Bytes to lose for one block fewer; none where the section takes no block.
        spare = "-" if used is None or not count else str(used - (count - 1) * BLOCK)
        room = "-" if used is None or not count else str(raw - used)
        section_rows.append((name, "-" if used is None else str(used), str(raw), str(count),
                             room, spare))
    section_rows.append(("all", "", str(len(data)), str(blocks(len(data))), "", ""))

    dlls = imports(image)
    kernel = dlls.pop("KERNEL32")
    others = ", ".join("%s (%d)" % item for item in sorted(dlls.items()))
    held = resources(image)
    rsrc_used = found[".rsrc"][0]
    # The sizes are those of the data; the tree of directories and the padding
    # between the items take the rest.
    rest = rsrc_used - sum(held.values())
    padding = sum(raw - used for used, raw in found.values() if used is not None and raw)
    own = own_code + own_constants
    return {
        "toolchain": args.toolchain,
        "size": str(len(data)),
        "budget": str(args.budget),
        "margin": str(args.margin),
        "under_budget": str(args.budget - len(data)),
        "named_size": str(named_size),
        "named_budget": str(args.named_budget),
        "named_under_budget": str(args.named_budget - named_size),
        "named_rsrc_blocks": str(blocks(named[".rsrc"][1]) - blocks(found[".rsrc"][1])),
        "sections": table(("section", "bytes used", "bytes in the file", "blocks",
                           "free in its last block", "bytes to lose for one block fewer"),
                          section_rows),
        "code": table(("source", "what it holds", "code (`.text`)", "its functions",
                       "constants (`.rdata`)"), code_rows),
        "runtime_code": str(found[".text"][0] - own_code),
        "runtime_constants": str(found[".rdata"][0] - own_constants),
        "own_bytes": str(own),
        "kernel32_functions": str(kernel),
        "other_imports": others,
        "manifest": str(held.get("RT_MANIFEST", 0)),
        "version": str(held.get("RT_VERSION", 0)),
        "resource_rest": str(rest),
        "relocations": str(found[".reloc"][0]),
        "padding": str(padding),
        "blocks_to_16k": str(blocks(len(data)) - 16384 // BLOCK),
        "eh_frame": str(found[".eh_frame"][1]),
    }


def fill(template, values):
    used = set(PLACEHOLDER.findall(template))
    if used != set(values):
        raise SystemExit("%s and %s disagree: without a value: %s; without a placeholder: %s"
                         % (TEMPLATE, __file__, ", ".join(sorted(used - set(values))) or "none",
                            ", ".join(sorted(set(values) - used)) or "none"))
    return PLACEHOLDER.sub(lambda match: values[match.group(1)], template)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--write", metavar="PAGE")
    mode.add_argument("--check", metavar="PAGE")
    parser.add_argument("--exe", required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--budget", type=int, required=True)
    parser.add_argument("--margin", type=int, required=True)
    parser.add_argument("--named-exe", required=True)
    parser.add_argument("--named-budget", type=int, required=True)
    parser.add_argument("--toolchain", required=True)
    args = parser.parse_args()
    with open(TEMPLATE) as f:
        page = fill(f.read(), figures(args))
    if args.write:
        with open(args.write, "w") as f:
            f.write(page)
        print("wrote %s" % args.write)
        return
    with open(args.check) as f:
        current = f.read()
    written_with = TOOLCHAIN_LINE.search(current)
    if written_with and written_with.group(1) != args.toolchain:
        print("%s holds the figures of %s, this build is %s: not compared"
              % (args.check, written_with.group(1), args.toolchain))
        sys.exit(SKIPPED)
    if current != page:
        sys.stdout.writelines(difflib.unified_diff(current.splitlines(True), page.splitlines(True),
                                                   args.check, "this build"))
        print("\n%s does not hold this build's figures: rewrite it with "
              "cmake --build BUILD-DIR --target stub-size-page" % args.check)
        sys.exit(1)
    print("%s holds this build's figures" % args.check)


if __name__ == "__main__":
    main()
