// The disk with a write-back cache (disk.h). After every call the drive's
// names are read again; whatever the call changed among them becomes one
// journal entry. File numbers of its own, not inodes, tell files apart, so
// an inode the host hands out again after a deletion is a new file here.
#include "disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakewin.h"

namespace disk {
namespace {

// A name as the directories hold it: the file it names (one number per
// file, shared by hard links), its st_mode, and a link's target.
struct Name {
    int file = 0;
    mode_t mode = 0;
    std::string link;
    bool operator==(const Name &other) const
    {
        return file == other.file && mode == other.mode && link == other.link;
    }
};
using Names = std::map<std::string, Name>;

// What one call changed among the names: those it set (made, or pointed
// at another file, or whose mode it changed) and those it removed.
struct JournalEntry {
    size_t call = 0;
    bool writeThrough = false;
    Names set;
    std::vector<std::string> removed;
};

struct Flush {
    size_t call = 0;
    int file = 0;
    std::string bytes;
};

struct Disk {
    bool watching = false;
    std::string root;
    Names startNames;                        // durable at the start
    std::map<int, std::string> startBytes;   // by file number
    Names names;                             // as the host holds them now
    std::map<ino_t, int> files;              // the host's inodes of those names
    int nextFile = 1;
    std::vector<JournalEntry> journal;
    std::vector<Flush> flushes;
};

Disk disk;

// Every name under root/below, with what lstat says of it.
void Walk(const std::string &root, const std::string &below,
          std::map<std::string, struct stat> *found)
{
    DIR *dir = opendir((root + below).c_str());
    if (!dir)
        return;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = below + "/" + name;
        struct stat info;
        if (lstat((root + path).c_str(), &info) != 0)
            continue;
        (*found)[path] = info;
        if (S_ISDIR(info.st_mode))
            Walk(root, path, found);
    }
    closedir(dir);
}

std::string LinkTarget(const std::string &hostPath)
{
    char target[4096];
    ssize_t length = readlink(hostPath.c_str(), target, sizeof(target));
    return length > 0 ? std::string(target, (size_t)length) : std::string();
}

std::string ReadAll(int fd)
{
    std::string bytes;
    char buffer[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buffer, sizeof(buffer), at);
        if (n <= 0)
            return bytes;
        bytes.append(buffer, (size_t)n);
        at += n;
    }
}

std::string ReadFile(const std::string &hostPath)
{
    int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    std::string bytes = ReadAll(fd);
    close(fd);
    return bytes;
}

// The names the host holds now. A file keeps its number while some name
// of it stands from one reading to the next; any other is a new file.
Names ReadNames()
{
    std::map<std::string, struct stat> found;
    Walk(disk.root, "", &found);
    std::map<ino_t, int> files;
    Names names;
    for (auto &entry : found) {
        const struct stat &info = entry.second;
        auto known = disk.files.find(info.st_ino);
        int &file = files[info.st_ino];
        if (file == 0)
            file = known != disk.files.end() ? known->second : disk.nextFile++;
        Name &name = names[entry.first];
        name.file = file;
        name.mode = info.st_mode;
        if (S_ISLNK(info.st_mode))
            name.link = LinkTarget(disk.root + entry.first);
    }
    disk.files = files;
    return names;
}

Image ImageOf(const Names &names, const std::map<int, std::string> &bytes)
{
    Image image;
    for (auto &entry : names) {
        Entry &out = image[entry.first];
        out.mode = entry.second.mode;
        if (S_ISLNK(out.mode)) {
            out.bytes = entry.second.link;
        } else if (S_ISREG(out.mode)) {
            auto found = bytes.find(entry.second.file);
            out.bytes = found == bytes.end() ? std::string() : found->second;
        }
    }
    return image;
}

} // namespace

void Watch(bool on)
{
    disk.watching = on;
}

Image Read(const std::string &root)
{
    std::map<std::string, struct stat> found;
    Walk(root, "", &found);
    Image image;
    for (auto &entry : found) {
        Entry &out = image[entry.first];
        out.mode = entry.second.st_mode;
        if (S_ISLNK(out.mode))
            out.bytes = LinkTarget(root + entry.first);
        else if (S_ISREG(out.mode))
            out.bytes = ReadFile(root + entry.first);
    }
    return image;
}

void Started(const std::string &root)
{
    if (!disk.watching)
        return;
    disk = Disk();
    disk.watching = true;
    disk.root = root;
    disk.names = ReadNames();
    disk.startNames = disk.names;
    for (auto &entry : disk.names)
        if (S_ISREG(entry.second.mode))
            disk.startBytes[entry.second.file] = ReadFile(root + entry.first);
}

void Flushed(int fd, size_t calls)
{
    if (!disk.watching)
        return;
    struct stat info;
    if (fstat(fd, &info) != 0)
        return;
    // A file with no name left has nothing to come back as.
    auto known = disk.files.find(info.st_ino);
    if (known != disk.files.end())
        disk.flushes.push_back({calls, known->second, ReadAll(fd)});
}

void Returned(const fake::Call &call, size_t calls)
{
    if (!disk.watching)
        return;
    Names now = ReadNames();
    JournalEntry entry;
    entry.call = calls;
    entry.writeThrough = call.function == "MoveFileExW" && call.result &&
                         (call.args[2] & MOVEFILE_WRITE_THROUGH);
    for (auto &name : now) {
        auto was = disk.names.find(name.first);
        if (was == disk.names.end() || !(was->second == name.second))
            entry.set[name.first] = name.second;
    }
    for (auto &name : disk.names)
        if (!now.count(name.first))
            entry.removed.push_back(name.first);
    if (!entry.set.empty() || !entry.removed.empty())
        disk.journal.push_back(entry);
    disk.names = now;
}

// The journal's entries made by the end of the calls-th call, and how many
// of them a write-through committed.
static void Journaled(size_t calls, size_t *made, size_t *committed)
{
    *made = 0;
    *committed = 0;
    for (; *made < disk.journal.size() && disk.journal[*made].call <= calls; ++*made)
        if (disk.journal[*made].writeThrough)
            *committed = *made + 1;
}

std::vector<Span> NamesStood(size_t calls)
{
    size_t made, committed;
    Journaled(calls, &made, &committed);
    std::vector<Span> spans;
    for (size_t kept = committed; kept <= made; kept++)
        spans.push_back({kept ? disk.journal[kept - 1].call : 0,
                         kept < made ? disk.journal[kept].call : calls});
    return spans;
}

std::vector<Image> AfterPowerCut(size_t calls)
{
    std::map<int, std::string> bytes = disk.startBytes;
    for (const Flush &flush : disk.flushes)
        if (flush.call <= calls)
            bytes[flush.file] = flush.bytes;
    size_t made, committed;
    Journaled(calls, &made, &committed);
    std::vector<Image> images;
    Names names = disk.startNames;
    for (size_t kept = 0; kept <= made; kept++) {
        if (kept > 0) {
            const JournalEntry &entry = disk.journal[kept - 1];
            for (const std::string &path : entry.removed)
                names.erase(path);
            for (auto &name : entry.set)
                names[name.first] = name.second;
        }
        if (kept >= committed)
            images.push_back(ImageOf(names, bytes));
    }
    return images;
}

} // namespace disk
