// Files and their names on real files under the scenario's C: folder:
// opening (the two dispositions the installer uses), sharing, writing,
// flushing, attributes, renaming and deleting, closing any handle, and a
// virus scanner that opens each file the run writes.
#include "internal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fake {

static bool SameFile(const std::shared_ptr<FileObject> &file, const struct stat &info)
{
    return file->device == info.st_dev && file->inode == info.st_ino;
}

static std::shared_ptr<FileObject> NewFile(int fd, const std::string &path, DWORD access,
                                           DWORD share, bool external)
{
    struct stat info;
    fstat(fd, &info);
    auto file = std::make_shared<FileObject>();
    file->fd = fd;
    file->device = info.st_dev;
    file->inode = info.st_ino;
    file->access = access;
    file->share = share;
    file->references = 1;
    file->handleOpen = true;
    file->external = external;
    file->path = path;
    state.files.push_back(file);
    return file;
}

// Whether the file at info has a name deleted while it was held open.
static bool DeletePending(const struct stat &info)
{
    for (auto &pending : state.pendingDeletes)
        if (pending.device == info.st_dev && pending.inode == info.st_ino)
            return true;
    return false;
}

// Whether another open of the file at info, as access and share ask,
// conflicts with a handle already open: ERROR_SHARING_VIOLATION, or 0.
static DWORD SharingConflict(const struct stat &info, DWORD access, DWORD share)
{
    for (auto &other : state.files) {
        if (!SameFile(other, info) || !other->handleOpen)
            continue;
        if (((access & GENERIC_READ) && !(other->share & FILE_SHARE_READ)) ||
            ((access & GENERIC_WRITE) && !(other->share & FILE_SHARE_WRITE)) ||
            ((other->access & GENERIC_READ) && !(share & FILE_SHARE_READ)) ||
            ((other->access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)))
            return ERROR_SHARING_VIOLATION;
    }
    return 0;
}

DWORD Open(const std::string &path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
           bool external, std::shared_ptr<FileObject> *opened)
{
    DWORD error = 0;
    std::string host = HostPath(path, &error);
    if (host.empty())
        return error;
    std::string parent = host.substr(0, host.rfind('/'));
    struct stat info;
    if (stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return ERROR_PATH_NOT_FOUND;
    // A symbolic link opened as itself, dangling or not: a file of its own,
    // which nothing else shares.
    if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) && disposition == OPEN_EXISTING &&
        lstat(host.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        int fd = open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return ERROR_ACCESS_DENIED;
        *opened = NewFile(fd, path, access, share, external);
        (*opened)->linkHost = host;
        return 0;
    }
    bool creates = disposition == CREATE_NEW;
    if (creates) {
        // A name that exists, even as a dangling link, is never created
        // anew; one whose deletion is pending cannot be opened at all.
        if (lstat(host.c_str(), &info) == 0)
            return DeletePending(info) ? ERROR_ACCESS_DENIED : ERROR_FILE_EXISTS;
    } else {
        if (stat(host.c_str(), &info) != 0)
            return ERROR_FILE_NOT_FOUND;
        if (S_ISDIR(info.st_mode) || DeletePending(info) ||
            (!(info.st_mode & S_IWUSR) && (access & GENERIC_WRITE)))
            return ERROR_ACCESS_DENIED;
        if ((error = SharingConflict(info, access, share)))
            return error;
    }
    int mode = ((access & GENERIC_WRITE) ? O_RDWR : O_RDONLY) | (creates ? O_CREAT | O_EXCL : 0);
    int fd = open(host.c_str(), mode | O_CLOEXEC, 0644);
    if (fd < 0)
        return ERROR_ACCESS_DENIED;
    *opened = NewFile(fd, path, access, share, external);
    return 0;
}

void Release(const std::shared_ptr<FileObject> &file)
{
    if (--file->references > 0)
        return;
    close(file->fd);
    file->fd = -1;
    for (size_t i = 0; i < state.files.size(); i++) {
        if (state.files[i] == file) {
            state.files.erase(state.files.begin() + i);
            break;
        }
    }
}

void RemovePendingNames()
{
    for (auto &pending : state.pendingDeletes) {
        struct stat info;
        if (lstat(pending.host.c_str(), &info) == 0 && info.st_dev == pending.device &&
            info.st_ino == pending.inode)
            unlink(pending.host.c_str());
        state.fileAttributes.erase({pending.device, pending.inode});
    }
    state.pendingDeletes.clear();
}

void CloseFileHandle(const std::shared_ptr<FileObject> &file)
{
    file->handleOpen = false;
    dev_t device = file->device;
    ino_t inode = file->inode;
    Release(file);
    for (auto &other : state.files)
        if (other->device == device && other->inode == inode && other->handleOpen)
            return;
    std::vector<State::PendingDelete> due, others;
    for (auto &pending : state.pendingDeletes)
        (pending.device == device && pending.inode == inode ? due : others).push_back(pending);
    state.pendingDeletes = due;
    RemovePendingNames();
    state.pendingDeletes = others;
}

// Whether the file has a mapping (a mapping's handle or a view).
static bool Mapped(const struct stat &info)
{
    for (auto &other : state.files)
        if (SameFile(other, info) && other->references > (other->handleOpen ? 1 : 0))
            return true;
    return false;
}

// Whether a file may be renamed or deleted: no open handle on it that
// does not share deleting (checked first, as the call opens the file for
// deletion), no mapping of it, and no deletion pending.
static DWORD DeleteAllowed(const struct stat &info)
{
    for (auto &other : state.files)
        if (SameFile(other, info) && other->handleOpen && !(other->share & FILE_SHARE_DELETE))
            return ERROR_SHARING_VIOLATION;
    if (Mapped(info) || DeletePending(info))
        return ERROR_ACCESS_DENIED;
    return 0;
}

// Whether a file may be replaced by a rename: no handle open on it at
// all, whatever it shares, and no mapping.
static DWORD ReplaceAllowed(const struct stat &info)
{
    if (Mapped(info))
        return ERROR_ACCESS_DENIED;
    for (auto &other : state.files)
        if (SameFile(other, info) && other->handleOpen)
            return ERROR_ACCESS_DENIED;
    return 0;
}

DWORD LinkAttributes(const std::string &host)
{
    auto found = state.linkAttributes.find(host);
    return found == state.linkAttributes.end() ? FILE_ATTRIBUTE_ARCHIVE : found->second;
}

DWORD LinkAttributesOf(const std::string &path)
{
    DWORD error = 0;
    return LinkAttributes(HostPath(path, &error));
}

// A folder's or a plain file's attributes, the file's read-only bit from
// its write bits; a file with none set has FILE_ATTRIBUTE_NORMAL.
static DWORD FileAttributes(const struct stat &info)
{
    if (S_ISDIR(info.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    auto found = state.fileAttributes.find({info.st_dev, info.st_ino});
    DWORD attributes = found == state.fileAttributes.end() ? FILE_ATTRIBUTE_ARCHIVE : found->second;
    if (!(info.st_mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

DWORD AttributesOf(const std::string &path)
{
    DWORD error = 0;
    std::string host = HostPath(path, &error);
    struct stat info;
    if (host.empty() || lstat(host.c_str(), &info) != 0)
        return INVALID_FILE_ATTRIBUTES;
    if (S_ISLNK(info.st_mode))
        return LinkAttributes(host) | FILE_ATTRIBUTE_REPARSE_POINT;
    return FileAttributes(info);
}

// Whether the name at host, which lstat described as info, is read-only:
// a symbolic link by its own attributes, a file by its write bits.
static bool ReadOnly(const std::string &host, const struct stat &info)
{
    if (S_ISLNK(info.st_mode))
        return LinkAttributes(host) & FILE_ATTRIBUTE_READONLY;
    return !(info.st_mode & S_IWUSR);
}

// Why the name at host, which lstat described as info, cannot be deleted
// (replacing false) or replaced by a rename: a folder or read-only, as
// Windows refuses either, or a file DeleteAllowed or ReplaceAllowed
// refuses; 0 if it can.
static DWORD RemoveAllowed(const std::string &host, const struct stat &info, bool replacing)
{
    if (S_ISDIR(info.st_mode) || ReadOnly(host, info))
        return ERROR_ACCESS_DENIED;
    return replacing ? ReplaceAllowed(info) : DeleteAllowed(info);
}

// Whether a handle is open on the file at info.
static bool OpenElsewhere(const struct stat &info)
{
    for (auto &other : state.files)
        if (SameFile(other, info) && other->handleOpen)
            return true;
    return false;
}

// The host path of a name and what lstat says of it (a link itself); the
// error of a name that leads nowhere, or 0.
static DWORD Examine(LPCWSTR fileName, std::string *host, struct stat *info)
{
    DWORD error = 0;
    *host = fileName ? HostPath(Utf8(fileName), &error) : "";
    if (host->empty())
        return error;
    if (lstat(host->c_str(), info) == 0)
        return 0;
    struct stat folder;
    std::string parent = host->substr(0, host->rfind('/'));
    return stat(parent.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                         : ERROR_PATH_NOT_FOUND;
}

// The scenario's scanner, if any, opens a file the run has just written
// and closed.
static void Scan(const std::string &path)
{
    std::shared_ptr<FileObject> file;
    if (!state.scenario.scanner.on ||
        Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, true, &file) != 0)
        return;
    Handle handle;
    handle.file = file;
    state.scanned.push_back(NewHandle(handle));
}

// Another process closes its handle of a file.
static void LetGo(uintptr_t value)
{
    auto found = state.handles.find(value);
    if (found == state.handles.end())
        return;
    std::shared_ptr<FileObject> file = found->second.file;
    state.handles.erase(found);
    CloseFileHandle(file);
}

void ScannerLetsGo()
{
    for (uintptr_t value : state.scanned)
        LetGo(value);
    state.scanned.clear();
}

} // namespace fake

using namespace fake;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                   HANDLE templateFile)
{
    Call &call = Record("CreateFileW",
                        {(uintptr_t)fileName, desiredAccess, shareMode, (uintptr_t)security,
                         disposition, flags, (uintptr_t)templateFile},
                        {Utf8(fileName)});
    if (const Fault *fault = FaultFor(call))
        return Finish(call, INVALID_HANDLE_VALUE, FaultError(*fault));
    // The installer opens its patch file and names, and creates new files;
    // nothing else.
    if (!fileName || (disposition != OPEN_EXISTING && disposition != CREATE_NEW))
        return Finish(call, INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
    std::shared_ptr<FileObject> file;
    DWORD error = Open(Utf8(fileName), desiredAccess, shareMode, disposition, flags, false, &file);
    if (!file)
        return Finish(call, INVALID_HANDLE_VALUE, error);
    Handle handle;
    handle.file = file;
    return Finish(call, (HANDLE)NewHandle(handle), 0);
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh)
{
    Call &call = Record("GetFileSize", {(uintptr_t)file, (uintptr_t)sizeHigh});
    if (const Fault *fault = FaultFor(call))
        return Finish(call, INVALID_FILE_SIZE, FaultError(*fault));
    Handle *handle = FindHandle(file);
    struct stat info;
    if (!handle || !handle->file || fstat(handle->file->fd, &info) != 0)
        return Finish(call, INVALID_FILE_SIZE, ERROR_INVALID_HANDLE);
    // The installer asks for the low 32 bits alone.
    if (sizeHigh)
        return Finish(call, INVALID_FILE_SIZE, ERROR_INVALID_PARAMETER);
    return Finish(call, (DWORD)info.st_size, 0);
}

// A file's mode with the read-only attribute as given: read-only is the
// write bits.
static mode_t ModeWith(mode_t mode, DWORD attributes)
{
    mode &= 07777;
    return (attributes & FILE_ATTRIBUTE_READONLY) ? mode & ~0222 : mode | S_IWUSR;
}

// The attributes given, beside read-only, as the file's own.
static void KeepOtherAttributes(const struct stat &file, DWORD attributes)
{
    state.fileAttributes[{file.st_dev, file.st_ino}] =
        attributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY);
}

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info,
                                DWORD bufferSize)
{
    Call &call = Record("SetFileInformationByHandle",
                        {(uintptr_t)file, (uint64_t)infoClass, (uintptr_t)info, bufferSize});
    const FILE_BASIC_INFO *basic = (const FILE_BASIC_INFO *)info;
    bool basicSized = infoClass == FileBasicInfo && info && bufferSize == sizeof(FILE_BASIC_INFO);
    // The attributes, read as the system reads them.
    call.pointed = {basicSized ? basic->FileAttributes : 0};
    if (const Fault *fault = FaultFor(call))
        return Finish(call, FALSE, FaultError(*fault));
    Handle *handle = FindHandle(file);
    if (!handle || !handle->file)
        return Finish(call, FALSE, ERROR_INVALID_HANDLE);
    if (!basicSized)
        return Finish(call, FALSE, ERROR_INVALID_PARAMETER);
    if (!(handle->file->access & (FILE_WRITE_ATTRIBUTES | GENERIC_WRITE)))
        return Finish(call, FALSE, ERROR_ACCESS_DENIED);
    // Attributes of 0 leave them as they are; the times are not kept.
    DWORD attributes = basic->FileAttributes;
    if (attributes == 0)
        return Finish(call, TRUE, 0);
    // A handle on a link itself sets the link's; any other the file's, of
    // which read-only is the write bits.
    if (!handle->file->linkHost.empty()) {
        state.linkAttributes[handle->file->linkHost] = attributes & ~FILE_ATTRIBUTE_NORMAL;
        return Finish(call, TRUE, 0);
    }
    struct stat now;
    fstat(handle->file->fd, &now);
    fchmod(handle->file->fd, ModeWith(now.st_mode, attributes));
    KeepOtherAttributes(now, attributes);
    return Finish(call, TRUE, 0);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped)
{
    Call &call = Record("WriteFile", {(uintptr_t)file, (uintptr_t)buffer, bytesToWrite,
                                      (uintptr_t)bytesWritten, (uintptr_t)overlapped});
    if (bytesWritten)
        *bytesWritten = 0;
    const Fault *fault = FaultFor(call);
    if (fault && fault->shortBy == 0 && !fault->counted)
        return Finish(call, FALSE, FaultError(*fault));
    Handle *handle = FindHandle(file);
    if (!handle || !handle->file)
        return Finish(call, FALSE, ERROR_INVALID_HANDLE);
    // The installer writes synchronously and counts what was written.
    if (!bytesWritten || overlapped)
        return Finish(call, FALSE, ERROR_INVALID_PARAMETER);
    if (!(handle->file->access & GENERIC_WRITE))
        return Finish(call, FALSE, ERROR_ACCESS_DENIED);
    DWORD count = bytesToWrite;
    if (fault)
        count = fault->shortBy < count ? count - fault->shortBy : 0;
    // Copying first lets the address sanitizer check the whole range the
    // caller handed over, not only what reaches the disk.
    std::string bytes((const char *)buffer, bytesToWrite);
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(handle->file->fd, bytes.data() + done, count - done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    *bytesWritten = (DWORD)done;
    call.outCount = done;
    if (done < count)
        return Finish(call, FALSE, ERROR_DISK_FULL);
    if (fault && fault->counted)
        return Finish(call, FALSE, FaultError(*fault));
    return Finish(call, TRUE, 0);
}

// Closes a file's or a mapping's handle; a key's is RegCloseKey's.
BOOL CloseHandle(HANDLE object)
{
    Call &call = Record("CloseHandle", {(uintptr_t)object});
    const Fault *fault = FaultFor(call);
    Handle *handle = FindHandle(object);
    if (!handle || handle->key)
        return Finish(call, FALSE, ERROR_INVALID_HANDLE);
    Handle closed = *handle;
    state.handles.erase((uintptr_t)object);
    if (closed.file)
        CloseFileHandle(closed.file);
    else
        DropMappingIfUnused(closed.mapping);
    if (closed.file && closed.file->fd < 0 && (closed.file->access & GENERIC_WRITE))
        Scan(closed.file->path);
    // An injected failure (a flush that fails) still closes the handle.
    if (fault)
        return Finish(call, FALSE, FaultError(*fault));
    return Finish(call, TRUE, 0);
}

DWORD GetFileAttributesW(LPCWSTR fileName)
{
    Call &call = Record("GetFileAttributesW", {(uintptr_t)fileName}, {Utf8(fileName)});
    if (const Fault *fault = FaultFor(call))
        return Finish(call, INVALID_FILE_ATTRIBUTES, FaultError(*fault));
    std::string host;
    struct stat info;
    if (DWORD error = Examine(fileName, &host, &info))
        return Finish(call, INVALID_FILE_ATTRIBUTES, error);
    // A symbolic link's own attributes, not those of what it names.
    if (S_ISLNK(info.st_mode))
        return Finish(call, LinkAttributes(host) | FILE_ATTRIBUTE_REPARSE_POINT, 0);
    return Finish(call, FileAttributes(info), 0);
}

// Follows a symbolic link, as Windows does: the file it names takes the
// attributes, of which read-only is the write bits and the others are not
// kept.
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes)
{
    Call &call = Record("SetFileAttributesW", {(uintptr_t)fileName, attributes}, {Utf8(fileName)});
    if (const Fault *fault = FaultFor(call))
        return Finish(call, FALSE, FaultError(*fault));
    std::string host;
    struct stat info;
    if (DWORD error = Examine(fileName, &host, &info))
        return Finish(call, FALSE, error);
    // Through the path, so through a link to the file it names; a name
    // whose deletion is pending opens for nothing.
    if (stat(host.c_str(), &info) != 0)
        return Finish(call, FALSE, ERROR_FILE_NOT_FOUND);
    if (DeletePending(info))
        return Finish(call, FALSE, ERROR_ACCESS_DENIED);
    chmod(host.c_str(), ModeWith(info.st_mode, attributes));
    KeepOtherAttributes(info, attributes);
    return Finish(call, TRUE, 0);
}

BOOL FlushFileBuffers(HANDLE file)
{
    Call &call = Record("FlushFileBuffers", {(uintptr_t)file});
    if (const Fault *fault = FaultFor(call))
        return Finish(call, FALSE, FaultError(*fault));
    Handle *handle = FindHandle(file);
    if (!handle || !handle->file)
        return Finish(call, FALSE, ERROR_INVALID_HANDLE);
    if (!(handle->file->access & GENERIC_WRITE))
        return Finish(call, FALSE, ERROR_ACCESS_DENIED);
    fsync(handle->file->fd);
    disk::Flushed(handle->file->fd, state.calls.size());
    return Finish(call, TRUE, 0);
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags)
{
    Call &call = Record("MoveFileExW", {(uintptr_t)existingFileName, (uintptr_t)newFileName, flags},
                        {Utf8(existingFileName), Utf8(newFileName)});
    if (const Fault *fault = FaultFor(call))
        return Finish(call, FALSE, FaultError(*fault));
    // The installer's renames replace what is there, written through or not.
    if (!existingFileName || !newFileName || !(flags & MOVEFILE_REPLACE_EXISTING) ||
        (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)))
        return Finish(call, FALSE, ERROR_INVALID_PARAMETER);
    DWORD error = 0;
    std::string from = HostPath(Utf8(existingFileName), &error);
    std::string to = from.empty() ? "" : HostPath(Utf8(newFileName), &error);
    if (to.empty())
        return Finish(call, FALSE, error);
    struct stat info;
    if ((error = Examine(existingFileName, &from, &info)))
        return Finish(call, FALSE, error);
    if ((error = DeleteAllowed(info)))
        return Finish(call, FALSE, error);
    bool fromLink = S_ISLNK(info.st_mode);
    std::string parent = to.substr(0, to.rfind('/'));
    if (stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return Finish(call, FALSE, ERROR_PATH_NOT_FOUND);
    // The name is replaced, not what a link there leads to.
    bool replaces = lstat(to.c_str(), &info) == 0;
    if (replaces && (error = RemoveAllowed(to, info, true)))
        return Finish(call, FALSE, error);
    if (rename(from.c_str(), to.c_str()) != 0)
        return Finish(call, FALSE, ERROR_ACCESS_DENIED);
    if (replaces && !S_ISLNK(info.st_mode) && info.st_nlink == 1)
        state.fileAttributes.erase({info.st_dev, info.st_ino});
    // A link's attributes go with it; a link replaced takes its own along.
    if (fromLink)
        state.linkAttributes[to] = LinkAttributes(from);
    else
        state.linkAttributes.erase(to);
    state.linkAttributes.erase(from);
    return Finish(call, TRUE, 0);
}

BOOL DeleteFileW(LPCWSTR fileName)
{
    Call &call = Record("DeleteFileW", {(uintptr_t)fileName}, {Utf8(fileName)});
    if (const Fault *fault = FaultFor(call))
        return Finish(call, FALSE, FaultError(*fault));
    std::string host;
    struct stat info;
    DWORD error = Examine(fileName, &host, &info);
    if (error || (error = RemoveAllowed(host, info, false)))
        return Finish(call, FALSE, error);
    state.linkAttributes.erase(host);
    // Held open by another program that shares deleting: the name stands
    // until the last handle closes.
    if (!S_ISLNK(info.st_mode) && OpenElsewhere(info)) {
        state.pendingDeletes.push_back({host, info.st_dev, info.st_ino});
        return Finish(call, TRUE, 0);
    }
    unlink(host.c_str());
    if (!S_ISLNK(info.st_mode) && info.st_nlink == 1)
        state.fileAttributes.erase({info.st_dev, info.st_ino});
    return Finish(call, TRUE, 0);
}

// Recorded, and over at once: a pause costs the tests no time. A scanner
// or another holder may let go during one.
void Sleep(DWORD milliseconds)
{
    Record("Sleep", {milliseconds});
    if (++state.sleeps == state.scenario.scanner.letGoAtSleep)
        ScannerLetsGo();
    for (auto &held : state.heldUntil)
        if (held.second == state.sleeps)
            LetGo(held.first);
}
