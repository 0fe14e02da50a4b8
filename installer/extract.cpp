#include "extract.h"

#include <stdlib.h>
#include <windows.h>

#include "notices.h"
#include "payload.h"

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
    const BYTE *payload = LocatePayload(view, fileSize, PAYLOAD_LENGTH);
    if (payload == NULL || PayloadCrc32(payload, PAYLOAD_LENGTH) != PAYLOAD_CRC32) {
        UnmapViewOfFile(view);
        CloseHandle(mapping);
        CloseHandle(source);
        ShowPathNotice(NOTICE_CANNOT_OPEN, sourcePath);
        exit(EXIT_FILE_ERROR);
    }

    // A read-only, hidden or system target would make CREATE_ALWAYS fail.
    SetFileAttributesW(targetPath, FILE_ATTRIBUTE_NORMAL);
    HANDLE target = CreateFileW(targetPath, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_ALWAYS,
                                FILE_FLAG_RANDOM_ACCESS, NULL);
    if (target == INVALID_HANDLE_VALUE) {
        ShowPathNotice(NOTICE_CANNOT_CREATE, targetPath);
        exit(EXIT_FILE_ERROR);
    }

    DWORD written = 0;
    BOOL wrote = WriteFile(target, payload, PAYLOAD_LENGTH, &written, NULL);
    // Closing flushes; on a network drive that is where a write can fail.
    BOOL closed = CloseHandle(target);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(source);

    // The notice comes after every handle is released, so the target is
    // complete and closed while the user reads it.
    if (!wrote || !closed || written != PAYLOAD_LENGTH) {
        ShowPathNotice(NOTICE_CANNOT_WRITE, targetPath);
        exit(EXIT_FILE_ERROR);
    }
    ShowNotice(NOTICE_PATCHED, CAPTION_SUCCESS);
    return 1;
}
