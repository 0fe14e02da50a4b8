#include "extract.h"

#include <stdlib.h>
#include <windows.h>

#include "notices.h"
#include "payload.h"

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
