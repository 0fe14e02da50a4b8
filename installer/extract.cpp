#include "extract.h"

#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "notices.h"
#include "payload.h"

// The most one WriteFile hands over; a test build may set it smaller.
#ifndef WRITE_PIECE_BYTES
#define WRITE_PIECE_BYTES (1UL << 20)
#endif

// A refused rename is tried again this many times, this far apart: a virus
// scanner or an indexer opens each file just written and closed, for a
// moment, without sharing its deletion, and the rename fails while it
// holds the file. Twenty pauses of a tenth of a second wait two seconds.
#define RENAME_RETRIES 20
#define RENAME_PAUSE_MS 100

// The attributes a program may set; the reparse-point and folder bits
// belong to the file system.
#define SETTABLE_ATTRIBUTES                                                                    \
    (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |                 \
     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |              \
     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED)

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

// Sets the attributes of the name itself: a symbolic link or other reparse
// point there is opened as itself, so the file it names, which may lie
// outside the game, keeps its own (SetFileAttributesW would follow the
// link). Opening for attributes alone takes no part in sharing, so a game
// holding the script does not stop it.
static BOOL SetNameAttributes(const WCHAR *path, DWORD attributes)
{
    HANDLE name = CreateFileW(path, FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (name == INVALID_HANDLE_VALUE)
        return FALSE;
    // Times of 0 are left as they are; attributes of 0 would be too.
    FILE_BASIC_INFO info = {};
    info.FileAttributes = attributes & SETTABLE_ATTRIBUTES;
    if (info.FileAttributes == 0)
        info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    BOOL set = SetFileInformationByHandle(name, FileBasicInfo, &info, sizeof(info));
    CloseHandle(name);
    return set;
}

// The rename's error, 0 once the new script is the target. Write-through:
// the rename is on the disk when it returns, so "patched" is never shown
// for a script a power cut could still take back.
static DWORD Rename(const WCHAR *newPath, const WCHAR *targetPath)
{
    return MoveFileExW(newPath, targetPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : GetLastError();
}

// Renames the new script over the target; attributes are the target's as
// read before. The rename comes first: where it works, nothing else is
// touched. Windows refuses to replace a read-only file: then its read-only
// bit is cleared on the name, and put back if the rename still fails. A
// file held for a moment by another program is waited for, a bounded time.
static BOOL ReplaceScript(const WCHAR *newPath, const WCHAR *targetPath, DWORD attributes)
{
    DWORD error = Rename(newPath, targetPath);
    BOOL cleared = FALSE;
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY)) {
        cleared = SetNameAttributes(targetPath, attributes & ~FILE_ATTRIBUTE_READONLY);
        if (cleared)
            error = Rename(newPath, targetPath);
    }
    for (int retry = 0; retry < RENAME_RETRIES &&
                        (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                         error == ERROR_LOCK_VIOLATION);
         retry++) {
        Sleep(RENAME_PAUSE_MS);
        error = Rename(newPath, targetPath);
    }
    if (error != 0 && cleared)
        SetNameAttributes(targetPath, attributes);
    return error == 0;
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

    // The new script is written beside the old one and renamed over it, so
    // a write that fails part way, another patch running at the same time
    // or a link planted at the script's name never reaches the old script,
    // and a failed run leaves it as it was, attributes included. They are
    // those of the name: of a symbolic link there, the link's own.
    DWORD attributes = GetFileAttributesW(targetPath);
    WCHAR newPath[MAX_PATH];
    HANDLE file = CreateNewScript(targetPath, newPath);
    if (file == INVALID_HANDLE_VALUE) {
        ShowPathNotice(NOTICE_CANNOT_CREATE, targetPath);
        exit(EXIT_FILE_ERROR);
    }
    // Straight from the mapped view, in pieces: one write of hundreds of
    // MiB from a view runs at a third of the speed of the same bytes in
    // 1 MiB pieces under Wine (512 MiB: about 1.1 s against 0.36 s).
    DWORD written = 0;
    BOOL wrote = TRUE;
    while (wrote && written < PAYLOAD_LENGTH) {
        DWORD piece = PAYLOAD_LENGTH - written < WRITE_PIECE_BYTES ? PAYLOAD_LENGTH - written
                                                                   : WRITE_PIECE_BYTES;
        DWORD pieceWritten = 0;
        wrote = WriteFile(file, payload + written, piece, &pieceWritten, NULL) &&
                pieceWritten == piece;
        written += pieceWritten;
    }
    // A disk full or a network drive can fail the flush or the close alone.
    BOOL flushed = FlushFileBuffers(file);
    BOOL closed = CloseHandle(file);
    const char *failure = NULL;
    if (!wrote || !flushed || !closed)
        failure = NOTICE_CANNOT_WRITE;
    else if (!ReplaceScript(newPath, targetPath, attributes))
        // The running game holds the script open: its notice says so.
        failure = NOTICE_CANNOT_CREATE;
    BOOL newLeft = failure != NULL && !DeleteFileW(newPath);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(source);

    // The notice comes after every handle is released, so the new script is
    // in place and closed while the user reads it.
    if (failure != NULL) {
        ShowPathNotice(failure, targetPath);
        // A program that held the new file when it was to be deleted has
        // let go by the time the player has read the notice.
        if (newLeft)
            DeleteFileW(newPath);
        exit(EXIT_FILE_ERROR);
    }
    ShowNotice(NOTICE_PATCHED, CAPTION_SUCCESS);
    return 1;
}
