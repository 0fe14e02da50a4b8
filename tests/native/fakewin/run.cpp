// A run over the fake Win32 layer: its scenario, the objects it holds, the
// record of every call it makes, and the faults that make a call fail
// before it does anything.
#include "internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fake {

State state;

uintptr_t NewHandle(const Handle &handle)
{
    uintptr_t value = state.nextHandle;
    state.nextHandle += 4;
    state.handles[value] = handle;
    return value;
}

Handle *FindHandle(HANDLE value)
{
    auto found = state.handles.find((uintptr_t)value);
    return found == state.handles.end() ? nullptr : &found->second;
}

Call &Record(const char *function, std::vector<uint64_t> args, std::vector<std::string> strings)
{
    Call call;
    call.function = function;
    call.args = args;
    call.strings = strings;
    call.strings.resize(args.size());
    state.calls.push_back(call);
    return state.calls.back();
}

const Fault *FaultFor(Call &call)
{
    static Fault overall;
    int count = ++state.callCounts[call.function];
    for (const Fault &fault : state.scenario.faults) {
        if (fault.function == call.function &&
            (fault.nth == count || (count > fault.nth && count <= fault.last))) {
            call.injected = fault.shortBy == 0;
            return &fault;
        }
    }
    if (state.scenario.failCall == (int)state.calls.size()) {
        overall = Fault();
        overall.function = call.function;
        call.injected = true;
        return &overall;
    }
    return nullptr;
}

// The error a call fails with when its fault names none.
static DWORD UsualFailure(const std::string &function)
{
    if (function == "WriteFile" || function == "FlushFileBuffers" || function == "CloseHandle")
        return ERROR_DISK_FULL;
    if (function == "CreateFileMappingA" || function == "MapViewOfFile" ||
        function == "MessageBoxA" || function == "MessageBoxW")
        return ERROR_NOT_ENOUGH_MEMORY;
    return ERROR_ACCESS_DENIED;
}

DWORD FaultError(const Fault &fault)
{
    return fault.error ? fault.error : UsualFailure(fault.function);
}

void Scribble(void *buffer, size_t size)
{
    if (buffer)
        memset(buffer, 'x', size);
}

void Begin(const Scenario &scenario)
{
    EndProcess();
    state.scenario = scenario;
    state.calls.clear();
    state.callCounts.clear();
    state.nextHandle = 0x100;
    state.sleeps = 0;
    state.heldUntil.clear();
    state.linkAttributes.clear();
    for (auto &link : scenario.linkAttributes) {
        DWORD error = 0;
        state.linkAttributes[HostPath(link.first, &error)] = link.second;
    }
    state.fileAttributes.clear();
    for (auto &file : scenario.fileAttributes) {
        DWORD error = 0;
        struct stat info;
        if (stat(HostPath(file.first, &error).c_str(), &info) == 0)
            state.fileAttributes[{info.st_dev, info.st_ino}] = file.second;
    }
    state.pendingDeletes.clear();
    for (const Hold &hold : scenario.holds) {
        std::shared_ptr<FileObject> file;
        DWORD error = Open(hold.path, hold.access, hold.share, OPEN_EXISTING, 0, true, &file);
        if (!file) {
            fprintf(stderr, "fakewin: cannot hold %s: error %u\n", hold.path.c_str(), error);
            abort();
        }
        Handle handle;
        handle.file = file;
        uintptr_t value = NewHandle(handle);
        if (hold.letGoAtSleep)
            state.heldUntil[value] = hold.letGoAtSleep;
    }
    state.lastError = 0;
    disk::Started(scenario.driveC);
}

const std::vector<Call> &Calls()
{
    return state.calls;
}

std::vector<std::string> OpenObjects()
{
    std::vector<std::string> open;
    for (auto &entry : state.handles) {
        const Handle &handle = entry.second;
        if (handle.file && !handle.file->external)
            open.push_back("file " + handle.file->path);
        else if (handle.mapping)
            open.push_back("mapping of " + handle.mapping->file->path);
        else if (handle.key)
            open.push_back("key " + handle.key->path);
    }
    for (auto &entry : state.views)
        open.push_back("view of " + entry.second.mapping->file->path);
    return open;
}

void EndProcess()
{
    for (auto &entry : state.views)
        ReleaseView(entry.second);
    state.views.clear();
    state.handles.clear();
    state.scanned.clear();
    for (auto &file : state.files) {
        close(file->fd);
        file->fd = -1;
    }
    state.files.clear();
    RemovePendingNames();
}

} // namespace fake

DWORD GetLastError(void)
{
    return fake::state.lastError;
}
