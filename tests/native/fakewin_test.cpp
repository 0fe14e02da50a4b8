// The fake Win32 layer's own rules (fakewin/RULES.md), a row each: the
// calls that set the case up, then the one call the rule is about, its
// result and its last error. So the model cannot drift to something more
// forgiving than Windows without a row failing.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// The call under test's success and last error.
struct Answer {
    bool succeeded;
    DWORD error;
};

Answer Last(BOOL result)
{
    return {result != FALSE, result ? 0 : GetLastError()};
}

Answer Opened(HANDLE file)
{
    return {file != INVALID_HANDLE_VALUE, file != INVALID_HANDLE_VALUE ? 0 : GetLastError()};
}

HANDLE Open(const wchar_t *path, DWORD access, DWORD share)
{
    return CreateFileW((LPCWSTR)path, access, share, NULL, OPEN_EXISTING, 0, NULL);
}

// A row's set-up: an open that must work, or the row would test nothing.
HANDLE Hold(const wchar_t *path, DWORD access, DWORD share)
{
    HANDLE file = Open(path, access, share);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << "the set-up's open failed";
    return file;
}

HANDLE MappingOf(HANDLE file)
{
    HANDLE mapping = CreateFileMappingA(file, NULL, PAGE_READONLY, 0, 0, NULL);
    EXPECT_NE(mapping, (HANDLE)NULL) << "the set-up's mapping failed";
    return mapping;
}

HANDLE MapOf(const wchar_t *path)
{
    return MappingOf(Hold(path, GENERIC_READ, FILE_SHARE_READ));
}

const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
const DWORD REPLACE = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
#define W(text) (LPCWSTR)L##text

struct Row {
    const char *rule;
    // On a drive holding C:\f and C:\g, each "old"; C:\r read-only.
    std::function<Answer()> run;
    Answer expected;
};

const Row ROWS[] = {
    {"a rename over a target open sharing everything is refused",
     [] {
         Hold(L"C:\\g", GENERIC_READ, SHARE_ALL);
         return Last(MoveFileExW(W("C:\\f"), W("C:\\g"), REPLACE));
     },
     {false, ERROR_ACCESS_DENIED}},
    {"a rename of a source held without delete sharing is refused",
     [] {
         Hold(L"C:\\f", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
         return Last(MoveFileExW(W("C:\\f"), W("C:\\g"), REPLACE));
     },
     {false, ERROR_SHARING_VIOLATION}},
    {"a rename of a source held sharing deletion works",
     [] {
         Hold(L"C:\\f", GENERIC_READ, SHARE_ALL);
         return Last(MoveFileExW(W("C:\\f"), W("C:\\n"), REPLACE));
     },
     {true, 0}},
    {"a mapped file held without delete sharing cannot be renamed",
     [] {
         MapOf(L"C:\\f");
         return Last(MoveFileExW(W("C:\\f"), W("C:\\n"), REPLACE));
     },
     {false, ERROR_SHARING_VIOLATION}},
    {"a mapped file cannot be renamed, its handle closed",
     [] {
         HANDLE file = Hold(L"C:\\f", GENERIC_READ, SHARE_ALL);
         MappingOf(file);
         CloseHandle(file);
         return Last(MoveFileExW(W("C:\\f"), W("C:\\n"), REPLACE));
     },
     {false, ERROR_ACCESS_DENIED}},
    {"a mapped file cannot be deleted, held sharing deletion",
     [] {
         HANDLE file = Hold(L"C:\\f", GENERIC_READ, SHARE_ALL);
         MappingOf(file);
         return Last(DeleteFileW(W("C:\\f")));
     },
     {false, ERROR_ACCESS_DENIED}},
    {"a file with a view cannot be deleted, its handles closed",
     [] {
         HANDLE file = Hold(L"C:\\f", GENERIC_READ, SHARE_ALL);
         HANDLE mapping = MappingOf(file);
         MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
         CloseHandle(mapping);
         CloseHandle(file);
         return Last(DeleteFileW(W("C:\\f")));
     },
     {false, ERROR_ACCESS_DENIED}},
    {"a mapped file cannot be deleted, its handle closed",
     [] {
         HANDLE file = Hold(L"C:\\f", GENERIC_READ, SHARE_ALL);
         MappingOf(file);
         CloseHandle(file);
         return Last(DeleteFileW(W("C:\\f")));
     },
     {false, ERROR_ACCESS_DENIED}},
    {"a mapped file cannot be replaced",
     [] {
         HANDLE file = Hold(L"C:\\g", GENERIC_READ, SHARE_ALL);
         MappingOf(file);
         CloseHandle(file);
         return Last(MoveFileExW(W("C:\\f"), W("C:\\g"), REPLACE));
     },
     {false, ERROR_ACCESS_DENIED}},
    {"a closed handle's share mode ends with it, its mapping alive",
     [] {
         HANDLE file = Hold(L"C:\\f", GENERIC_READ, FILE_SHARE_READ);
         MappingOf(file);
         CloseHandle(file);
         return Opened(Open(L"C:\\f", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ));
     },
     {true, 0}},
    {"a share mode holds while its handle is open",
     [] {
         Hold(L"C:\\f", GENERIC_READ, FILE_SHARE_READ);
         return Opened(Open(L"C:\\f", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ));
     },
     {false, ERROR_SHARING_VIOLATION}},
    {"a file deleted while held sharing deletion keeps its name",
     [] {
         Hold(L"C:\\f", GENERIC_READ, SHARE_ALL);
         EXPECT_TRUE(DeleteFileW(W("C:\\f")));
         return Answer{GetFileAttributesW(W("C:\\f")) != INVALID_FILE_ATTRIBUTES, 0};
     },
     {true, 0}},
    {"CREATE_NEW at a name whose deletion is pending is refused",
     [] {
         Hold(L"C:\\f", GENERIC_READ, SHARE_ALL);
         EXPECT_TRUE(DeleteFileW(W("C:\\f")));
         return Opened(CreateFileW(W("C:\\f"), GENERIC_WRITE, 0, NULL, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, NULL));
     },
     {false, ERROR_ACCESS_DENIED}},
    {"a name whose deletion is pending goes with the last handle",
     [] {
         HANDLE file = Hold(L"C:\\f", GENERIC_READ, SHARE_ALL);
         EXPECT_TRUE(DeleteFileW(W("C:\\f")));
         CloseHandle(file);
         DWORD attributes = GetFileAttributesW(W("C:\\f"));
         return Answer{attributes != INVALID_FILE_ATTRIBUTES, GetLastError()};
     },
     {false, ERROR_FILE_NOT_FOUND}},
    {"attributes are not set through a handle without attribute access",
     [] {
         HANDLE file = Hold(L"C:\\f", GENERIC_READ, SHARE_ALL);
         FILE_BASIC_INFO info = {};
         info.FileAttributes = FILE_ATTRIBUTE_READONLY;
         return Last(SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof(info)));
     },
     {false, ERROR_ACCESS_DENIED}},
    {"a plain file keeps its hidden and system attributes",
     [] {
         HANDLE file = CreateFileW(W("C:\\f"), FILE_WRITE_ATTRIBUTES, SHARE_ALL, NULL,
                                   OPEN_EXISTING, 0, NULL);
         FILE_BASIC_INFO info = {};
         info.FileAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
         SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof(info));
         return Answer{GetFileAttributesW(W("C:\\f")) ==
                           (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
                       0};
     },
     {true, 0}},
    {"SetFileAttributesW keeps a plain file's hidden and system attributes",
     [] {
         SetFileAttributesW(W("C:\\r"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
         return Answer{GetFileAttributesW(W("C:\\r")) ==
                           (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
                       0};
     },
     {true, 0}},
    {"SetFileAttributesW at a name whose deletion is pending is refused",
     [] {
         Hold(L"C:\\f", GENERIC_READ, SHARE_ALL);
         EXPECT_TRUE(DeleteFileW(W("C:\\f")));
         return Last(SetFileAttributesW(W("C:\\f"), FILE_ATTRIBUTE_NORMAL));
     },
     {false, ERROR_ACCESS_DENIED}},
    {"a read-only file does not open for writing",
     [] { return Opened(Open(L"C:\\r", GENERIC_WRITE, SHARE_ALL)); },
     {false, ERROR_ACCESS_DENIED}},
    {"a read-only file is not deleted",
     [] { return Last(DeleteFileW(W("C:\\r"))); },
     {false, ERROR_ACCESS_DENIED}},
    {"a read-only file is not replaced",
     [] { return Last(MoveFileExW(W("C:\\f"), W("C:\\r"), REPLACE)); },
     {false, ERROR_ACCESS_DENIED}},
    {"attributes of 0 change nothing",
     [] {
         HANDLE file = CreateFileW(W("C:\\r"), FILE_WRITE_ATTRIBUTES, SHARE_ALL, NULL,
                                   OPEN_EXISTING, 0, NULL);
         FILE_BASIC_INFO info = {};
         BOOL set = SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof(info));
         return Answer{set && GetFileAttributesW(W("C:\\r")) ==
                                  (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE),
                       0};
     },
     {true, 0}},
    {"a file with no attribute set reads as FILE_ATTRIBUTE_NORMAL",
     [] {
         HANDLE file = CreateFileW(W("C:\\f"), FILE_WRITE_ATTRIBUTES, SHARE_ALL, NULL,
                                   OPEN_EXISTING, 0, NULL);
         FILE_BASIC_INFO info = {};
         info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
         SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof(info));
         return Answer{GetFileAttributesW(W("C:\\f")) == FILE_ATTRIBUTE_NORMAL, 0};
     },
     {true, 0}},
    {"a rename into a missing folder",
     [] { return Last(MoveFileExW(W("C:\\f"), W("C:\\none\\f"), REPLACE)); },
     {false, ERROR_PATH_NOT_FOUND}},
    {"a path whose folder is missing",
     [] {
         DWORD attributes = GetFileAttributesW(W("C:\\none\\f"));
         return Answer{attributes != INVALID_FILE_ATTRIBUTES, GetLastError()};
     },
     {false, ERROR_PATH_NOT_FOUND}},
    {"a missing file in a folder that exists",
     [] {
         DWORD attributes = GetFileAttributesW(W("C:\\none"));
         return Answer{attributes != INVALID_FILE_ATTRIBUTES, GetLastError()};
     },
     {false, ERROR_FILE_NOT_FOUND}},
};

TEST(FakeLayerRules, EachRule)
{
    for (const Row &row : ROWS) {
        SCOPED_TRACE(row.rule);
        DriveC drive;
        WriteHostFile(drive.Host("C:\\f"), "old");
        WriteHostFile(drive.Host("C:\\g"), "old");
        WriteHostFile(drive.Host("C:\\r"), "old");
        chmod(drive.Host("C:\\r").c_str(), 0444);
        fake::Scenario scenario;
        scenario.driveC = drive.root;
        fake::Begin(scenario);
        Answer answer = row.run();
        EXPECT_EQ(answer.succeeded, row.expected.succeeded);
        EXPECT_EQ(answer.error, row.expected.error);
        fake::EndProcess();
    }
}

} // namespace
