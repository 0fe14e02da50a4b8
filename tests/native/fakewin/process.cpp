// The process itself: its module's name and its id, and the loader
// settings the installer makes before it reads anything from outside,
// two of them through functions it looks up in kernel32 because older
// systems lack them, as it looks up SetFileInformationByHandle (a fault
// with absent takes one away).
#include "internal.h"

#include <string.h>
#include <strings.h>

using namespace fake;

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size)
{
    Call &call = Record("GetModuleFileNameW", {(uintptr_t)module, (uintptr_t)fileName, size});
    if (const Fault *fault = FaultFor(call)) {
        Scribble(fileName, size * sizeof(WCHAR));
        return Finish(call, (DWORD)0, FaultError(*fault));
    }
    // The installer asks for its own executable's name, into a buffer.
    if (module || size == 0) {
        Scribble(fileName, size * sizeof(WCHAR));
        return Finish(call, (DWORD)0, ERROR_INVALID_PARAMETER);
    }
    std::u16string path = Utf16(state.scenario.modulePath);
    // A name that does not fit is cut to size - 1 characters and a NUL, and
    // the full size is returned.
    DWORD length = path.size() < size ? (DWORD)path.size() : size - 1;
    memcpy(fileName, path.data(), length * sizeof(WCHAR));
    fileName[length] = 0;
    if (path.size() >= size)
        return Finish(call, size, ERROR_INSUFFICIENT_BUFFER);
    return Finish(call, length, 0);
}

// Not recorded: the id names the run's new files, and the scenario sets it.
DWORD GetCurrentProcessId(void)
{
    return state.scenario.processId;
}

static BOOL WINAPI SetDefaultDllDirectories(DWORD flags)
{
    Call &call = Record("SetDefaultDllDirectories", {flags});
    if (const Fault *fault = FaultFor(call))
        return Finish(call, FALSE, FaultError(*fault));
    return Finish(call, TRUE, 0);
}

static BOOL WINAPI SetProcessMitigationPolicy(int policy, PVOID buffer, SIZE_T length)
{
    Call &call = Record("SetProcessMitigationPolicy", {(uint64_t)policy, (uintptr_t)buffer, length});
    // The policy's flags, read as the system reads them.
    call.pointed = {buffer && length == sizeof(DWORD) ? *(const DWORD *)buffer : 0};
    if (const Fault *fault = FaultFor(call))
        return Finish(call, FALSE, FaultError(*fault));
    if (!buffer || length != sizeof(DWORD))
        return Finish(call, FALSE, ERROR_INVALID_PARAMETER);
    return Finish(call, TRUE, 0);
}

static int kernel32;

HMODULE GetModuleHandleA(LPCSTR moduleName)
{
    return moduleName && strcasecmp(moduleName, "kernel32.dll") == 0 ? (HMODULE)&kernel32
                                                                      : (HMODULE)NULL;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName)
{
    if (module != (HMODULE)&kernel32 || !procName)
        return NULL;
    for (const Fault &fault : state.scenario.faults)
        if (fault.absent && fault.function == procName)
            return NULL;
    if (strcmp(procName, "SetDefaultDllDirectories") == 0)
        return (FARPROC)SetDefaultDllDirectories;
    if (strcmp(procName, "SetProcessMitigationPolicy") == 0)
        return (FARPROC)SetProcessMitigationPolicy;
    if (strcmp(procName, "SetFileInformationByHandle") == 0)
        return (FARPROC)SetFileInformationByHandle;
    return NULL;
}

BOOL SetDllDirectoryA(LPCSTR pathName)
{
    Call &call = Record("SetDllDirectoryA", {(uintptr_t)pathName}, {Text(pathName)});
    if (const Fault *fault = FaultFor(call))
        return Finish(call, FALSE, FaultError(*fault));
    return Finish(call, TRUE, 0);
}
