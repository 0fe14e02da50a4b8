// Writes the payload carried at the end of the patch file over the target.
#ifndef INSTALLER_EXTRACT_H
#define INSTALLER_EXTRACT_H

#include <windows.h>

#include "payload_config.h"

#define EXIT_FILE_ERROR 22

// Returns 1 once the target holds the payload and NOTICE_PATCHED was shown,
// 0 if the patch file could not be mapped (NOTICE_NO_MEMORY was shown, the
// target untouched). Every other failure shows its notice and ends the
// process with EXIT_FILE_ERROR.
int ExtractPayload(const WCHAR *sourcePath, const WCHAR *targetPath);

#endif
