// The power-cut disk of the fake layer (fakewin/disk.h) on its own:
// what survives of a new file written, perhaps flushed, and renamed over an
// old one, with or without MOVEFILE_WRITE_THROUGH.
#include <string.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "fakewin/disk.h"

namespace {

struct Row {
    const char *name;
    bool flush;
    const char *afterFlush; // bytes written after the flush, if any
    bool deleteFirst; // C:\g deleted (never written through) before the rename
    DWORD flags;      // the rename's
    // Each image the disk may hold after a cut at the end, fewest changes
    // kept first, as its files and their bytes.
    std::vector<std::string> images;
};

const DWORD REPLACE = MOVEFILE_REPLACE_EXISTING;
const DWORD THROUGH = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

const Row ROWS[] = {
    {"an unflushed write is lost", false, nullptr, false, THROUGH, {"f: g:g"}},
    {"a flushed write is kept", true, nullptr, false, THROUGH, {"f:new g:g"}},
    {"a write after the last flush is lost", true, "er", false, THROUGH, {"f:new g:g"}},
    {"a plain rename may be lost", true, nullptr, false, REPLACE,
     {"f:old g:g", "f:old g:g new:new", "f:new g:g"}},
    {"a write-through rename commits the changes before it", true, nullptr, true, THROUGH,
     {"f:new"}},
};

std::string Describe(const disk::Image &image)
{
    std::string text;
    for (auto &entry : image)
        text += (text.empty() ? "" : " ") + entry.first.substr(1) + ":" + entry.second.bytes;
    return text;
}

TEST(PowerCutDisk, WhatSurvives)
{
    disk::Watch(true);
    for (const Row &row : ROWS) {
        SCOPED_TRACE(row.name);
        DriveC drive;
        WriteHostFile(drive.Host("C:\\f"), "old");
        WriteHostFile(drive.Host("C:\\g"), "g");
        fake::Scenario scenario;
        scenario.driveC = drive.root;
        fake::Begin(scenario);
        HANDLE file = CreateFileW(L"C:\\new", GENERIC_WRITE, 0, NULL, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file, "new", 3, &written, NULL));
        size_t writtenBy = fake::Calls().size();
        if (row.flush)
            ASSERT_TRUE(FlushFileBuffers(file));
        if (row.afterFlush)
            ASSERT_TRUE(WriteFile(file, row.afterFlush, (DWORD)strlen(row.afterFlush), &written,
                                  NULL));
        ASSERT_TRUE(CloseHandle(file));
        if (row.deleteFirst)
            ASSERT_TRUE(DeleteFileW(L"C:\\g"));
        ASSERT_TRUE(MoveFileExW(L"C:\\new", L"C:\\f", row.flags));

        std::vector<disk::Image> images = disk::AfterPowerCut(fake::Calls().size());
        std::vector<std::string> described;
        for (const disk::Image &image : images)
            described.push_back(Describe(image));
        EXPECT_EQ(described, row.images);
        // With every change kept and every byte flushed, the disk is the
        // drive as it stands.
        if (row.flush && !row.afterFlush)
            EXPECT_TRUE(images.back() == disk::Read(drive.root));
        // Cut after the write, before any flush: the new file, if its
        // creation was kept, comes back empty, whatever was flushed later.
        described.clear();
        for (const disk::Image &image : disk::AfterPowerCut(writtenBy))
            described.push_back(Describe(image));
        EXPECT_EQ(described, (std::vector<std::string>{"f:old g:g", "f:old g:g new:"}));
        // Before any call, the drive as it was.
        EXPECT_EQ(disk::AfterPowerCut(0).size(), 1u);
        EXPECT_EQ(Describe(disk::AfterPowerCut(0)[0]), "f:old g:g");
        fake::EndProcess();
    }
    disk::Watch(false);
}

} // namespace
