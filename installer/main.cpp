#include <windows.h>

#include "install.h"

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

typedef BOOL(WINAPI *SetDefaultDllDirectoriesFunction)(DWORD);

// The installer runs elevated, usually from a Downloads folder: a DLL that
// lies beside it must never be loaded in place of the system's own.
// SetDefaultDllDirectories is missing before Windows 8 without KB2533623,
// so it is looked up at run time.
static void RestrictDllSearch(void)
{
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    SetDefaultDllDirectoriesFunction setDefaultDllDirectories =
        kernel32 == NULL ? NULL
                         : (SetDefaultDllDirectoriesFunction)(void (*)(void))GetProcAddress(
                               kernel32, "SetDefaultDllDirectories");
    if (setDefaultDllDirectories == NULL ||
        !setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32))
        SetDllDirectoryA("");
}

int main(void)
{
    RestrictDllSearch();
    return RunInstallation();
}
