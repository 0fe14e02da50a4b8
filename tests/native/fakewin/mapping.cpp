// Read-only mappings of a file and their views: a view is the host file
// mapped between two inaccessible pages, so a read past either end of it
// is caught.
#include "internal.h"

#include <sys/mman.h>
#include <sys/stat.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAKEWIN_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FAKEWIN_ASAN 1
#endif
#ifdef FAKEWIN_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(address, size) __asan_poison_memory_region((address), (size))
#define UNPOISON(address, size) __asan_unpoison_memory_region((address), (size))
#else
#define POISON(address, size) ((void)(address), (void)(size))
#define UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace fake {

static const size_t PAGE = 4096;

// Mappings are counted by the handles and views that share them.
static int MappingUsers(const std::shared_ptr<MappingObject> &mapping)
{
    int users = 0;
    for (auto &entry : state.handles)
        users += entry.second.mapping == mapping;
    for (auto &entry : state.views)
        users += entry.second.mapping == mapping;
    return users;
}

void DropMappingIfUnused(const std::shared_ptr<MappingObject> &mapping)
{
    if (MappingUsers(mapping) == 0)
        Release(mapping->file);
}

void ReleaseView(const View &view)
{
    UNPOISON(view.reserved, view.reservedSize);
    munmap(view.reserved, view.reservedSize);
}

} // namespace fake

using namespace fake;

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name)
{
    Call &call = Record("CreateFileMappingA",
                        {(uintptr_t)file, (uintptr_t)security, protect, maximumSizeHigh,
                         maximumSizeLow, (uintptr_t)name},
                        {"", "", "", "", "", Text(name)});
    if (const Fault *fault = FaultFor(call))
        return Finish(call, (HANDLE)NULL, FaultError(*fault));
    Handle *handle = FindHandle(file);
    if (!handle || !handle->file)
        return Finish(call, (HANDLE)NULL, ERROR_INVALID_HANDLE);
    if (protect != PAGE_READONLY || name)
        return Finish(call, (HANDLE)NULL, ERROR_INVALID_PARAMETER);
    if (!(handle->file->access & GENERIC_READ))
        return Finish(call, (HANDLE)NULL, ERROR_ACCESS_DENIED);
    struct stat info;
    fstat(handle->file->fd, &info);
    uint64_t fileSize = (uint64_t)info.st_size;
    uint64_t size = ((uint64_t)maximumSizeHigh << 32) | maximumSizeLow;
    if (size == 0) {
        if (fileSize == 0)
            return Finish(call, (HANDLE)NULL, ERROR_FILE_INVALID);
        size = fileSize;
    }
    // A read-only mapping cannot grow the file.
    if (size > fileSize)
        return Finish(call, (HANDLE)NULL, ERROR_NOT_ENOUGH_MEMORY);
    Handle mapping;
    mapping.mapping = std::make_shared<MappingObject>();
    mapping.mapping->file = handle->file;
    mapping.mapping->size = size;
    handle->file->references++;
    return Finish(call, (HANDLE)NewHandle(mapping), 0);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes)
{
    Call &call = Record("MapViewOfFile",
                        {(uintptr_t)mapping, desiredAccess, offsetHigh, offsetLow, bytes});
    if (const Fault *fault = FaultFor(call))
        return Finish(call, (LPVOID)NULL, FaultError(*fault));
    Handle *handle = FindHandle(mapping);
    if (!handle || !handle->mapping)
        return Finish(call, (LPVOID)NULL, ERROR_INVALID_HANDLE);
    if (desiredAccess != FILE_MAP_READ)
        return Finish(call, (LPVOID)NULL, ERROR_ACCESS_DENIED);
    // The installer maps the whole of the mapping, from its start.
    if (offsetHigh || offsetLow || bytes)
        return Finish(call, (LPVOID)NULL, ERROR_INVALID_PARAMETER);
    size_t length = (size_t)handle->mapping->size;
    // The view lies between two inaccessible pages, and the rest of its last
    // page is poisoned, so a read outside the view is caught.
    size_t pages = (length + PAGE - 1) / PAGE * PAGE;
    size_t reservedSize = pages + 2 * PAGE;
    char *reserved =
        (char *)mmap(NULL, reservedSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED)
        return Finish(call, (LPVOID)NULL, ERROR_NOT_ENOUGH_MEMORY);
    char *base = reserved + PAGE;
    if (mmap(base, length, PROT_READ, MAP_SHARED | MAP_FIXED, handle->mapping->file->fd, 0) ==
        MAP_FAILED) {
        munmap(reserved, reservedSize);
        return Finish(call, (LPVOID)NULL, ERROR_NOT_ENOUGH_MEMORY);
    }
    POISON(base + length, pages - length);
    View view;
    view.mapping = handle->mapping;
    view.reserved = reserved;
    view.reservedSize = reservedSize;
    state.views[(uintptr_t)base] = view;
    return Finish(call, (LPVOID)base, 0);
}

BOOL UnmapViewOfFile(LPCVOID base)
{
    Call &call = Record("UnmapViewOfFile", {(uintptr_t)base});
    const Fault *fault = FaultFor(call);
    auto found = state.views.find((uintptr_t)base);
    if (found == state.views.end())
        return Finish(call, FALSE, ERROR_INVALID_ADDRESS);
    View view = found->second;
    state.views.erase(found);
    ReleaseView(view);
    DropMappingIfUnused(view.mapping);
    if (fault)
        return Finish(call, FALSE, FaultError(*fault));
    return Finish(call, TRUE, 0);
}
