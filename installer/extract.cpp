#include "extract.h"

#include <string.h>
#include <windows.h>

#include "crc32.h"
#include "harden.h"
#include "payload.h"
#include "payload_identity.h"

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
// exists, and writes its path to newPath. The longest install directory
// accepted leaves room for its name (install.cpp).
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
    for (int digit = 0; digit < PROCESS_ID_DIGITS; digit++)
        name[1 + digit] =
            L"0123456789abcdef"[(id >> (4 * (PROCESS_ID_DIGITS - 1 - digit))) & 0xF];
    memcpy(name + 2 + PROCESS_ID_DIGITS, NEW_NAME_EXTENSION, sizeof(NEW_NAME_EXTENSION));
    // A file left by an earlier run of the same id takes the next digit.
    for (WCHAR attempt = L'0';; attempt++) {
        name[1 + PROCESS_ID_DIGITS] = attempt;
        HANDLE file = CreateFileW(newPath, GENERIC_WRITE, 0, NULL, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS ||
            attempt == L'9')
            return file;
    }
}

typedef BOOL(WINAPI *SetFileInformationByHandleFunction)(HANDLE, FILE_INFO_BY_HANDLE_CLASS,
                                                          LPVOID, DWORD);

// Sets the attributes of the name itself: a symbolic link or other reparse
// point there is opened as itself, so the file it names, which may lie
// outside the game, keeps its own (SetFileAttributesW would follow the
// link). Opening for attributes alone takes no part in sharing, so a game
// holding the script does not stop it. Windows XP lacks the call by
// handle, so it is looked up at run time; XP has no symbolic links to
// files either, so there the name is the file and SetFileAttributesW sets
// its attributes.
static BOOL SetNameAttributes(const WCHAR *path, DWORD attributes)
{
    // Attributes of 0 would leave them as they are.
    attributes &= SETTABLE_ATTRIBUTES;
    if (attributes == 0)
        attributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandleFunction setInformation =
        (SetFileInformationByHandleFunction)(void (*)(void))Kernel32Function(
            "SetFileInformationByHandle");
    if (setInformation == NULL)
        return SetFileAttributesW(path, attributes);
    HANDLE name = CreateFileW(path, FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (name == INVALID_HANDLE_VALUE)
        return FALSE;
    // Times of 0 are left as they are.
    FILE_BASIC_INFO info = {};
    info.FileAttributes = attributes;
    BOOL set = setInformation(name, FileBasicInfo, &info, sizeof(info));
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
// bit is cleared on the name for one more rename, and put back at once if
// that rename fails too, so that the script is read-only again through
// each pause and after a run killed in one. A file held for a moment by
// another program is waited for, a bounded time.
static BOOL ReplaceScript(const WCHAR *newPath, const WCHAR *targetPath, DWORD attributes)
{
    // INVALID_FILE_ATTRIBUTES has every bit, the read-only one included.
    BOOL readOnly =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
    for (int retry = 0;; retry++) {
        DWORD error = Rename(newPath, targetPath);
        if (error == ERROR_ACCESS_DENIED && readOnly &&
            SetNameAttributes(targetPath, attributes & ~FILE_ATTRIBUTE_READONLY)) {
            error = Rename(newPath, targetPath);
            if (error != 0)
                SetNameAttributes(targetPath, attributes);
        }
        if (error == 0)
            return TRUE;
        if (retry == RENAME_RETRIES ||
            (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED &&
             error != ERROR_LOCK_VIOLATION))
            return FALSE;
        Sleep(RENAME_PAUSE_MS);
    }
}

// Opens and maps the patch file and returns its payload, checked; NULL if
// the file could not be mapped. A patch file that cannot be opened, or
// whose payload is not this installer's, ends the run.
static const BYTE *MapCheckedPayload(Held *held)
{
    HANDLE source = CreateFileW(held->ownPath, GENERIC_READ, FILE_SHARE_READ, NULL,
                                OPEN_EXISTING, FILE_FLAG_RANDOM_ACCESS, NULL);
    if (source == INVALID_HANDLE_VALUE)
        EndRun(OUTCOME_CANNOT_OPEN, NULL, held);
    held->source = source;

    DWORD fileSize = GetFileSize(source, NULL);
    // A mapping that could not be created makes the view fail too, so the
    // view is the one result tested; an empty file ends here as well.
    held->mapping = CreateFileMappingA(source, NULL, PAGE_READONLY, 0, fileSize, NULL);
    held->view = (const BYTE *)MapViewOfFile(held->mapping, FILE_MAP_READ, 0, 0, 0);
    if (held->view == NULL)
        return NULL;

    // Nothing marks the payload, so a file that cannot hold it, or whose
    // payload is not the one this installer was built with (a damaged
    // download, bytes appended later), must be refused before the target
    // is touched. The CRC covers the payload alone: signing rewrites the
    // headers.
    const BYTE *payload = LocatePayload(held->view, fileSize, PAYLOAD_LENGTH);
    if (payload == NULL || PayloadCrc32(payload, PAYLOAD_LENGTH) != PAYLOAD_CRC32)
        EndRun(OUTCOME_CANNOT_OPEN, NULL, held);
    return payload;
}

// Writes the payload to a new file in the target's folder, flushed and
// closed, or ends the run.
static void WriteNewScript(Held *held, const BYTE *payload)
{
    HANDLE file = CreateNewScript(held->targetPath, held->newPath);
    if (file == INVALID_HANDLE_VALUE)
        EndRun(OUTCOME_CANNOT_CREATE, NULL, held);
    held->newCreated = TRUE;
    // Straight from the mapped view, in pieces: under Wine one write of
    // hundreds of MiB from a view runs several times slower than the same
    // bytes in 1 MiB pieces.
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
    if (!wrote || !flushed || !closed)
        EndRun(OUTCOME_CANNOT_WRITE, NULL, held);
}

Outcome ExtractPayload(Held *held)
{
    const BYTE *payload = MapCheckedPayload(held);
    if (payload == NULL)
        return OUTCOME_NO_MEMORY;

    // The new script is written beside the old one and renamed over it, so
    // a write that fails part way, another patch running at the same time
    // or a link planted at the script's name never reaches the old script,
    // and a failed run leaves it as it was, attributes included. They are
    // those of the name: of a symbolic link there, the link's own.
    DWORD attributes = GetFileAttributesW(held->targetPath);
    WriteNewScript(held, payload);
    if (!ReplaceScript(held->newPath, held->targetPath, attributes))
        // The running game holds the script open: its notice says so.
        EndRun(OUTCOME_CANNOT_CREATE, NULL, held);
    // The new script is the target now: nothing is left to delete.
    held->newCreated = FALSE;
    return OUTCOME_PATCHED;
}
