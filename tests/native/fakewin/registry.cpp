// The registry: the scenario's one key under HKEY_LOCAL_MACHINE, in the
// 32-bit view, the 64-bit view or both, and its values.
#include "internal.h"

#include <string.h>
#include <strings.h>

using namespace fake;

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result)
{
    Call &call = Record("RegOpenKeyExA",
                        {(uintptr_t)key, (uintptr_t)subKey, options, desired, (uintptr_t)result},
                        {"", Text(subKey)});
    // A key that was not opened is no handle to close.
    auto failed = [&](LONG error) {
        Scribble(result, sizeof(*result));
        return Finish(call, error, 0);
    };
    if (const Fault *fault = FaultFor(call))
        return failed((LONG)FaultError(*fault));
    if (key != HKEY_LOCAL_MACHINE || !subKey || !result ||
        (desired & ~KEY_WOW64_64KEY) != KEY_READ)
        return failed(ERROR_INVALID_PARAMETER);
    // A 32-bit program sees the 32-bit view unless it asks for the other.
    bool view64 = desired & KEY_WOW64_64KEY;
    bool exists = view64 ? state.scenario.keyExists64 : state.scenario.keyExists;
    if (!exists || strcasecmp(subKey, state.scenario.keyPath.c_str()) != 0)
        return failed(ERROR_FILE_NOT_FOUND);
    Handle handle;
    handle.key = std::make_shared<KeyObject>();
    handle.key->path = state.scenario.keyPath;
    handle.key->view64 = view64;
    *result = (HKEY)NewHandle(handle);
    call.outCount = (uintptr_t)*result;
    return Finish(call, ERROR_SUCCESS, 0);
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize)
{
    Call &call = Record("RegQueryValueExW",
                        {(uintptr_t)key, (uintptr_t)valueName, (uintptr_t)reserved,
                         (uintptr_t)type, (uintptr_t)data, (uintptr_t)dataSize},
                        {"", Utf8(valueName)});
    call.pointed = {dataSize ? *dataSize : 0};
    Handle *handle = FindHandle(key);
    const RegValue *value = nullptr;
    bool view64 = handle && handle->key && handle->key->view64;
    for (const RegValue &candidate : view64 ? state.scenario.values64 : state.scenario.values)
        if (strcasecmp(candidate.name.c_str(), Utf8(valueName).c_str()) == 0)
            value = &candidate;
    // Whatever fails, the type and the buffer are left undefined.
    auto failed = [&](LONG error) {
        if (type)
            *type = 0x78787878;
        if (dataSize)
            Scribble(data, *dataSize);
        return Finish(call, error, 0);
    };
    if (const Fault *fault = FaultFor(call)) {
        LONG error = (LONG)FaultError(*fault);
        // A value too large for the buffer: its type comes back, the
        // buffer holds what the registry liked, the size what it needs.
        if (error == ERROR_MORE_DATA && dataSize) {
            failed(error);
            if (type)
                *type = value ? value->type : REG_SZ;
            *dataSize += 2;
            return error;
        }
        return failed(error);
    }
    if (!handle || !handle->key)
        return failed(ERROR_INVALID_HANDLE);
    // The installer reads the value and its type into its buffer at once;
    // a query of the size or the type alone is no call it makes.
    if (reserved || !type || !data || !dataSize)
        return failed(ERROR_INVALID_PARAMETER);
    if (!value)
        return failed(ERROR_FILE_NOT_FOUND);
    *type = value->type;
    DWORD length = (DWORD)value->data.size();
    if (length > *dataSize) {
        // What lands in the buffer is undefined; the leading bytes, with no
        // NUL, are the worst case for a caller that ignores the error.
        memcpy(data, value->data.data(), *dataSize);
        *dataSize = length;
        return Finish(call, ERROR_MORE_DATA, 0);
    }
    // Windows leaves the rest of the buffer as it was; here it holds no
    // NUL, the worst it could hold, so a caller that counts on one finds
    // none.
    memset(data + length, 'x', *dataSize - length);
    memcpy(data, value->data.data(), length);
    *dataSize = value->overrideSize ? value->reportedSize : length;
    return Finish(call, ERROR_SUCCESS, 0);
}

LONG RegCloseKey(HKEY key)
{
    Call &call = Record("RegCloseKey", {(uintptr_t)key});
    const Fault *fault = FaultFor(call);
    Handle *handle = FindHandle(key);
    if (!handle || !handle->key)
        return Finish(call, ERROR_INVALID_HANDLE, 0);
    state.handles.erase((uintptr_t)key);
    // An injected failure still closes the key, as the end of the process would.
    return Finish(call, fault ? (LONG)FaultError(*fault) : ERROR_SUCCESS, 0);
}
