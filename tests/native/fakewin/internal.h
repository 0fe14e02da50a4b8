// What the files of the fake Win32 layer share: the objects a run holds
// by handle (files, mappings, registry keys) and by address (views), the
// record of its calls and the faults its scenario injects. The tests see
// fakewin.h alone.
//
// Where Windows leaves an output undefined when a call fails, the fake
// layer fills it with bytes that are not NUL ('x'), so that no caller
// passes a test because it happened to find zeroed memory.
#ifndef FAKEWIN_INTERNAL_H
#define FAKEWIN_INTERNAL_H

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk.h"
#include "fakewin.h"

namespace fake {

// An open file as the system sees it: one per CreateFileW, alive while its
// handle or a mapping made from it is open. Its access and sharing are in
// force while its handle is open; a mapping alone keeps the file from
// being deleted or replaced, not its share mode.
struct FileObject {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    DWORD access = 0;
    DWORD share = 0;
    int references = 0; // its handle, if open, and each mapping made from it
    bool handleOpen = false;
    bool external = false; // held by another process
    std::string path;
    std::string linkHost; // opened as the symbolic link itself, at this host path
};

struct MappingObject {
    std::shared_ptr<FileObject> file;
    uint64_t size = 0;
};

struct KeyObject {
    std::string path;
    bool view64 = false; // opened in the 64-bit registry view
};

// What a handle stands for: one of the three.
struct Handle {
    std::shared_ptr<FileObject> file;
    std::shared_ptr<MappingObject> mapping;
    std::shared_ptr<KeyObject> key;
};

struct View {
    std::shared_ptr<MappingObject> mapping;
    char *reserved = nullptr; // guard page, view, guard page
    size_t reservedSize = 0;
};

struct State {
    Scenario scenario;
    std::vector<Call> calls;
    std::map<std::string, int> callCounts;
    std::map<uintptr_t, Handle> handles;
    std::map<uintptr_t, View> views;
    std::vector<std::shared_ptr<FileObject>> files; // every live file object
    uintptr_t nextHandle = 0x100;
    DWORD lastError = 0;
    // A symbolic link's own attributes by its host path: Linux keeps none.
    std::map<std::string, DWORD> linkAttributes;
    int sleeps = 0;                 // Sleep calls so far
    std::vector<uintptr_t> scanned; // the files the scanner holds
    std::map<uintptr_t, int> heldUntil; // a hold's handle, the Sleep that ends it
    // A plain file's attributes but read-only (its write bits), by device
    // and inode; a file not named here has FILE_ATTRIBUTE_ARCHIVE alone.
    std::map<std::pair<dev_t, ino_t>, DWORD> fileAttributes;
    // Names deleted while another handle of the file was open: they stand
    // until the last handle of the file closes.
    struct PendingDelete {
        std::string host;
        dev_t device;
        ino_t inode;
    };
    std::vector<PendingDelete> pendingDeletes;
};

extern State state;

// The object table and the record (run.cpp).
uintptr_t NewHandle(const Handle &handle);
Handle *FindHandle(HANDLE value);
Call &Record(const char *function, std::vector<uint64_t> args,
             std::vector<std::string> strings = {});
// The fault the scenario sets for this call, or null; counts the call.
const Fault *FaultFor(Call &call);
DWORD FaultError(const Fault &fault);
// Fills an output that a failing call leaves undefined.
void Scribble(void *buffer, size_t size);

// Ends a call: its result and last error, and the disk model told.
template <typename T> T Finish(Call &call, T result, DWORD error)
{
    state.lastError = error;
    call.result = (uint64_t)(uintptr_t)result;
    disk::Returned(call, state.calls.size());
    return result;
}

// Strings as the record keeps them: UTF-8, "" for none (text.cpp).
std::string Text(LPCSTR text);
std::string Utf8(LPCWSTR text);

// Files (files.cpp).
// Opens path for OPEN_EXISTING or CREATE_NEW as CreateFileW would; the
// error, or 0 with *opened set.
DWORD Open(const std::string &path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
           bool external, std::shared_ptr<FileObject> *opened);
// Drops one reference; the last closes the file.
void Release(const std::shared_ptr<FileObject> &file);
// Closes the file's handle: its sharing ends, and a name deleted while it
// was open goes with the last handle of the file.
void CloseFileHandle(const std::shared_ptr<FileObject> &file);
// Removes the pending deletes' names (the end of every holder).
void RemovePendingNames();
// A symbolic link's own attributes, at its host path.
DWORD LinkAttributes(const std::string &host);
// The scanner lets go of every file it holds.
void ScannerLetsGo();

// Mappings (mapping.cpp).
void DropMappingIfUnused(const std::shared_ptr<MappingObject> &mapping);
// Unmaps the view's pages, guard pages included.
void ReleaseView(const View &view);

} // namespace fake

#endif
