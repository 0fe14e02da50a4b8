// What the native suite's readers make of the tables both suites share, as
// text for readers_agree.py to hold the Wine suite's readers to. The one
// test here writes to the file READERS_DUMP names: the case table's
// columns; for every line of tests/cases.txt, its columns by name, the
// calls of its stage (of each, for a Wine case's REPLACED/REFUSED) as
// tests/calls.txt writes them and spelled out against runs that
// repeat each range a chosen number of times, and (for the lines this
// suite runs) the directory and target its registry column leads to; the
// directory of each name that READERS_DIRS lists, one a line. The old
// script's bytes go to READERS_DUMP.old-script.
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "case_table.h"

namespace {

std::string Written(const ExpectedCall &call)
{
    return call.role.empty() ? call.function : call.function + ":" + call.role;
}

std::string Written(const std::vector<ExpectedCall> &calls)
{
    std::string text;
    for (const ExpectedCall &call : calls)
        text += (text.empty() ? "" : " ") + Written(call);
    return text;
}

// A repeat once and alone as its call; any other as [calls]*MIN-MAX.
std::string Written(const Repeated &repeated)
{
    if (repeated.calls.size() == 1 && repeated.min == 1 && repeated.max == 1)
        return Written(repeated.calls[0]);
    return "[" + Written(repeated.calls) + "]*" + std::to_string(repeated.min) + "-" +
           std::to_string(repeated.max);
}

// How many times a made run repeats a range of fewest to most: the probes
// readers_agree.py names alike. A fixed repeat is made as written.
const std::vector<std::pair<std::string, int (*)(int fewest, int most)>> PROBES = {
    {"fewest", [](int fewest, int) { return fewest; }},
    {"under", [](int fewest, int) { return fewest > 0 ? fewest - 1 : 0; }},
    {"middle", [](int fewest, int most) { return (fewest + most) / 2; }},
    {"most", [](int, int most) { return most; }},
    {"beyond", [](int, int most) { return most + 1; }},
};

std::vector<std::string> Made(const std::vector<Repeated> &repeats, int (*times)(int, int))
{
    std::vector<std::string> made;
    for (const Repeated &repeated : repeats) {
        int count = repeated.max > repeated.min ? times(repeated.min, repeated.max) : repeated.min;
        for (int i = 0; i < count; i++)
            for (const ExpectedCall &call : repeated.calls)
                made.push_back(call.function);
    }
    return made;
}

TEST(Readers, Dump)
{
    const char *dump = getenv("READERS_DUMP");
    ASSERT_NE(dump, nullptr) << "READERS_DUMP names no file";
    std::ofstream out(dump, std::ios::binary);
    out << "columns";
    for (const CaseColumn &column : CaseColumns())
        out << " " << column.name;
    out << "\n";

    std::string payload = ReadHostFile(PAYLOAD_FILE);
    for (const Case &line : ReadCases(CASES_FILE)) {
        // Each line named by its case, so that a difference names it.
        std::string at = line.name + ": ";
        for (const CaseColumn &column : CaseColumns())
            out << at << column.name << " " << line.*column.field << "\n";
        // A Wine case's stage REPLACED/REFUSED: the calls of each.
        std::istringstream stages(line.stage);
        for (std::string stage; std::getline(stages, stage, '/');) {
            Case run = line;
            run.stage = stage;
            std::vector<Repeated> repeats = RepeatsOfRun(run);
            out << at << stage << " written";
            for (const Repeated &repeated : repeats)
                out << " " << Written(repeated);
            out << "\n";
            for (const auto &probe : PROBES)
                out << at << stage << " " << probe.first << " "
                    << Written(CallsOfRun(run, Made(repeats, probe.second))) << "\n";
        }
        if (line.where != "wine") {
            DriveC drive;
            Staged staged = StageCase(line, drive, payload);
            out << at << "directory " << staged.directory << "\n";
            out << at << "target " << staged.target << "\n";
        }
    }

    if (const char *dirs = getenv("READERS_DIRS"))
        for (const std::string &name : DataLines(dirs))
            out << "dir " << name << " " << InstallDir(name) << "\n";
    std::ofstream(std::string(dump) + ".old-script", std::ios::binary) << OldScript();
}

} // namespace
