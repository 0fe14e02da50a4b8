#include "extract.h"

#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "crc32.h"
#include "notices.h"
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

// What the extraction holds: the patch file, its mapping and view, and the
// new script (its path, and whether it was created). A part not opened yet
// is INVALID_HANDLE_VALUE or NULL.
struct Extraction {
    HANDLE source;
    HANDLE mapping;
    const BYTE *view;
    BOOL newCreated;
    WCHAR newPath[MAX_PATH];
};

// Releases what the extraction has opened of the patch file.
static void ReleasePatchFile(const Extraction *run)
{
    if (run->view != NULL)
        UnmapViewOfFile(run->view);
    if (run->mapping != NULL)
        CloseHandle(run->mapping);
    if (run->source != INVALID_HANDLE_VALUE)
        CloseHandle(run->source);
}

// The one way a file failure ends the run: the new script, if there is
// one, is deleted and the patch file released before the notice, so that
// no file of the patch is held while the player reads it; then the
// process ends with EXIT_FILE_ERROR, and its end releases the caller's
// registry key.
[[noreturn]] static void EndWithFileError(const Extraction *run, const char *notice,
                                          const WCHAR *path)
{
    BOOL newLeft = run->newCreated && !DeleteFileW(run->newPath);
    ReleasePatchFile(run);
    ShowPathNotice(notice, path);
    // A program that held the new file when it was to be deleted has let
    // go by the time the player has read the notice.
    if (newLeft)
        DeleteFileW(run->newPath);
    exit(EXIT_FILE_ERROR);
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
static const BYTE *MapCheckedPayload(Extraction *run, const WCHAR *sourcePath)
{
    run->source = CreateFileW(sourcePath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_FLAG_RANDOM_ACCESS, NULL);
    if (run->source == INVALID_HANDLE_VALUE)
        EndWithFileError(run, NOTICE_CANNOT_OPEN, sourcePath);

    DWORD fileSize = GetFileSize(run->source, NULL);
    // A mapping that could not be created makes the view fail too, so the
    // view is the one result tested; an empty file ends here as well.
    run->mapping = CreateFileMappingA(run->source, NULL, PAGE_READONLY, 0, fileSize, NULL);
    run->view = (const BYTE *)MapViewOfFile(run->mapping, FILE_MAP_READ, 0, 0, 0);
    if (run->view == NULL)
        return NULL;

    // Nothing marks the payload, so a file that cannot hold it, or whose
    // payload is not the one this installer was built with (a damaged
    // download, bytes appended later), must be refused before the target
    // is touched. The CRC covers the payload alone: signing rewrites the
    // headers.
    const BYTE *payload = LocatePayload(run->view, fileSize, PAYLOAD_LENGTH);
    if (payload == NULL || PayloadCrc32(payload, PAYLOAD_LENGTH) != PAYLOAD_CRC32)
        EndWithFileError(run, NOTICE_CANNOT_OPEN, sourcePath);
    return payload;
}

// Writes the payload to a new file in the target's folder, flushed and
// closed, or ends the run.
static void WriteNewScript(Extraction *run, const BYTE *payload, const WCHAR *targetPath)
{
    HANDLE file = CreateNewScript(targetPath, run->newPath);
    if (file == INVALID_HANDLE_VALUE)
        EndWithFileError(run, NOTICE_CANNOT_CREATE, targetPath);
    run->newCreated = TRUE;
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
        EndWithFileError(run, NOTICE_CANNOT_WRITE, targetPath);
}

// The notice comes once the new script is in place and closed and the
// patch file released, so that nothing of the patch is held while the
// player reads it.
static void ReportPatched(const Extraction *run)
{
    ReleasePatchFile(run);
    ShowNotice(NOTICE_PATCHED, CAPTION_SUCCESS);
}

int ExtractPayload(const WCHAR *sourcePath, const WCHAR *targetPath)
{
    Extraction run;
    run.source = INVALID_HANDLE_VALUE;
    run.mapping = NULL;
    run.view = NULL;
    run.newCreated = FALSE;
    const BYTE *payload = MapCheckedPayload(&run, sourcePath);
    if (payload == NULL) {
        ReleasePatchFile(&run);
        ShowNotice(NOTICE_NO_MEMORY, CAPTION_NO_MEMORY);
        return 0;
    }

    // The new script is written beside the old one and renamed over it, so
    // a write that fails part way, another patch running at the same time
    // or a link planted at the script's name never reaches the old script,
    // and a failed run leaves it as it was, attributes included. They are
    // those of the name: of a symbolic link there, the link's own.
    DWORD attributes = GetFileAttributesW(targetPath);
    WriteNewScript(&run, payload, targetPath);
    if (!ReplaceScript(run.newPath, targetPath, attributes))
        // The running game holds the script open: its notice says so.
        EndWithFileError(&run, NOTICE_CANNOT_CREATE, targetPath);
    ReportPatched(&run);
    return 1;
}
