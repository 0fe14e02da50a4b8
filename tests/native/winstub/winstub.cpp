// The stand-in Win32 layer: files, mappings and attributes on real files
// under the scenario's C: folder, and a registry and message box that answer
// from the scenario. Every call is recorded; a fault from the scenario makes
// a call fail before it does anything. Wide strings are UTF-16, as on
// Windows, and become UTF-8 on the host.
//
// Where Windows leaves an output undefined when a call fails, the stand-in
// fills it with bytes that are not NUL ('x'), so that no caller passes a
// test because it happened to find zeroed memory.
#include "stub.h"

#include "disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WINSTUB_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define WINSTUB_ASAN 1
#endif
#ifdef WINSTUB_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(address, size) __asan_poison_memory_region((address), (size))
#define UNPOISON(address, size) __asan_unpoison_memory_region((address), (size))
#else
#define POISON(address, size) ((void)(address), (void)(size))
#define UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace stub {
namespace {

// An open file as the system sees it: one per CreateFileW, alive while its
// handle or a mapping made from it is open. Its access and sharing stay in
// force that long, as they do on Windows.
struct FileObject {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    DWORD access = 0;
    DWORD share = 0;
    int references = 0;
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
};

State state;

const size_t PAGE = 4096;

uintptr_t NewHandle(const Handle &handle)
{
    uintptr_t value = state.nextHandle;
    state.nextHandle += 4;
    state.handles[value] = handle;
    return value;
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

// Mappings are counted by the handles and views that share them.
int MappingUsers(const std::shared_ptr<MappingObject> &mapping)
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

DWORD UsualFailure(const std::string &function)
{
    if (function == "WriteFile" || function == "FlushFileBuffers" || function == "CloseHandle")
        return ERROR_DISK_FULL;
    if (function == "CreateFileMappingA" || function == "MapViewOfFile" ||
        function == "MessageBoxA" || function == "MessageBoxW")
        return ERROR_NOT_ENOUGH_MEMORY;
    return ERROR_ACCESS_DENIED;
}

Call &Record(const char *function, std::vector<uint64_t> args,
             std::vector<std::string> strings = {})
{
    Call call;
    call.function = function;
    call.args = args;
    call.strings = strings;
    call.strings.resize(args.size());
    state.calls.push_back(call);
    return state.calls.back();
}

// The fault the scenario sets for this call, or null.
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

DWORD FaultError(const Fault &fault)
{
    return fault.error ? fault.error : UsualFailure(fault.function);
}

std::string Text(LPCSTR text)
{
    return text ? std::string(text) : std::string();
}

// Fills an output that a failing call leaves undefined.
void Scribble(void *buffer, size_t size)
{
    if (buffer)
        memset(buffer, 'x', size);
}

// A UTF-16 string as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8(LPCWSTR text, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; i++) {
        uint32_t c = (uint16_t)text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && (uint16_t)text[i + 1] >= 0xDC00 &&
            (uint16_t)text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + ((uint16_t)text[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | c >> 6);
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | c >> 12);
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | c >> 18);
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

size_t WideLength(LPCWSTR text)
{
    size_t length = 0;
    while (text[length])
        length++;
    return length;
}

std::string Utf8(LPCWSTR text)
{
    return text ? Utf8(text, WideLength(text)) : std::string();
}

// The code points of a UTF-8 string.
std::vector<uint32_t> CodePoints(const std::string &utf8)
{
    std::vector<uint32_t> points;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char lead = (unsigned char)utf8[i];
        size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        uint32_t point = n == 1 ? lead : lead & (0xFF >> (n + 1));
        for (size_t k = 1; k < n && i + k < utf8.size(); k++)
            point = point << 6 | ((unsigned char)utf8[i + k] & 0x3F);
        i += n;
        points.push_back(point);
    }
    return points;
}

template <typename T> T Finish(Call &call, T result, DWORD error)
{
    state.lastError = error;
    call.result = (uint64_t)(uintptr_t)result;
    disk::Returned(call, state.calls.size());
    return result;
}

// Finds name in folder as Windows would: ignoring the case of ASCII letters.
std::string MatchName(const std::string &folder, const std::string &name)
{
    struct stat info;
    if (lstat((folder + "/" + name).c_str(), &info) == 0)
        return name;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return name;
    std::string found = name;
    while (struct dirent *entry = readdir(dir)) {
        if (strcasecmp(entry->d_name, name.c_str()) == 0) {
            found = entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

std::vector<std::string> SplitComponents(const std::string &path)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : path + "\\") {
        if (c == '\\') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return parts;
}

bool IsStubFile(const std::shared_ptr<FileObject> &file, const struct stat &info)
{
    return file->device == info.st_dev && file->inode == info.st_ino;
}

std::shared_ptr<FileObject> NewFile(int fd, const std::string &path, DWORD access, DWORD share,
                                    bool external)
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
    file->external = external;
    file->path = path;
    state.files.push_back(file);
    return file;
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
    // A name that exists, even as a dangling link, is never created anew.
    if (disposition == CREATE_NEW && lstat(host.c_str(), &info) == 0)
        return ERROR_FILE_EXISTS;
    bool exists = stat(host.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode))
        return ERROR_ACCESS_DENIED;
    if (!exists && disposition == OPEN_EXISTING)
        return ERROR_FILE_NOT_FOUND;
    bool truncates = disposition == CREATE_ALWAYS || disposition == CREATE_NEW;
    if (exists && !(info.st_mode & S_IWUSR) && ((access & GENERIC_WRITE) || truncates))
        return ERROR_ACCESS_DENIED;
    if (exists) {
        for (auto &other : state.files) {
            if (!IsStubFile(other, info))
                continue;
            if (((access & GENERIC_READ) && !(other->share & FILE_SHARE_READ)) ||
                ((access & GENERIC_WRITE) && !(other->share & FILE_SHARE_WRITE)) ||
                ((other->access & GENERIC_READ) && !(share & FILE_SHARE_READ)) ||
                ((other->access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)))
                return ERROR_SHARING_VIOLATION;
        }
        // A file with a mapping cannot be cut short under it.
        if (truncates) {
            for (auto &entry : state.handles)
                if (entry.second.mapping && IsStubFile(entry.second.mapping->file, info))
                    return ERROR_USER_MAPPED_FILE;
            for (auto &entry : state.views)
                if (IsStubFile(entry.second.mapping->file, info))
                    return ERROR_USER_MAPPED_FILE;
        }
    }
    int mode = (access & GENERIC_WRITE) ? O_RDWR : O_RDONLY;
    if (truncates)
        mode |= O_CREAT | O_TRUNC | (disposition == CREATE_NEW ? O_EXCL : 0);
    int fd = open(host.c_str(), mode | O_CLOEXEC, 0644);
    if (fd < 0)
        return ERROR_ACCESS_DENIED;
    *opened = NewFile(fd, path, access, share, external);
    return exists && truncates ? ERROR_ALREADY_EXISTS : 0;
}

// Whether a file may be renamed or deleted: no open handle on it that
// does not share deleting, and no mapping of it.
DWORD DeleteAllowed(const struct stat &info)
{
    for (auto &other : state.files)
        if (IsStubFile(other, info) && !(other->share & FILE_SHARE_DELETE))
            return ERROR_SHARING_VIOLATION;
    for (auto &entry : state.views)
        if (IsStubFile(entry.second.mapping->file, info))
            return ERROR_ACCESS_DENIED;
    return 0;
}

// A symbolic link's own attributes, at its host path.
DWORD LinkAttributes(const std::string &host)
{
    auto found = state.linkAttributes.find(host);
    return found == state.linkAttributes.end() ? FILE_ATTRIBUTE_ARCHIVE : found->second;
}

// Whether the name at host, which lstat described as info, is read-only:
// a symbolic link by its own attributes, a file by its write bits.
bool ReadOnly(const std::string &host, const struct stat &info)
{
    if (S_ISLNK(info.st_mode))
        return LinkAttributes(host) & FILE_ATTRIBUTE_READONLY;
    return !(info.st_mode & S_IWUSR);
}

// Why the name at host, which lstat described as info, cannot be deleted
// or replaced: a folder or read-only, as Windows refuses either, or a file
// DeleteAllowed refuses; 0 if it can.
DWORD RemoveAllowed(const std::string &host, const struct stat &info)
{
    if (S_ISDIR(info.st_mode) || ReadOnly(host, info))
        return ERROR_ACCESS_DENIED;
    return DeleteAllowed(info);
}

// The host path of fileName and what stat (lstat with link: a link
// itself) says of it; the error of a name that leads nowhere, or 0.
DWORD Examine(LPCWSTR fileName, bool link, std::string *host, struct stat *info)
{
    DWORD error = 0;
    *host = fileName ? HostPath(Utf8(fileName), &error) : "";
    if (host->empty() || (link ? lstat(host->c_str(), info) : stat(host->c_str(), info)) != 0)
        return error ? error : ERROR_FILE_NOT_FOUND;
    return 0;
}

Handle *FindHandle(HANDLE value)
{
    auto found = state.handles.find((uintptr_t)value);
    return found == state.handles.end() ? nullptr : &found->second;
}

// The scenario's scanner, if any, opens a file the run has just written
// and closed.
void Scan(const std::string &path)
{
    std::shared_ptr<FileObject> file;
    if (!state.scenario.scanner.on ||
        Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, true, &file) != 0)
        return;
    Handle handle;
    handle.file = file;
    state.scanned.push_back(NewHandle(handle));
}

void ScannerLetsGo()
{
    for (uintptr_t value : state.scanned) {
        auto found = state.handles.find(value);
        if (found == state.handles.end())
            continue;
        std::shared_ptr<FileObject> file = found->second.file;
        state.handles.erase(found);
        Release(file);
    }
    state.scanned.clear();
}

} // namespace

void Begin(const Scenario &scenario)
{
    EndProcess();
    state.scenario = scenario;
    state.calls.clear();
    state.callCounts.clear();
    state.nextHandle = 0x100;
    state.sleeps = 0;
    state.linkAttributes.clear();
    for (auto &link : scenario.linkAttributes) {
        DWORD error = 0;
        state.linkAttributes[HostPath(link.first, &error)] = link.second;
    }
    for (const Hold &hold : scenario.holds) {
        std::shared_ptr<FileObject> file;
        DWORD error = Open(hold.path, hold.access, hold.share, OPEN_EXISTING, 0, true, &file);
        if (!file) {
            fprintf(stderr, "winstub: cannot hold %s: error %u\n", hold.path.c_str(), error);
            abort();
        }
        Handle handle;
        handle.file = file;
        NewHandle(handle);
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
    for (auto &entry : state.views) {
        View &view = entry.second;
        UNPOISON(view.reserved, view.reservedSize);
        munmap(view.reserved, view.reservedSize);
    }
    state.views.clear();
    state.handles.clear();
    state.scanned.clear();
    for (auto &file : state.files) {
        close(file->fd);
        file->fd = -1;
    }
    state.files.clear();
}

DWORD LinkAttributesOf(const std::string &path)
{
    DWORD error = 0;
    return LinkAttributes(HostPath(path, &error));
}

std::u16string Utf16(const std::string &utf8)
{
    std::u16string out;
    for (uint32_t point : CodePoints(utf8)) {
        if (point >= 0x10000) {
            out += (char16_t)(0xD800 + ((point - 0x10000) >> 10));
            out += (char16_t)(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            out += (char16_t)point;
        }
    }
    return out;
}

std::string Utf16Bytes(const std::string &utf8)
{
    std::string bytes;
    for (char16_t c : Utf16(utf8)) {
        bytes += (char)(c & 0xFF);
        bytes += (char)(c >> 8);
    }
    return bytes;
}

std::string HostPath(const std::string &path, DWORD *error)
{
    std::string windows = path;
    for (char &c : windows)
        if (c == '/')
            c = '\\';
    if (Utf16(windows).size() >= MAX_PATH) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return "";
    }
    // A device path of a drive names what the drive's own path names.
    if ((windows.compare(0, 4, "\\\\?\\") == 0 || windows.compare(0, 4, "\\\\.\\") == 0) &&
        windows.size() >= 6 && isalpha((unsigned char)windows[4]) && windows[5] == ':')
        windows.erase(0, 4);
    if (windows.compare(0, 2, "\\\\") == 0) {
        *error = ERROR_BAD_NETPATH;
        return "";
    }
    // Make it absolute: a drive-rooted path, a path rooted on the current
    // drive, or one relative to the current directory.
    const std::string &current = state.scenario.currentDirectory;
    std::string full;
    if (windows.size() >= 2 && windows[1] == ':') {
        if (windows.size() >= 3 && windows[2] == '\\')
            full = windows;
        else if (toupper(windows[0]) == toupper(current[0]))
            full = current + "\\" + windows.substr(2);
        else
            full = windows.substr(0, 2) + "\\" + windows.substr(2);
    } else if (!windows.empty() && windows[0] == '\\') {
        full = current.substr(0, 2) + windows;
    } else {
        full = current + "\\" + windows;
    }
    char letter = (char)toupper((unsigned char)full[0]);
    if (letter < 'A' || letter > 'Z' || state.scenario.driveC.empty()) {
        *error = ERROR_PATH_NOT_FOUND;
        return "";
    }
    std::vector<std::string> parts;
    for (std::string part : SplitComponents(full.substr(3))) {
        for (unsigned char c : part) {
            if (c < 32 || std::string("<>:\"|?*").find(c) != std::string::npos) {
                *error = ERROR_INVALID_NAME;
                return "";
            }
        }
        if (part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    // Windows drops trailing dots and blanks from the last name.
    while (!parts.empty()) {
        std::string &last = parts.back();
        while (!last.empty() && (last.back() == '.' || last.back() == ' '))
            last.pop_back();
        if (!last.empty())
            break;
        parts.pop_back();
    }
    std::string host = state.scenario.driveC;
    if (letter != 'C')
        host += std::string("/") + letter + ":";
    for (const std::string &part : parts)
        host += "/" + MatchName(host, part);
    return host;
}

} // namespace stub

using namespace stub;

DWORD GetLastError(void)
{
    return state.lastError;
}

void SetLastError(DWORD error)
{
    state.lastError = error;
}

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
    if (reserved || (data && !dataSize))
        return failed(ERROR_INVALID_PARAMETER);
    if (!value)
        return failed(ERROR_FILE_NOT_FOUND);
    if (type)
        *type = value->type;
    DWORD length = (DWORD)value->data.size();
    if (data && length > *dataSize) {
        // What lands in the buffer is undefined; the leading bytes, with no
        // NUL, are the worst case for a caller that ignores the error.
        memcpy(data, value->data.data(), *dataSize);
        *dataSize = length;
        return Finish(call, ERROR_MORE_DATA, 0);
    }
    if (data) {
        // Windows leaves the rest of the buffer as it was; here it holds no
        // NUL, the worst it could hold, so a caller that counts on one finds
        // none.
        memset(data + length, 'x', *dataSize - length);
        memcpy(data, value->data.data(), length);
    }
    if (dataSize)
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
    // The installer opens its patch file and creates new files; nothing else.
    if (!fileName || (disposition != OPEN_EXISTING && disposition != CREATE_ALWAYS &&
                      disposition != CREATE_NEW))
        return Finish(call, INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
    std::shared_ptr<FileObject> file;
    DWORD error = Open(Utf8(fileName), desiredAccess, shareMode, disposition, flags, false, &file);
    if (!file)
        return Finish(call, INVALID_HANDLE_VALUE, error);
    Handle handle;
    handle.file = file;
    return Finish(call, (HANDLE)NewHandle(handle), error);
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh)
{
    Call &call = Record("GetFileSize", {(uintptr_t)file, (uintptr_t)sizeHigh});
    if (const Fault *fault = FaultFor(call)) {
        Scribble(sizeHigh, sizeof(*sizeHigh));
        return Finish(call, INVALID_FILE_SIZE, FaultError(*fault));
    }
    Handle *handle = FindHandle(file);
    struct stat info;
    if (!handle || !handle->file || fstat(handle->file->fd, &info) != 0) {
        Scribble(sizeHigh, sizeof(*sizeHigh));
        return Finish(call, INVALID_FILE_SIZE, ERROR_INVALID_HANDLE);
    }
    uint64_t size = (uint64_t)info.st_size;
    if (sizeHigh)
        *sizeHigh = (DWORD)(size >> 32);
    return Finish(call, (DWORD)size, 0);
}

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
    uint64_t offset = ((uint64_t)offsetHigh << 32) | offsetLow;
    uint64_t size = handle->mapping->size;
    if (offset % 65536 != 0)
        return Finish(call, (LPVOID)NULL, ERROR_MAPPED_ALIGNMENT);
    if (offset >= size || (bytes != 0 && bytes > size - offset))
        return Finish(call, (LPVOID)NULL, ERROR_ACCESS_DENIED);
    size_t length = bytes ? bytes : (size_t)(size - offset);
    // The view lies between two inaccessible pages, and the rest of its last
    // page is poisoned, so a read outside the view is caught.
    size_t pages = (length + PAGE - 1) / PAGE * PAGE;
    size_t reservedSize = pages + 2 * PAGE;
    char *reserved =
        (char *)mmap(NULL, reservedSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED)
        return Finish(call, (LPVOID)NULL, ERROR_NOT_ENOUGH_MEMORY);
    char *base = reserved + PAGE;
    if (mmap(base, length, PROT_READ, MAP_SHARED | MAP_FIXED, handle->mapping->file->fd,
             (off_t)offset) == MAP_FAILED) {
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
    UNPOISON(view.reserved, view.reservedSize);
    munmap(view.reserved, view.reservedSize);
    DropMappingIfUnused(view.mapping);
    if (fault)
        return Finish(call, FALSE, FaultError(*fault));
    return Finish(call, TRUE, 0);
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
    // which read-only is the write bits and the others are not kept.
    if (!handle->file->linkHost.empty()) {
        state.linkAttributes[handle->file->linkHost] = attributes & ~FILE_ATTRIBUTE_NORMAL;
        return Finish(call, TRUE, 0);
    }
    struct stat info_;
    fstat(handle->file->fd, &info_);
    mode_t mode = info_.st_mode & 07777;
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? mode & ~0222 : mode | S_IWUSR;
    fchmod(handle->file->fd, mode);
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
    if (!bytesWritten && !overlapped)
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
    if (bytesWritten)
        *bytesWritten = (DWORD)done;
    call.outCount = done;
    if (done < count)
        return Finish(call, FALSE, ERROR_DISK_FULL);
    if (fault && fault->counted)
        return Finish(call, FALSE, FaultError(*fault));
    return Finish(call, TRUE, 0);
}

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
        Release(closed.file);
    else
        DropMappingIfUnused(closed.mapping);
    if (closed.file && closed.file->fd < 0 && (closed.file->access & GENERIC_WRITE))
        Scan(closed.file->path);
    // An injected failure (a flush that fails) still closes the handle.
    if (fault)
        return Finish(call, FALSE, FaultError(*fault));
    return Finish(call, TRUE, 0);
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    Call &call = Record("MessageBoxA", {(uintptr_t)owner, (uintptr_t)text, (uintptr_t)caption, type},
                        {"", Text(text), Text(caption)});
    if (const Fault *fault = FaultFor(call))
        return Finish(call, 0, FaultError(*fault));
    // The player reads the notice; a scanner is done by then.
    if (state.scenario.scanner.letGoAtSleep == 0)
        ScannerLetsGo();
    int answer = state.scenario.messageBoxResult;
    return Finish(call, answer, answer ? 0 : ERROR_NOT_ENOUGH_MEMORY);
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    Call &call = Record("MessageBoxW",
                        {(uintptr_t)owner, (uintptr_t)text, (uintptr_t)caption, type},
                        {"", Utf8(text), Utf8(caption)});
    if (const Fault *fault = FaultFor(call))
        return Finish(call, 0, FaultError(*fault));
    // The player reads the notice; a scanner is done by then.
    if (state.scenario.scanner.letGoAtSleep == 0)
        ScannerLetsGo();
    int answer = state.scenario.messageBoxResult;
    return Finish(call, answer, answer ? 0 : ERROR_NOT_ENOUGH_MEMORY);
}

// The code point of each byte that Windows-1251 defines.
static const std::map<unsigned char, uint32_t> &CodePage1251()
{
    static std::map<unsigned char, uint32_t> points;
    if (points.empty()) {
        iconv_t convert = iconv_open("UTF-32LE", "CP1251");
        for (int b = 1; b < 256; b++) {
            char in = (char)b;
            uint32_t point = 0;
            char *from = &in, *to = (char *)&point;
            size_t inLeft = 1, outLeft = sizeof(point);
            if (iconv(convert, &from, &inLeft, &to, &outLeft) != (size_t)-1)
                points[(unsigned char)b] = point;
        }
        iconv_close(convert);
    }
    return points;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR bytes, int bytesLength, LPWSTR wide,
                        int wideSize)
{
    Call &call = Record("MultiByteToWideChar",
                        {codePage, flags, (uintptr_t)bytes, (uint64_t)(int64_t)bytesLength,
                         (uintptr_t)wide, (uint64_t)(int64_t)wideSize},
                        {"", "", Text(bytes)});
    auto failed = [&](DWORD error) {
        Scribble(wide, wideSize > 0 ? (size_t)wideSize * sizeof(WCHAR) : 0);
        return Finish(call, 0, error);
    };
    if (const Fault *fault = FaultFor(call))
        return failed(FaultError(*fault));
    // The only conversion the installer asks for: a whole NUL-terminated
    // Windows-1251 string into a buffer; every letter of it is one UTF-16
    // unit.
    if (codePage != 1251 || (flags & ~MB_ERR_INVALID_CHARS) || !bytes || bytesLength != -1 ||
        !wide || wideSize <= 0)
        return failed(ERROR_INVALID_PARAMETER);
    std::u16string out;
    for (const char *at = bytes;; at++) {
        auto found = CodePage1251().find((unsigned char)*at);
        if (*at && found == CodePage1251().end() && (flags & MB_ERR_INVALID_CHARS))
            return failed(ERROR_NO_UNICODE_TRANSLATION);
        out += !*at ? u'\0' : found == CodePage1251().end() ? u'\xFFFD' : (char16_t)found->second;
        if (!*at)
            break;
    }
    if (out.size() > (size_t)wideSize)
        return failed(ERROR_INSUFFICIENT_BUFFER);
    memcpy(wide, out.data(), out.size() * sizeof(WCHAR));
    return Finish(call, (int)out.size(), 0);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size)
{
    Call &call = Record("GetModuleFileNameW", {(uintptr_t)module, (uintptr_t)fileName, size});
    if (const Fault *fault = FaultFor(call)) {
        Scribble(fileName, size * sizeof(WCHAR));
        return Finish(call, (DWORD)0, FaultError(*fault));
    }
    if (module) {
        Scribble(fileName, size * sizeof(WCHAR));
        return Finish(call, (DWORD)0, ERROR_MOD_NOT_FOUND);
    }
    std::u16string path = Utf16(state.scenario.modulePath);
    if (size == 0)
        return Finish(call, (DWORD)0, ERROR_INSUFFICIENT_BUFFER);
    // A name that does not fit is cut to size - 1 characters and a NUL, and
    // the full size is returned.
    DWORD length = path.size() < size ? (DWORD)path.size() : size - 1;
    memcpy(fileName, path.data(), length * sizeof(WCHAR));
    fileName[length] = 0;
    if (path.size() >= size)
        return Finish(call, size, ERROR_INSUFFICIENT_BUFFER);
    return Finish(call, length, 0);
}

DWORD GetConsoleProcessList(LPDWORD processIds, DWORD count)
{
    Call &call = Record("GetConsoleProcessList", {(uintptr_t)processIds, count});
    if (const Fault *fault = FaultFor(call))
        return Finish(call, (DWORD)0, FaultError(*fault));
    DWORD attached = state.scenario.consoleProcesses;
    if (!processIds || count == 0)
        return Finish(call, (DWORD)0, ERROR_INVALID_PARAMETER);
    if (attached == 0)
        return Finish(call, (DWORD)0, ERROR_INVALID_HANDLE);
    // This process first; the list is filled only if it all fits.
    for (DWORD i = 0; i < attached && attached <= count; i++)
        processIds[i] = 1000 + i;
    return Finish(call, attached, 0);
}

BOOL FreeConsole(void)
{
    Call &call = Record("FreeConsole", {});
    if (const Fault *fault = FaultFor(call))
        return Finish(call, FALSE, FaultError(*fault));
    if (state.scenario.consoleProcesses == 0)
        return Finish(call, FALSE, ERROR_INVALID_PARAMETER);
    state.scenario.consoleProcesses = 0;
    return Finish(call, TRUE, 0);
}

// The functions the installer looks up in kernel32 rather than imports.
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
    return NULL;
}

BOOL SetDllDirectoryA(LPCSTR pathName)
{
    Call &call = Record("SetDllDirectoryA", {(uintptr_t)pathName}, {Text(pathName)});
    if (const Fault *fault = FaultFor(call))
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
    if (DWORD error = Examine(fileName, true, &host, &info))
        return Finish(call, INVALID_FILE_ATTRIBUTES, error);
    // A symbolic link's own attributes, not those of what it names.
    if (S_ISLNK(info.st_mode))
        return Finish(call, LinkAttributes(host) | FILE_ATTRIBUTE_REPARSE_POINT, 0);
    DWORD attributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (!(info.st_mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    return Finish(call, attributes, 0);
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
    if (!existingFileName || !newFileName ||
        (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)))
        return Finish(call, FALSE, ERROR_INVALID_PARAMETER);
    DWORD error = 0;
    std::string from = HostPath(Utf8(existingFileName), &error);
    std::string to = from.empty() ? "" : HostPath(Utf8(newFileName), &error);
    if (to.empty())
        return Finish(call, FALSE, error);
    struct stat info;
    if (lstat(from.c_str(), &info) != 0)
        return Finish(call, FALSE, ERROR_FILE_NOT_FOUND);
    if ((error = DeleteAllowed(info)))
        return Finish(call, FALSE, error);
    bool fromLink = S_ISLNK(info.st_mode);
    std::string parent = to.substr(0, to.rfind('/'));
    if (stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return Finish(call, FALSE, ERROR_PATH_NOT_FOUND);
    // The name is replaced, not what a link there leads to.
    if (lstat(to.c_str(), &info) == 0) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING))
            return Finish(call, FALSE, ERROR_ALREADY_EXISTS);
        if ((error = RemoveAllowed(to, info)))
            return Finish(call, FALSE, error);
    }
    if (rename(from.c_str(), to.c_str()) != 0)
        return Finish(call, FALSE, ERROR_ACCESS_DENIED);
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
    DWORD error = Examine(fileName, true, &host, &info);
    if (error || (error = RemoveAllowed(host, info)))
        return Finish(call, FALSE, error);
    unlink(host.c_str());
    state.linkAttributes.erase(host);
    return Finish(call, TRUE, 0);
}

DWORD GetCurrentProcessId(void)
{
    return state.scenario.processId;
}

// Recorded, and over at once: a pause costs the tests no time.
void Sleep(DWORD milliseconds)
{
    Record("Sleep", {milliseconds});
    if (++state.sleeps == state.scenario.scanner.letGoAtSleep)
        ScannerLetsGo();
}
