// A path shown as a notice's caption: the ANSI code page's spelling of it,
// '?' where it has no letter, never a look-alike; a UTF-8 code page, which
// takes no flags, spells it whole.
#include <gtest/gtest.h>

#include "case_table.h"
#include "notices.h"

namespace {

struct CaptionCase {
    const char *name;
    UINT codePage;
    const char *path;    // UTF-8
    const char *caption; // the bytes shown, as UTF-8 for 1251's letters
    size_t conversions;  // calls of WideCharToMultiByte
};

const CaptionCase CASES[] = {
    {"cyrillic", 1251, "C:\\Игры\\VELDOR\\maps\\subway.scr", "C:\\Игры\\VELDOR\\maps\\subway.scr", 1},
    {"kazakh", 1251, "C:\\users\\Әсел\\patch.exe", "C:\\users\\?сел\\patch.exe", 1},
    {"no-best-fit", 1251, "C:\\Games\\Café", "C:\\Games\\Caf?", 1},
    {"utf8-code-page", 65001, "C:\\Λήψεις\\patch.exe", "C:\\Λήψεις\\patch.exe", 2},
};

} // namespace

TEST(PathCaption, AsTheCodePageSpellsIt)
{
    for (const CaptionCase &test : CASES) {
        SCOPED_TRACE(test.name);
        stub::Scenario scenario;
        scenario.ansiCodePage = test.codePage;
        stub::Begin(scenario);
        std::u16string path = stub::Utf16(test.path);
        ShowPathNotice(NOTICE_CANNOT_OPEN, reinterpret_cast<const WCHAR *>(path.c_str()));

        const std::vector<stub::Call> &calls = stub::Calls();
        ASSERT_EQ(calls.size(), test.conversions + 1);
        EXPECT_EQ(calls.back().function, "MessageBoxA");
        std::string expected = test.codePage == 1251 ? Ansi(test.caption) : test.caption;
        EXPECT_EQ(calls.back().strings[2], expected);
        EXPECT_EQ(calls.back().strings[1], NoticeText("CANNOT_OPEN"));
        stub::EndProcess();
    }
}
