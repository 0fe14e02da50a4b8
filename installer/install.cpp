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
// The directory read from the registry with TARGET_SUFFIX after it, in
// characters, the terminating NUL included.
#define INSTALL_PATH_SIZE 256

// In characters, without the NUL.
static constexpr int TARGET_SUFFIX_LENGTH = sizeof(TARGET_SUFFIX) / sizeof(WCHAR) - 1;

// Where the script's name begins in TARGET_SUFFIX: after its last separator.
// The new script is made in the folder before it.
static constexpr int NameStart(const WCHAR *suffix)
{
    int start = 0;
    for (int i = 0; suffix[i] != L'\0'; i++)
        if (suffix[i] == L'\\' || suffix[i] == L'/')
            start = i + 1;
    return start;
}
static constexpr int TARGET_FOLDER_LENGTH = NameStart(TARGET_SUFFIX);

// The longest directory accepted: the script's path must fit the
// directory's buffer, and the new script's path beside it newPath; the
// tighter of the two decides. The check below holds both, whatever the
// names.
static constexpr int LONGEST_FOR_TARGET = INSTALL_PATH_SIZE - 1 - TARGET_SUFFIX_LENGTH;
static constexpr int LONGEST_FOR_NEW_SCRIPT =
    NEW_PATH_SIZE - 1 - TARGET_FOLDER_LENGTH - NEW_NAME_LENGTH;
static constexpr int INSTALL_DIR_LONGEST =
    LONGEST_FOR_TARGET < LONGEST_FOR_NEW_SCRIPT ? LONGEST_FOR_TARGET : LONGEST_FOR_NEW_SCRIPT;
static_assert(INSTALL_DIR_LONGEST + TARGET_SUFFIX_LENGTH < INSTALL_PATH_SIZE &&
                  INSTALL_DIR_LONGEST + TARGET_FOLDER_LENGTH + NEW_NAME_LENGTH < NEW_PATH_SIZE,
              "the longest directory accepted overruns the target's or the new script's path");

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

// Reads the install directory into buffer as a NUL-terminated string of at
// most INSTALL_DIR_LONGEST characters, and returns its length; -1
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
    return length <= INSTALL_DIR_LONGEST && IsAbsolute(buffer) ? length : -1;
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

void RunInstallation(void)
{
    LeaveOwnConsole();
    // Before anything from outside (the registry, the file system) is read.
    HardenProcess();
    Held held = {};
    HKEY key;
    if (OpenInstallKey(&key) != ERROR_SUCCESS)
        EndRun(OUTCOME_NOT_INSTALLED, NULL, &held);
    WCHAR installDir[INSTALL_PATH_SIZE];
    int length = ReadInstallDir(key, installDir);
    if (length < 0)
        EndRun(OUTCOME_NOT_INSTALLED, key, &held);
    // The target's path is built in place: ReadInstallDir left room for
    // the suffix.
    memcpy(installDir + length, TARGET_SUFFIX, sizeof(TARGET_SUFFIX));
    held.targetPath = installDir;

    // The patch file is the running executable as the system names it, not
    // whatever the command line says: argv[0] can name another file.
    WCHAR ownPath[MAX_PATH];
    DWORD ownLength = GetModuleFileNameW(NULL, ownPath, MAX_PATH);
    ownPath[MAX_PATH - 1] = L'\0';
    held.ownPath = ownPath;
    if (ownLength == 0 || ownLength >= MAX_PATH) {
        if (ownLength == 0)
            ownPath[0] = L'\0';
        EndRun(OUTCOME_CANNOT_OPEN, key, &held);
    }

    // The key stays open while the extraction runs, its notice included;
    // a failure of the files ends the process inside it.
    EndRun(ExtractPayload(&held), key, &held);
}
