// Writes the payload the patch file carries, after the installer's image
// and in front of a signature if it has one, over the target.
#ifndef INSTALLER_EXTRACT_H
#define INSTALLER_EXTRACT_H

#include <windows.h>

#define EXIT_FILE_ERROR 22

// Returns 1 once the target holds the payload and NOTICE_PATCHED was shown,
// 0 if the patch file could not be mapped (NOTICE_NO_MEMORY was shown, the
// target untouched). Every other failure releases the patch file and the
// new script, shows its notice and ends the process with EXIT_FILE_ERROR;
// the end of the process releases the caller's registry key.
int ExtractPayload(const WCHAR *sourcePath, const WCHAR *targetPath);

#endif
