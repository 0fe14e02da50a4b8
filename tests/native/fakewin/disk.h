// The fake C: drive as a disk with a write-back cache, for power-cut
// tests: what the disk may hold after a reboot, given where the power was
// cut in a run. The host folder itself is never changed by it; it watches
// the calls and builds the disk's images on demand.
//
// The rules, a model of NTFS and not a documented guarantee:
// - A file's bytes reach the disk only at a FlushFileBuffers on a handle of
//   it; bytes written and not flushed are lost, so the file comes back
//   holding what it held at its last flush (a new file: nothing). Closing a
//   handle flushes nothing.
// - Every other change a call makes to the drive (a file created, renamed,
//   deleted, its attributes set) is one entry of a metadata journal, kept
//   or lost whole, never half. The journal is committed in order: a
//   MoveFileExW with MOVEFILE_WRITE_THROUGH commits itself and every entry
//   before it; entries after the last such call may have been committed by
//   the lazy writer up to any point, or not at all. A power cut thus leaves
//   one image for each point the commit may have reached.
// That is conservative for a program that must keep a file whole: it
// counts neither on the lazy writer having run nor on its not having run,
// and it never takes an unflushed byte or an uncommitted rename as durable.
// What it does not model: bytes written in part or torn sectors (an
// unflushed file is taken as lost whole, which a check of "the old file or
// the new one, whole" cannot tell from a torn one), and a flush that
// commits the journal as well.
#ifndef FAKEWIN_DISK_H
#define FAKEWIN_DISK_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace fake {
struct Call;
}

namespace disk {

// One name on the disk: its type and permission bits (st_mode), and a
// file's bytes or a symbolic link's target.
struct Entry {
    mode_t mode = 0;
    std::string bytes;
    bool operator==(const Entry &other) const
    {
        return mode == other.mode && bytes == other.bytes;
    }
};

// Every name under the drive's folder, by its path below it
// ("/Games/VELDOR/maps/subway.scr"), as the harness's Snapshot names them.
using Image = std::map<std::string, Entry>;

// Whether runs are watched. Off, the fake layer's hooks return at once,
// so the other tests and the fuzzer pay nothing for the model.
void Watch(bool on);

// The drive as the host folder holds it now: what a clean shutdown leaves.
Image Read(const std::string &root);

// What the disk may hold after a power cut once the first `calls` calls of
// the run (counted as fake::Calls() counts them) have returned: one image
// for each point the journal's commit may have reached, the fewest
// changes kept first.
std::vector<Image> AfterPowerCut(size_t calls);

// For each image of AfterPowerCut(calls), in its order, the calls that ran
// while the drive's names stood as the image has them: first + 1 through
// last, counted from 1 (first 0: from the start of the run).
struct Span {
    size_t first = 0, last = 0;
};
std::vector<Span> NamesStood(size_t calls);

// The fake layer's hooks: a run starts on the drive's folder (all of it
// durable), a flush on a file descriptor succeeded, and a call returned
// (the calls-th of the run).
void Started(const std::string &root);
void Flushed(int fd, size_t calls);
void Returned(const fake::Call &call, size_t calls);

} // namespace disk

#endif
