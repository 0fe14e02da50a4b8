#include "install.h"

#include <string.h>
#include <windows.h>

#include "extract.h"
#include "harden.h"
#include "notices.h"

#define INSTALL_KEY "Software\\Zarvek INC."
// Paths are UTF-16 from the system to the file calls: the ANSI code page
// cannot spell every folder name a player's system can hold.
#define INSTALL_DIR_VALUE L"VELDORDIR"
#define TARGET_SUFFIX L"\\maps\\subway.scr"
// In characters, the terminating NUL included.
#define INSTALL_PATH_SIZE 256

#define EXIT_NOT_INSTALLED 1

#define TARGET_SUFFIX_LENGTH (sizeof(TARGET_SUFFIX) / sizeof(WCHAR) - 1)

static int IsSeparator(WCHAR c)
{
    return c == L'\\' || c == L'/';
}

// Whether a directory names one place whatever folder the patch was started
// from: a drive letter, a colon and a separator, or a UNC or device path.
// An empty, relative, drive-relative or rooted value would lead the
// elevated write somewhere else than the game.
static int IsAbsolute(const WCHAR *path)
{
    if (IsSeparator(path[0]))
        return IsSeparator(path[1]);
    WCHAR letter = path[0] | 0x20;
    return letter >= L'a' && letter <= L'z' && path[1] == L':' && IsSeparator(path[2]);
}

// Reads the install directory into buffer as a NUL-terminated string that
// leaves room for TARGET_SUFFIX, and returns its length in characters; -1
// means the game counts as not installed, as does a directory that is not
// absolute.
static int ReadInstallDir(HKEY key, WCHAR *buffer)
{
    DWORD type = 0;
    DWORD size = INSTALL_PATH_SIZE * sizeof(WCHAR);
    if (RegQueryValueExW(key, INSTALL_DIR_VALUE, NULL, &type, (BYTE *)buffer, &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return -1;
    // A REG_SZ may be stored without its NUL, or with an odd number of
    // bytes: cut it after the whole characters returned, and refuse one
    // that fills the whole buffer with no NUL inside it.
    DWORD returned = size / sizeof(WCHAR);
    if (returned < INSTALL_PATH_SIZE)
        buffer[returned] = L'\0';
    else if (buffer[INSTALL_PATH_SIZE - 1] != L'\0')
        return -1;
    int length = 0;
    while (buffer[length] != L'\0')
        length++;
    return length + TARGET_SUFFIX_LENGTH < INSTALL_PATH_SIZE && IsAbsolute(buffer) ? length : -1;
}

// The game's own 32-bit installer writes the key to the 32-bit view, the
// one this program opens by default (and a 32-bit Windows' only one). A key
// re-created by hand with the 64-bit regedit lies in the 64-bit view: that
// is looked at only when the 32-bit view has no key at all, so a key found
// there decides alone.
static LONG OpenInstallKey(HKEY *key)
{
    LONG error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, INSTALL_KEY, 0, KEY_READ, key);
    if (error == ERROR_FILE_NOT_FOUND)
        error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, INSTALL_KEY, 0, KEY_READ | KEY_WOW64_64KEY, key);
    return error;
}

// Started from a file manager or a shortcut, the program gets a console of
// its own: an empty window beside the notice, which closes once the
// program leaves it. A console shared with cmd or a script stays, and
// they wait for the exit status as for any console program.
static void LeaveOwnConsole(void)
{
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) == 1)
        FreeConsole();
}

int RunInstallation(void)
{
    LeaveOwnConsole();
    // Before anything from outside (the registry, the file system) is read.
    HardenProcess();
    HKEY key;
    if (OpenInstallKey(&key) != ERROR_SUCCESS) {
        ShowNotice(NOTICE_NOT_INSTALLED, CAPTION_ERROR);
        return EXIT_NOT_INSTALLED;
    }
    WCHAR installDir[INSTALL_PATH_SIZE];
    int length = ReadInstallDir(key, installDir);
    if (length < 0) {
        RegCloseKey(key);
        ShowNotice(NOTICE_NOT_INSTALLED, CAPTION_ERROR);
        return EXIT_NOT_INSTALLED;
    }
    // The target's path is built in place: ReadInstallDir left room for
    // the suffix.
    memcpy(installDir + length, TARGET_SUFFIX, sizeof(TARGET_SUFFIX));
    const WCHAR *targetPath = installDir;

    // The patch file is the running executable as the system names it, not
    // whatever the command line says: argv[0] can name another file.
    WCHAR ownPath[MAX_PATH];
    DWORD ownLength = GetModuleFileNameW(NULL, ownPath, MAX_PATH);
    ownPath[MAX_PATH - 1] = L'\0';
    if (ownLength == 0 || ownLength >= MAX_PATH) {
        if (ownLength == 0)
            ownPath[0] = L'\0';
        RegCloseKey(key);
        ShowPathNotice(NOTICE_CANNOT_OPEN, ownPath);
        return EXIT_FILE_ERROR;
    }

    // The key stays open while the extraction runs, its notice included.
    int status = ExtractPayload(ownPath, targetPath) ? 0 : EXIT_FILE_ERROR;
    RegCloseKey(key);
    return status;
}
