// Writes the payload the patch file carries, after the installer's image
// and in front of a signature if it has one, over the target.
#ifndef INSTALLER_EXTRACT_H
#define INSTALLER_EXTRACT_H

#include <windows.h>

#include "notices.h"

// The new script, made in the target's folder, is named "~", the process
// id in PROCESS_ID_DIGITS hex digits, an attempt digit and
// NEW_NAME_EXTENSION: NEW_NAME_LENGTH characters.
#define PROCESS_ID_DIGITS 8
#define NEW_NAME_EXTENSION L".tmp"
#define NEW_NAME_LENGTH                                                                        \
    (1 + PROCESS_ID_DIGITS + 1 + (int)(sizeof(NEW_NAME_EXTENSION) / sizeof(WCHAR)) - 1)
// The new script's path, in characters, the NUL included.
#define NEW_PATH_SIZE MAX_PATH

// What a run holds for EndRun to release, and the paths a caption names.
// A part not opened yet is NULL.
struct Held {
    BOOL newCreated; // newPath names a new script, to be deleted
    const WCHAR *ownPath;    // the patch file
    const WCHAR *targetPath; // the script
    HANDLE source;           // the patch file, its mapping and view
    HANDLE mapping;
    const BYTE *view;
    // Last: in the native tests a write past its end leaves the struct,
    // where the sanitizer sees it.
    WCHAR newPath[NEW_PATH_SIZE];
};

// Writes the payload of the patch file at held->ownPath over
// held->targetPath. Returns OUTCOME_PATCHED once the new script is the
// target, or OUTCOME_NO_MEMORY if the patch file could not be mapped (the
// target untouched); what it opened stays in held, for EndRun. Every other
// failure ends the run through EndRun with no key: the end of the process
// releases the caller's.
Outcome ExtractPayload(Held *held);

#endif
