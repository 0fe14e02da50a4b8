#include "payload.h"

#include <stddef.h>

static uint32_t ReadWord(const uint8_t *at)
{
    return at[0] | (uint32_t)at[1] << 8;
}

static uint32_t ReadDword(const uint8_t *at)
{
    return at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

// Whether length bytes at offset lie inside a file of size bytes, tested so
// that no sum can wrap around.
static int Fits(uint32_t offset, uint32_t length, uint32_t size)
{
    return length <= size && offset <= size - length;
}

// Offsets in a PE32 file: the COFF header follows the "PE\0\0" signature,
// the optional header follows the COFF header, and data directory entry 4
// (the certificate table: a file offset and a size) lies at 128 in it.
#define PE_OPTIONAL_HEADER 24
#define PE_SECTION_COUNT 6
#define PE_OPTIONAL_SIZE 20
#define PE32_MAGIC 0x10B
#define PE32_HEADERS_SIZE 60
#define PE32_DIRECTORY_COUNT 92
#define PE32_CERTIFICATE_ENTRY 128
#define PE_SECTION_HEADER_SIZE 40
#define PE_SECTION_RAW_SIZE 16
#define PE_SECTION_RAW_OFFSET 20

enum { LAYOUT_UNSIGNED, LAYOUT_SIGNED, LAYOUT_BROKEN };

// Reads the signature layout of the patch file: where the installer's own
// image ends (its headers or its last section's raw data) and where the
// certificate table lies. A file that is not a PE32 image, or whose entry
// 4 is empty, carries no signature. Every read is checked against the
// file's size, with no sum that could wrap around.
static int ReadLayout(const uint8_t *view, uint32_t size, uint32_t *imageEnd, uint32_t *tableOffset,
                      uint32_t *tableSize)
{
    if (size < 64 || view[0] != 'M' || view[1] != 'Z')
        return LAYOUT_UNSIGNED;
    uint32_t pe = ReadDword(view + 0x3C);
    if (!Fits(pe, PE_OPTIONAL_HEADER + PE32_CERTIFICATE_ENTRY + 8, size) ||
        ReadDword(view + pe) != 0x00004550)
        return LAYOUT_UNSIGNED;
    const uint8_t *optional = view + pe + PE_OPTIONAL_HEADER;
    uint32_t optionalSize = ReadWord(view + pe + PE_OPTIONAL_SIZE);
    if (ReadWord(optional) != PE32_MAGIC || optionalSize < PE32_CERTIFICATE_ENTRY + 8 ||
        ReadDword(optional + PE32_DIRECTORY_COUNT) <= 4)
        return LAYOUT_UNSIGNED;
    *tableOffset = ReadDword(optional + PE32_CERTIFICATE_ENTRY);
    *tableSize = ReadDword(optional + PE32_CERTIFICATE_ENTRY + 4);
    // A directory of no size is absent, wherever it points.
    if (*tableSize == 0)
        return LAYOUT_UNSIGNED;

    uint32_t sectionCount = ReadWord(view + pe + PE_SECTION_COUNT);
    if (!Fits(pe + PE_OPTIONAL_HEADER, optionalSize, size))
        return LAYOUT_BROKEN;
    uint32_t sections = pe + PE_OPTIONAL_HEADER + optionalSize;
    if (sectionCount > (size - sections) / PE_SECTION_HEADER_SIZE)
        return LAYOUT_BROKEN;
    uint32_t end = ReadDword(optional + PE32_HEADERS_SIZE);
    for (uint32_t i = 0; i < sectionCount; i++) {
        const uint8_t *section = view + sections + i * PE_SECTION_HEADER_SIZE;
        uint32_t rawSize = ReadDword(section + PE_SECTION_RAW_SIZE);
        uint32_t rawOffset = ReadDword(section + PE_SECTION_RAW_OFFSET);
        if (rawSize == 0)
            continue;
        if (!Fits(rawOffset, rawSize, size))
            return LAYOUT_BROKEN;
        if (rawOffset + rawSize > end)
            end = rawOffset + rawSize;
    }
    *imageEnd = end;
    return LAYOUT_SIGNED;
}

// Signed, the payload starts where packaging put it, at the end of the
// installer's image, and the signer then padded it with zeros to the
// 8-byte boundary of the certificate table. Counting back from the table
// would be wrong for most lengths, and skipping zeros wrong for a payload
// that ends in them.
const uint8_t *LocatePayload(const uint8_t *view, uint32_t size, uint32_t payloadLength)
{
    uint32_t imageEnd = 0, tableOffset = 0, tableSize = 0;
    int layout = ReadLayout(view, size, &imageEnd, &tableOffset, &tableSize);
    if (layout == LAYOUT_UNSIGNED)
        return size < payloadLength ? NULL : view + (size - payloadLength);
    // A table that is not exactly the file's end (bytes appended after it,
    // a cut file, an offset past the end or into the image) is no signature
    // a verifier would accept; nor is one that holds no certificate header.
    if (layout == LAYOUT_BROKEN || tableSize < 8 || tableOffset > size ||
        tableSize != size - tableOffset || imageEnd > tableOffset ||
        payloadLength > tableOffset - imageEnd)
        return NULL;
    // The padding is what takes the payload's end to the next 8-byte
    // boundary, so the table begins on one.
    uint32_t payloadEnd = imageEnd + payloadLength;
    if (tableOffset - payloadEnd != (8 - payloadEnd % 8) % 8)
        return NULL;
    for (uint32_t at = payloadEnd; at < tableOffset; at++)
        if (view[at] != 0)
            return NULL;
    return view + imageEnd;
}
