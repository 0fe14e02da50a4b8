// The payload written in pieces: built with pieces of PIECE bytes, far
// fewer than the sample payload, so that every piece boundary and the short
// last piece are crossed; test payloads are otherwise one piece.
#include <gtest/gtest.h>

#include "case_table.h"

namespace {

const DWORD PIECE = WRITE_PIECE_BYTES;

const Case PATCHED = {"pieces", "native", "sz:game", "plain", "dl", "sample", "old", "yes",
                      "PATCHED", "done", "-"};

std::vector<const fake::Call *> Writes(const RunResult &run)
{
    std::vector<const fake::Call *> writes;
    for (const fake::Call &call : run.calls)
        if (call.function == "WriteFile")
            writes.push_back(&call);
    return writes;
}

TEST(Pieces, EachPieceFollowsTheLast)
{
    std::string payload = ReadHostFile(PAYLOAD_FILE);
    ASSERT_GT(payload.size(), 2 * PIECE);
    ASSERT_NE(payload.size() % PIECE, 0u) << "the last piece should be a short one";
    DriveC drive;
    Staged staged = StageCase(PATCHED, drive, payload);
    RunResult run = RunInstaller(staged.scenario);

    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(ReadHostFile(staged.targetHost) == payload) << "the script is not the payload";
    std::vector<const fake::Call *> writes = Writes(run);
    ASSERT_EQ(writes.size(), (payload.size() + PIECE - 1) / PIECE);
    uint64_t next = writes[0]->args[1];
    for (size_t i = 0; i < writes.size(); i++) {
        SCOPED_TRACE("piece " + std::to_string(i));
        EXPECT_EQ(writes[i]->args[0], writes[0]->args[0]) << "another handle";
        EXPECT_EQ(writes[i]->args[1], next);
        EXPECT_EQ(writes[i]->args[2], i + 1 < writes.size() ? PIECE : payload.size() % PIECE);
        next += writes[i]->args[2];
    }
}

// A piece that fails (reporting no byte written, or every one) or comes up
// short, first, in the middle or last, ends the writing there: the old
// script stays and nothing is left beside it.
TEST(Pieces, AFailedPieceKeepsTheOldScript)
{
    std::string payload = ReadHostFile(PAYLOAD_FILE);
    const int pieces = (int)((payload.size() + PIECE - 1) / PIECE);
    const struct {
        const char *name;
        DWORD shortBy;
        bool counted;
    } kinds[] = {{"fails", 0, false}, {"fails, every byte counted", 0, true}, {"short", 1, false}};
    for (int nth : {1, pieces / 2, pieces}) {
        for (const auto &kind : kinds) {
            SCOPED_TRACE("piece " + std::to_string(nth) + " " + kind.name);
            DriveC drive;
            Staged staged = StageCase(PATCHED, drive, payload);
            fake::Fault fault;
            fault.function = "WriteFile";
            fault.nth = nth;
            fault.shortBy = kind.shortBy;
            fault.counted = kind.counted;
            staged.scenario.faults.push_back(fault);
            std::map<std::string, std::string> before = Snapshot(drive.root);
            RunResult run = RunInstaller(staged.scenario);

            EXPECT_EQ(run.status, 22);
            EXPECT_EQ(Writes(run).size(), (size_t)nth) << "writing went on after the failure";
            std::vector<std::string> texts;
            for (const auto &shown : ShownNotices(run.calls))
                texts.push_back(shown.first);
            EXPECT_EQ(texts,
                      std::vector<std::string>{FromCodePage1251(NoticeText("CANNOT_WRITE"))});
            EXPECT_TRUE(Snapshot(drive.root) == before)
                << "the old script changed or a file was left beside it";
        }
    }
}

} // namespace
