// tests/cases.txt over the fake layer: a line's registry, patch file,
// target and display become a scenario; its notices, their status and its
// stage are checked against what the run did, as tests/calls.txt and
// notices.txt state it.
#ifndef NATIVE_CASE_TABLE_H
#define NATIVE_CASE_TABLE_H

#include <string>
#include <vector>

#include "harness.h"

struct Case {
    std::string name, where, registry, start, own, patch, target, display, notices, stage,
        fault;
};

// The table's columns in order, each with the field it fills.
struct CaseColumn {
    std::string name;
    std::string Case::*field;
};
const std::vector<CaseColumn> &CaseColumns();

// Every line of the table, in order.
std::vector<Case> ReadCases(const std::string &file);

// The payload a line's patch file carries: sample, random, odd or aligned.
std::string PayloadOf(const Case &line);

// One expected call: the function, and the role of the handle it opens or
// releases ("" for none).
struct ExpectedCall {
    std::string function, role;
};

// Calls repeated from min to max times in a row.
struct Repeated {
    std::vector<ExpectedCall> calls;
    int min = 1, max = 1;
};

// The calls of a line's run as tests/calls.txt writes them: those of its
// console and of "start", of "view64" for a key in the 64-bit view alone,
// and of its stage, each with its repeats.
std::vector<Repeated> RepeatsOfRun(const Case &line);

// The calls of a line's run (RepeatsOfRun) spelled out. A call
// repeated within a range is taken as many times as made (the functions
// the run called, in order) repeats it there, the fewest without it.
std::vector<ExpectedCall> CallsOfRun(const Case &line,
                                     const std::vector<std::string> &made = {});

// The directory a registry column's DIR names: a "dir" line of
// tests/folders.txt, or a "long" name and a length.
std::string InstallDir(const std::string &dirName);

// A directory of exactly length characters: root, then segments of up to
// 100 letters, none shorter than 2.
std::string LongDir(size_t length, const std::string &root, const std::string &letter);

// A line laid out on the drive and turned into a scenario.
struct Staged {
    fake::Scenario scenario;
    std::string directory;  // the registry's directory string
    std::string target;     // the target path the installer should compose
    std::string targetHost; // where that lands on the host
    std::string targetKey;  // and its name in a Snapshot of the drive
    std::string patch;      // the patch file's bytes
};

// Lays out the drive for line (it must be empty) with payload as the
// patch's payload. Fails the current test on a value it does not know.
Staged StageCase(const Case &line, const DriveC &drive, const std::string &payload);

// Checks one run of line: notices (exact bytes), status, calls and their
// fixed arguments, releases, objects left open, and every file on the drive
// against the snapshot taken before.
void CheckRun(const Case &line, const Staged &staged, const RunResult &run,
              const std::map<std::string, std::string> &before,
              const std::map<std::string, std::string> &after, const std::string &payload);

// A notice's text in Windows-1251, by its name in the table.
std::string NoticeText(const std::string &name);

// The notices a run showed, (text, caption) as UTF-8, whichever message box
// showed them: the wide one, or the ANSI one with Windows-1251 bytes.
std::vector<std::pair<std::string, std::string>> ShownNotices(const std::vector<fake::Call> &calls);

// Windows-1251 bytes as UTF-8.
std::string FromCodePage1251(const std::string &bytes);

#endif
