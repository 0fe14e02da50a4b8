// The test's side of the fake Win32 layer: the scenario a run sees (the
// C: drive, the registry, the message-box answer, injected faults) and the
// record of every call the code under test made.
#ifndef FAKEWIN_FAKEWIN_H
#define FAKEWIN_FAKEWIN_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "windows.h"

namespace fake {

struct RegValue {
    std::string name;
    DWORD type;
    std::string data; // stored bytes (a string's UTF-16), its NUL only if given
    // Size reported back on success in place of the real one: a registry
    // that lies about the length it copied.
    bool overrideSize = false;
    DWORD reportedSize = 0;
};

// Makes the nth call (from 1) of function fail, through the last one with
// last, with error, or 0 for the function's usual failure. For WriteFile,
// shortBy > 0 instead writes that many bytes less and reports success, and
// counted writes every byte and reports them all, yet fails with error.
// With absent, the system lacks the function: looking it up in kernel32
// returns NULL.
struct Fault {
    std::string function;
    int nth = 1;
    int last = 0;
    DWORD error = 0;
    DWORD shortBy = 0;
    bool absent = false;
    bool counted = false;
};

// A file another process holds open while the run goes on, and lets go of
// during the run's letGoAtSleep-th Sleep or, with 0, at the run's end.
struct Hold {
    std::string path;
    DWORD access;
    DWORD share;
    int letGoAtSleep = 0;
};

// A virus scanner: it opens each file the run has written the moment the
// run closes it, for reading and sharing reading only, as scanners do, and
// lets go of it during the run's letGoAtSleep-th Sleep or, with 0, once the
// run shows a notice.
struct Scanner {
    bool on = false;
    int letGoAtSleep = 0;
};

struct Scenario {
    std::string driveC;                  // host folder that stands for C:; another
                                         // drive X: is its folder "X:", a name no
                                         // path on C: reaches, and is there only
                                         // where a test makes that folder
    std::string currentDirectory = "C:\\";
    std::string modulePath;              // what GetModuleFileNameW reports (UTF-8)
    bool keyExists = false;              // HKLM\<keyPath> in the 32-bit registry view
    std::string keyPath;
    std::vector<RegValue> values;
    bool keyExists64 = false;            // the same key in the 64-bit view
    std::vector<RegValue> values64;
    DWORD consoleProcesses = 2;          // attached to the console: 1 a console of its
                                         // own, 0 none
    int messageBoxResult = IDOK;         // 0: the box cannot be shown
    std::vector<Fault> faults;
    int failCall = 0;                    // fail the k-th call overall (0: none)
    std::vector<Hold> holds;             // opened, unrecorded, before the run
    DWORD processId = 0x2f4;             // GetCurrentProcessId, not recorded
    Scanner scanner;
    // A symbolic link's own attributes, by its Windows path (UTF-8); a link
    // not named here has FILE_ATTRIBUTE_ARCHIVE, as a new one has.
    std::map<std::string, DWORD> linkAttributes;
    // A plain file's attributes but read-only (that is its write bits), by
    // its Windows path (UTF-8); a file not named here has
    // FILE_ATTRIBUTE_ARCHIVE, as a new one has.
    std::map<std::string, DWORD> fileAttributes;
};

struct Call {
    std::string function;
    std::vector<uint64_t> args;          // every argument as a number
    std::vector<std::string> strings;    // string arguments (UTF-8), "" where none
    uint64_t result = 0;
    bool injected = false;               // failed because a fault said so
    uint64_t outCount = 0;               // number handed back (bytes written, key)
    std::vector<uint64_t> pointed;       // 32-bit words read through pointer arguments,
                                         // in order (a value's buffer size, a policy's
                                         // flags)
};

// Starts a run: forgets every object and record of the last one, then opens
// the scenario's held files (a hold that cannot be opened aborts).
void Begin(const Scenario &scenario);
const std::vector<Call> &Calls();
// The code under test's handles, keys and views still open, described.
std::vector<std::string> OpenObjects();
// What the end of a process does: releases everything the run left open,
// and every file held by another process.
void EndProcess();

// A symbolic link's own attributes, by its Windows path (UTF-8), as the
// last run left them.
DWORD LinkAttributesOf(const std::string &path);
// A name's attributes as GetFileAttributesW reads them after the last run,
// or INVALID_FILE_ATTRIBUTES.
DWORD AttributesOf(const std::string &path);

// The host path that a Windows path (UTF-8) leads to, or "" with *error set.
std::string HostPath(const std::string &path, DWORD *error);

// UTF-8 as UTF-16, and as the bytes of a UTF-16LE string.
std::u16string Utf16(const std::string &utf8);
std::string Utf16Bytes(const std::string &utf8);

} // namespace fake

#endif
