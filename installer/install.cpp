#include "install.h"

#include <string.h>
#include <windows.h>

#include "extract.h"
#include "notices.h"

// Reads the install directory into buffer as a NUL-terminated string that
// leaves room for TARGET_SUFFIX. Anything else counts as not installed.
static int ReadInstallDir(HKEY key, char *buffer)
{
    DWORD type = 0;
    DWORD size = INSTALL_PATH_SIZE;
    if (RegQueryValueExA(key, INSTALL_DIR_VALUE, NULL, &type, (BYTE *)buffer, &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return 0;
    // A REG_SZ may be stored without its NUL: cut it at the length returned,
    // and refuse one that fills the whole buffer with no NUL inside it.
    if (size < INSTALL_PATH_SIZE)
        buffer[size] = '\0';
    else if (buffer[INSTALL_PATH_SIZE - 1] != '\0')
        return 0;
    return strlen(buffer) + sizeof(TARGET_SUFFIX) <= INSTALL_PATH_SIZE;
}

int RunInstallation(void)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, INSTALL_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        ShowNotice(NOTICE_NOT_INSTALLED, CAPTION_ERROR);
        return EXIT_NOT_INSTALLED;
    }
    char installPath[INSTALL_PATH_SIZE];
    if (!ReadInstallDir(key, installPath)) {
        RegCloseKey(key);
        ShowNotice(NOTICE_NOT_INSTALLED, CAPTION_ERROR);
        return EXIT_NOT_INSTALLED;
    }
    memcpy(installPath + strlen(installPath), TARGET_SUFFIX, sizeof(TARGET_SUFFIX));

    // The patch file is the running executable as the system names it, not
    // whatever the command line says: argv[0] can name another file.
    char ownPath[MAX_PATH];
    DWORD ownLength = GetModuleFileNameA(NULL, ownPath, MAX_PATH);
    ownPath[MAX_PATH - 1] = '\0';
    if (ownLength == 0 || ownLength >= MAX_PATH) {
        if (ownLength == 0)
            ownPath[0] = '\0';
        RegCloseKey(key);
        ShowNotice(NOTICE_CANNOT_OPEN, ownPath);
        return EXIT_FILE_ERROR;
    }

    // The key stays open while the extraction runs, its notice included.
    int status = ExtractPayload(ownPath, installPath) ? 0 : EXIT_FILE_ERROR;
    RegCloseKey(key);
    return status;
}
