// Cuts the power after each call of a successful run in turn, and checks
// every image the disk may hold after the reboot (fakewin/disk.h): the
// script is the old one or the payload, whole (or, where there was none,
// still none); once "patched" has been shown it is the payload; nothing
// else changes, but for a new file left in the maps folder.
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "case_table.h"
#include "fakewin/disk.h"

namespace {

// The script as a game may hold it: the game's own, none, a read-only one,
// a read-only one that another program holds until the run's second
// pause, and a symbolic link to a file outside the game folder.
const char *const TARGETS[] = {"old", "absent", "readonly", "readonly_held", "symlink"};

Staged StageTarget(const std::string &target, const DriveC &drive, const std::string &payload)
{
    std::string kind = target == "symlink"         ? "absent"
                       : target == "readonly_held" ? "heldshared"
                                                   : target;
    Case line = {"power-cut", "native", "sz:game", "plain", "dl", "sample",
                 kind, "yes", "PATCHED", "done", "-"};
    Staged staged = StageCase(line, drive, payload);
    if (target == "readonly_held")
        staged.scenario.holds.back().letGoAtSleep = 2;
    if (target == "symlink") {
        std::string other = drive.Host("C:\\other");
        MakeDirectories(other);
        WriteHostFile(other + "/subway.scr", OldScript());
        EXPECT_EQ(symlink((other + "/subway.scr").c_str(), staged.targetHost.c_str()), 0);
    }
    return staged;
}

// The number of the call that showed "patched", counted from 1; 0 if none.
size_t PatchedShownBy(const std::vector<fake::Call> &calls)
{
    std::string patched = FromCodePage1251(NoticeText("PATCHED"));
    for (size_t i = 0; i < calls.size(); i++) {
        std::vector<std::pair<std::string, std::string>> shown = ShownNotices({calls[i]});
        if (!shown.empty() && shown[0].first == patched)
            return i + 1;
    }
    return 0;
}

std::string Describe(const disk::Image &image, const std::string &path)
{
    auto found = image.find(path);
    if (found == image.end())
        return "absent";
    if (!S_ISREG(found->second.mode))
        return "not a file";
    return std::to_string(found->second.bytes.size()) + " bytes";
}

bool HoldsPayload(const disk::Image &image, const std::string &path, const std::string &payload)
{
    auto found = image.find(path);
    return found != image.end() && S_ISREG(found->second.mode) && found->second.bytes == payload;
}

// The same kind of name with the same bytes (or target), or absent in
// both; with the same permissions unless modeMayDiffer.
bool HoldsAsBefore(const disk::Image &before, const disk::Image &after, const std::string &path,
                   bool modeMayDiffer)
{
    auto was = before.find(path), is = after.find(path);
    if (was == before.end() || is == after.end())
        return was == before.end() && is == after.end();
    mode_t compared = modeMayDiffer ? S_IFMT : ~(mode_t)0;
    return (was->second.mode & compared) == (is->second.mode & compared) &&
           was->second.bytes == is->second.bytes;
}

// Whether a call in the span is a pause.
bool PausedDuring(const std::vector<fake::Call> &calls, disk::Span span)
{
    for (size_t i = span.first; i < span.last && i < calls.size(); i++)
        if (calls[i].function == "Sleep")
            return true;
    return false;
}

// What is wrong with the image after a power cut, or "" if nothing. The
// old script may come back without its read-only attribute, as clearing it
// before a rename is a change of its own, but only from a moment between a
// clear and the rename or restore that follows it: never from a pause
// (paused), nor from a run killed during one.
std::string Problem(const disk::Image &before, const disk::Image &after, const Staged &staged,
                    const std::string &payload, bool patchedShown, bool paused)
{
    const std::string &script = staged.targetKey;
    std::string wanted = "the payload's " + std::to_string(payload.size()) + " bytes";
    bool payloadWhole = HoldsPayload(after, script, payload);
    if (patchedShown && !payloadWhole)
        return "\"patched\" was shown, and the script is " + Describe(after, script) +
               ", not " + wanted;
    if (!payloadWhole && HoldsAsBefore(before, after, script, true) &&
        !HoldsAsBefore(before, after, script, !paused))
        return "the old script lost its attributes through a pause";
    if (!payloadWhole && !HoldsAsBefore(before, after, script, true))
        return "the script is " + Describe(after, script) + ", neither the old one (" +
               Describe(before, script) + ") nor " + wanted;
    // A new file the run made in the maps folder may be left; nothing else.
    std::string leftNewFile = script.substr(0, script.rfind('/')) + "/~*.tmp";
    for (auto &entry : after) {
        auto old = before.find(entry.first);
        bool left = S_ISREG(entry.second.mode) &&
                    fnmatch(leftNewFile.c_str(), entry.first.c_str(), FNM_PATHNAME) == 0;
        if (entry.first != script && old == before.end() && !left)
            return "created: " + entry.first;
        if (entry.first != script && old != before.end() && !(old->second == entry.second))
            return "changed: " + entry.first;
    }
    for (auto &entry : before)
        if (!after.count(entry.first) && entry.first != script)
            return "removed: " + entry.first;
    return "";
}

class PowerCut : public testing::TestWithParam<const char *> {
  protected:
    void SetUp() override { disk::Watch(true); }
    void TearDown() override { disk::Watch(false); }
};

TEST_P(PowerCut, AfterEachCallTheScriptIsWhole)
{
    std::string payload = ReadHostFile(PAYLOAD_FILE);
    DriveC drive;
    Staged staged = StageTarget(GetParam(), drive, payload);
    disk::Image before = disk::Read(drive.root);
    RunResult run = RunInstaller(staged.scenario);
    ASSERT_EQ(run.status, 0) << "the run did not succeed";
    size_t shown = PatchedShownBy(run.calls);
    ASSERT_NE(shown, 0u) << "\"patched\" was never shown";

    size_t images = 0;
    for (size_t k = 0; k <= run.calls.size(); k++) {
        std::vector<disk::Image> afterCut = disk::AfterPowerCut(k);
        std::vector<disk::Span> stood = disk::NamesStood(k);
        ASSERT_FALSE(afterCut.empty());
        ASSERT_EQ(stood.size(), afterCut.size());
        for (size_t kept = 0; kept < afterCut.size(); kept++) {
            std::string problem = Problem(before, afterCut[kept], staged, payload, k >= shown,
                                          PausedDuring(run.calls, stood[kept]));
            // The first fault found says enough: the later cuts repeat it.
            ASSERT_EQ(problem, "") << "power cut after call " << k << " ("
                                   << (k ? run.calls[k - 1].function : "none") << "), image "
                                   << kept + 1 << " of " << afterCut.size();
        }
        images += afterCut.size();
    }
    // Every call's cut was looked at, and more than one image at some.
    EXPECT_GT(images, run.calls.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Targets, PowerCut, testing::ValuesIn(TARGETS),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

} // namespace
