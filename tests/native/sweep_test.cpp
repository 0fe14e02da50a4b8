// Fails each call of a successful run in turn, first to last, until a run
// makes fewer calls than the one to fail and so succeeds.
#include <map>

#include <gtest/gtest.h>

#include "case_table.h"

namespace {

// What a run ends in when one call of a successful run fails.
struct Outcome {
    const char *notice; // the one notice then shown
    int status;
    const char *target; // afterwards: old (untouched) or payload
};

// By the failing call, FUNCTION#N for its Nth call in the run.
const std::map<std::string, Outcome> OUTCOMES = {
    // A console that cannot be listed or left stays; nothing else changes.
    {"GetConsoleProcessList#1", {"PATCHED", 0, "payload"}},
    {"FreeConsole#1", {"PATCHED", 0, "payload"}},
    // A system that refuses the hardening is patched all the same.
    {"SetDefaultDllDirectories#1", {"PATCHED", 0, "payload"}},
    {"SetProcessMitigationPolicy#1", {"PATCHED", 0, "payload"}},
    {"SetProcessMitigationPolicy#2", {"PATCHED", 0, "payload"}},
    {"SetProcessMitigationPolicy#3", {"PATCHED", 0, "payload"}},
    {"RegOpenKeyExA#1", {"NOT_INSTALLED", 1, "old"}},
    {"RegQueryValueExW#1", {"NOT_INSTALLED", 1, "old"}},
    {"GetModuleFileNameW#1", {"CANNOT_OPEN", 22, "old"}},
    {"CreateFileW#1", {"CANNOT_OPEN", 22, "old"}},
    // With no size the mapping asks for more than the file holds.
    {"GetFileSize#1", {"NO_MEMORY", 22, "old"}},
    {"CreateFileMappingA#1", {"NO_MEMORY", 22, "old"}},
    {"MapViewOfFile#1", {"NO_MEMORY", 22, "old"}},
    // Attributes that could not be read are never needed: a target that
    // is not read-only is replaced at the first try.
    {"GetFileAttributesW#1", {"PATCHED", 0, "payload"}},
    {"CreateFileW#2", {"CANNOT_CREATE", 22, "old"}},
    {"WriteFile#1", {"CANNOT_WRITE", 22, "old"}},
    {"FlushFileBuffers#1", {"CANNOT_WRITE", 22, "old"}},
    // Closing the new script is where a buffered write fails.
    {"CloseHandle#1", {"CANNOT_WRITE", 22, "old"}},
    // A rename refused once is tried again after a pause.
    {"MoveFileExW#1", {"PATCHED", 0, "payload"}},
    {"UnmapViewOfFile#1", {"PATCHED", 0, "payload"}},
    {"CloseHandle#2", {"PATCHED", 0, "payload"}},
    {"CloseHandle#3", {"PATCHED", 0, "payload"}},
    // A caption or text that cannot be converted shows through the ANSI
    // box all the same.
    {"MultiByteToWideChar#1", {"PATCHED", 0, "payload"}},
    {"MultiByteToWideChar#2", {"PATCHED", 0, "payload"}},
    // A success notice that cannot be shown changes nothing.
    {"MessageBoxW#1", {"PATCHED", 0, "payload"}},
    {"RegCloseKey#1", {"PATCHED", 0, "payload"}},
};

} // namespace

TEST(FaultSweep, EachCallOfASuccessfulRunFails)
{
    // Started with a console of its own, so that it leaves it.
    const Case patched = {"sweep", "native", "sz:game", "console", "dl", "sample", "old", "yes",
                          "PATCHED", "done", "-"};
    std::string payload = ReadHostFile(PAYLOAD_FILE);
    std::vector<ExpectedCall> calls = CallsOfRun(patched);
    const size_t steps = calls.size();
    for (size_t k = 1;; k++) {
        SCOPED_TRACE("failing call " + std::to_string(k));
        DriveC drive;
        Staged staged = StageCase(patched, drive, payload);
        staged.scenario.failCall = (int)k;
        std::string old = ReadHostFile(staged.targetHost);
        std::map<std::string, std::string> before = Snapshot(drive.root);
        RunResult run = RunInstaller(staged.scenario);
        std::map<std::string, std::string> after = Snapshot(drive.root);

        if (run.calls.size() < k) {
            // Nothing failed: the run is the plain success.
            EXPECT_EQ(k, steps + 1) << "the run makes another number of calls";
            CheckRun(patched, staged, run, before, after, payload);
            break;
        }
        ASSERT_LE(k, steps) << "more calls than expected: " << run.calls[k - 1].function;
        const std::string &function = calls[k - 1].function;
        int nth = 0;
        for (size_t i = 0; i < k; i++)
            nth += calls[i].function == function;
        auto found = OUTCOMES.find(function + "#" + std::to_string(nth));
        ASSERT_NE(found, OUTCOMES.end()) << "no outcome for " << function << "#" << nth;
        const Outcome &step = found->second;
        EXPECT_EQ(run.calls[k - 1].function, function);
        EXPECT_TRUE(run.calls[k - 1].injected);

        std::vector<std::string> texts;
        for (const auto &shown : ShownNotices(run.calls))
            texts.push_back(shown.first);
        EXPECT_EQ(texts, std::vector<std::string>{FromCodePage1251(NoticeText(step.notice))});
        EXPECT_EQ(run.status, step.status);
        std::vector<std::string> leftOpen;
        if (KeyLeftToProcessEnd(run))
            leftOpen.push_back("key " + GameFact("key"));
        EXPECT_EQ(run.leftOpen, leftOpen);

        std::string expected = step.target == std::string("old") ? old : payload;
        EXPECT_TRUE(ReadHostFile(staged.targetHost) == expected)
            << "the target is not " << step.target;
        before.erase(staged.targetKey);
        after.erase(staged.targetKey);
        EXPECT_TRUE(before == after) << "a file beside the target changed or was left behind";
    }
}
