#include "harden.h"

#include <windows.h>

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

// The policies by number, so that headers older than the policy still build.
#define POLICY_EXTENSION_POINT_DISABLE 6
#define POLICY_IMAGE_LOAD 10
#define POLICY_REDIRECTION_TRUST 16

// Each policy's flags word: the bits of its PROCESS_MITIGATION_*_POLICY.
static const struct {
    int policy;
    DWORD flags;
} MITIGATIONS[] = {
    // EnforceRedirectionTrust: a junction made by a non-administrator is
    // not followed, so a maps folder replaced by one cannot send the write
    // elsewhere (Windows 11 and recent Windows 10).
    {POLICY_REDIRECTION_TRUST, 0x1},
    // NoRemoteImages, NoLowMandatoryLabelImages, PreferSystem32Images.
    {POLICY_IMAGE_LOAD, 0x7},
    // DisableExtensionPoints: no AppInit DLLs, hooks or IMEs of others.
    {POLICY_EXTENSION_POINT_DISABLE, 0x1},
};

typedef BOOL(WINAPI *SetDefaultDllDirectoriesFunction)(DWORD);
typedef BOOL(WINAPI *SetProcessMitigationPolicyFunction)(int, void *, SIZE_T);

FARPROC Kernel32Function(const char *name)
{
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    return kernel32 == NULL ? NULL : GetProcAddress(kernel32, name);
}

void HardenProcess(void)
{
    // The installer runs elevated, usually from a Downloads folder: a DLL
    // that lies beside it must never be loaded in place of the system's
    // own. Both functions came with Windows 8 (SetDefaultDllDirectories to
    // Vista and 7 with KB2533623), so they are looked up at run time.
    SetDefaultDllDirectoriesFunction setDefaultDllDirectories =
        (SetDefaultDllDirectoriesFunction)(void (*)(void))Kernel32Function(
            "SetDefaultDllDirectories");
    if (setDefaultDllDirectories == NULL ||
        !setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32))
        SetDllDirectoryA("");

    SetProcessMitigationPolicyFunction setProcessMitigationPolicy =
        (SetProcessMitigationPolicyFunction)(void (*)(void))Kernel32Function(
            "SetProcessMitigationPolicy");
    if (setProcessMitigationPolicy == NULL)
        return;
    for (unsigned i = 0; i < sizeof(MITIGATIONS) / sizeof(MITIGATIONS[0]); i++) {
        DWORD flags = MITIGATIONS[i].flags;
        setProcessMitigationPolicy(MITIGATIONS[i].policy, &flags, sizeof(flags));
    }
}
