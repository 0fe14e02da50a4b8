#include "extract.h"

#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "notices.h"

unsigned long PayloadCrc32(const unsigned char *data, unsigned long length)
{
    // Slicing by 4: table[k][b] is the CRC of byte b followed by k zero
    // bytes, so four bytes are folded in with four independent look-ups
    // instead of one after another. The 4 KiB of tables live in zeroed
    // static storage and are filled on first use, which keeps them out of
    // the executable file.
    static unsigned long table[4][256];
    if (table[0][1] == 0) {
        for (unsigned long n = 0; n < 256; n++) {
            unsigned long c = n;
            for (int bit = 0; bit < 8; bit++)
                c = (c & 1) ? 0xEDB88320UL ^ (c >> 1) : c >> 1;
            table[0][n] = c;
        }
        for (int k = 1; k < 4; k++)
            for (unsigned long n = 0; n < 256; n++)
                table[k][n] = (table[k - 1][n] >> 8) ^ table[0][table[k - 1][n] & 0xFF];
    }
    unsigned long crc = 0xFFFFFFFFUL;
    for (; length >= 4; data += 4, length -= 4) {
        unsigned long word = (data[0] | (unsigned long)data[1] << 8 |
                              (unsigned long)data[2] << 16 | (unsigned long)data[3] << 24) ^
                             crc;
        crc = table[3][word & 0xFF] ^ table[2][(word >> 8) & 0xFF] ^
              table[1][(word >> 16) & 0xFF] ^ table[0][word >> 24];
    }
    for (; length > 0; data++, length--)
        crc = table[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
    return (crc ^ 0xFFFFFFFFUL) & 0xFFFFFFFFUL;
}

static DWORD ReadWord(const BYTE *at)
{
    return at[0] | (DWORD)at[1] << 8;
}

static DWORD ReadDword(const BYTE *at)
{
    return at[0] | (DWORD)at[1] << 8 | (DWORD)at[2] << 16 | (DWORD)at[3] << 24;
}

// Whether length bytes at offset lie inside a file of size bytes, tested so
// that no sum can wrap around.
static int Fits(DWORD offset, DWORD length, DWORD size)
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
static int ReadLayout(const BYTE *view, DWORD size, DWORD *imageEnd, DWORD *tableOffset,
                      DWORD *tableSize)
{
    if (size < 64 || view[0] != 'M' || view[1] != 'Z')
        return LAYOUT_UNSIGNED;
    DWORD pe = ReadDword(view + 0x3C);
    if (!Fits(pe, PE_OPTIONAL_HEADER + PE32_CERTIFICATE_ENTRY + 8, size) ||
        ReadDword(view + pe) != 0x00004550)
        return LAYOUT_UNSIGNED;
    const BYTE *optional = view + pe + PE_OPTIONAL_HEADER;
    DWORD optionalSize = ReadWord(view + pe + PE_OPTIONAL_SIZE);
    if (ReadWord(optional) != PE32_MAGIC || optionalSize < PE32_CERTIFICATE_ENTRY + 8 ||
        ReadDword(optional + PE32_DIRECTORY_COUNT) <= 4)
        return LAYOUT_UNSIGNED;
    *tableOffset = ReadDword(optional + PE32_CERTIFICATE_ENTRY);
    *tableSize = ReadDword(optional + PE32_CERTIFICATE_ENTRY + 4);
    // A directory of no size is absent, wherever it points.
    if (*tableSize == 0)
        return LAYOUT_UNSIGNED;

    DWORD sectionCount = ReadWord(view + pe + PE_SECTION_COUNT);
    if (!Fits(pe + PE_OPTIONAL_HEADER, optionalSize, size))
        return LAYOUT_BROKEN;
    DWORD sections = pe + PE_OPTIONAL_HEADER + optionalSize;
    if (sectionCount > (size - sections) / PE_SECTION_HEADER_SIZE)
        return LAYOUT_BROKEN;
    DWORD end = ReadDword(optional + PE32_HEADERS_SIZE);
    for (DWORD i = 0; i < sectionCount; i++) {
        const BYTE *section = view + sections + i * PE_SECTION_HEADER_SIZE;
        DWORD rawSize = ReadDword(section + PE_SECTION_RAW_SIZE);
        DWORD rawOffset = ReadDword(section + PE_SECTION_RAW_OFFSET);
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

// The payload's first byte in the mapped patch file, or NULL when the file
// cannot be this patch. Unsigned, the payload is the file's last
// PAYLOAD_LENGTH bytes. Signed, it starts where packaging put it, at the
// end of the installer's image, and the signer then padded it with zeros
// to the 8-byte boundary where the certificate table begins, the last
// thing in the file. Counting back from the table would be wrong for most
// lengths, and skipping zeros wrong for a payload that ends in them.
static const BYTE *LocatePayload(const BYTE *view, DWORD size)
{
    DWORD imageEnd = 0, tableOffset = 0, tableSize = 0;
    int layout = ReadLayout(view, size, &imageEnd, &tableOffset, &tableSize);
    if (layout == LAYOUT_UNSIGNED)
        return size < PAYLOAD_LENGTH ? NULL : view + (size - PAYLOAD_LENGTH);
    // A table that is not exactly the file's end (bytes appended after it,
    // a cut file, an offset past the end or into the image) is no signature
    // a verifier would accept; nor is one that holds no certificate header.
    if (layout == LAYOUT_BROKEN || tableSize < 8 || tableOffset > size ||
        tableSize != size - tableOffset || imageEnd > tableOffset ||
        PAYLOAD_LENGTH > tableOffset - imageEnd)
        return NULL;
    // The padding is what takes the payload's end to the next 8-byte
    // boundary, so the table begins on one.
    DWORD payloadEnd = imageEnd + PAYLOAD_LENGTH;
    if (tableOffset - payloadEnd != (8 - payloadEnd % 8) % 8)
        return NULL;
    for (DWORD at = payloadEnd; at < tableOffset; at++)
        if (view[at] != 0)
            return NULL;
    return view + imageEnd;
}

// Creates a new file in the target's folder, never opening one that
// exists, and writes its path to newPath: "~", the process id in hex, an
// attempt digit and ".tmp", 14 characters where the target's name has 10,
// so a target of up to 255 characters gives a path within MAX_PATH.
static HANDLE CreateNewScript(const WCHAR *targetPath, WCHAR *newPath)
{
    int folder = 0;
    for (int i = 0; targetPath[i] != L'\0'; i++)
        if (targetPath[i] == L'\\' || targetPath[i] == L'/')
            folder = i + 1;
    memcpy(newPath, targetPath, folder * sizeof(WCHAR));
    WCHAR *name = newPath + folder;
    DWORD id = GetCurrentProcessId();
    name[0] = L'~';
    for (int digit = 0; digit < 8; digit++)
        name[1 + digit] = L"0123456789abcdef"[(id >> (28 - 4 * digit)) & 0xF];
    memcpy(name + 10, L".tmp", sizeof(L".tmp"));
    // A file left by an earlier run of the same id takes the next digit.
    for (WCHAR attempt = L'0';; attempt++) {
        name[9] = attempt;
        HANDLE file = CreateFileW(newPath, GENERIC_WRITE, 0, NULL, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS ||
            attempt == L'9')
            return file;
    }
}

int ExtractPayload(const WCHAR *sourcePath, const WCHAR *targetPath)
{
    HANDLE source = CreateFileW(sourcePath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                FILE_FLAG_RANDOM_ACCESS, NULL);
    if (source == INVALID_HANDLE_VALUE) {
        ShowPathNotice(NOTICE_CANNOT_OPEN, sourcePath);
        exit(EXIT_FILE_ERROR);
    }

    DWORD fileSize = GetFileSize(source, NULL);
    // A mapping that could not be created makes the view fail too, so the
    // view is the one result tested; an empty file ends here as well.
    HANDLE mapping = CreateFileMappingA(source, NULL, PAGE_READONLY, 0, fileSize, NULL);
    const BYTE *view = (const BYTE *)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == NULL) {
        if (mapping != NULL)
            CloseHandle(mapping);
        CloseHandle(source);
        ShowNotice(NOTICE_NO_MEMORY, CAPTION_NO_MEMORY);
        return 0;
    }

    // Nothing marks the payload, so a file that cannot hold it, or whose
    // payload is not the one this installer was built with (a damaged
    // download, bytes appended later), must be refused before the target
    // is touched. The CRC covers the payload alone: signing rewrites the
    // headers.
    const BYTE *payload = LocatePayload(view, fileSize);
    if (payload == NULL || PayloadCrc32(payload, PAYLOAD_LENGTH) != PAYLOAD_CRC32) {
        UnmapViewOfFile(view);
        CloseHandle(mapping);
        CloseHandle(source);
        ShowPathNotice(NOTICE_CANNOT_OPEN, sourcePath);
        exit(EXIT_FILE_ERROR);
    }

    // The new script is written beside the old one and renamed over it, so
    // a write that fails part way, another patch running at the same time
    // or a link planted at the script's name never reaches the old script,
    // and a failed run leaves it as it was, attributes included.
    DWORD attributes = GetFileAttributesW(targetPath);
    WCHAR newPath[MAX_PATH];
    HANDLE file = CreateNewScript(targetPath, newPath);
    if (file == INVALID_HANDLE_VALUE) {
        ShowPathNotice(NOTICE_CANNOT_CREATE, targetPath);
        exit(EXIT_FILE_ERROR);
    }
    DWORD written = 0;
    BOOL wrote = WriteFile(file, payload, PAYLOAD_LENGTH, &written, NULL);
    // A disk full or a network drive can fail the flush or the close alone.
    BOOL flushed = FlushFileBuffers(file);
    BOOL closed = CloseHandle(file);
    const char *failure = NULL;
    if (!wrote || !flushed || !closed || written != PAYLOAD_LENGTH) {
        DeleteFileW(newPath);
        failure = NOTICE_CANNOT_WRITE;
    } else {
        // A read-only target cannot be replaced.
        SetFileAttributesW(targetPath, FILE_ATTRIBUTE_NORMAL);
        if (!MoveFileExW(newPath, targetPath,
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            if (attributes != INVALID_FILE_ATTRIBUTES)
                SetFileAttributesW(targetPath, attributes);
            DeleteFileW(newPath);
            // The running game holds the script open: its notice says so.
            failure = NOTICE_CANNOT_CREATE;
        }
    }
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(source);

    // The notice comes after every handle is released, so the new script is
    // in place and closed while the user reads it.
    if (failure != NULL) {
        ShowPathNotice(failure, targetPath);
        exit(EXIT_FILE_ERROR);
    }
    ShowNotice(NOTICE_PATCHED, CAPTION_SUCCESS);
    return 1;
}
