// A notice as the message box is handed it: converted from Windows-1251 and
// shown through the wide box, a path caption as the UTF-16 it is, whole;
// the ANSI box with the bytes as they are only when a conversion fails.
// A fixed caption is that of NOT_INSTALLED, a path that of CANNOT_OPEN.
#include <gtest/gtest.h>

#include "case_table.h"
#include "notices.h"

namespace {

struct DisplayCase {
    const char *name;
    const char *path;    // UTF-8, or null: NOT_INSTALLED's fixed caption "Ошибка"
    const char *fault;   // the conversion that fails, or null
    int answer;          // the message box's answer: IDOK, or 0 (not shown)
    const char *box;     // the message box called
    const char *caption; // the caption it shows, as UTF-8
};

const char KAZAKH[] = "C:\\users\\Әсел\\Downloads\\patch.exe";
const char MIXED[] = "C:\\Games\\Λήψεις\\下载\\Café ★\\maps\\subway.scr";

const DisplayCase CASES[] = {
    {"fixed-caption", nullptr, nullptr, IDOK, "MessageBoxW", "Ошибка"},
    {"not-shown", nullptr, nullptr, 0, "MessageBoxW", "Ошибка"},
    {"kazakh-path", KAZAKH, nullptr, IDOK, "MessageBoxW", KAZAKH},
    {"greek-chinese-accents", MIXED, nullptr, IDOK, "MessageBoxW", MIXED},
    {"caption-fails", nullptr, "MultiByteToWideChar#1", IDOK, "MessageBoxA", "Ошибка"},
    {"text-fails", nullptr, "MultiByteToWideChar#2", IDOK, "MessageBoxA", "Ошибка"},
    {"fails-not-shown", nullptr, "MultiByteToWideChar#2", 0, "MessageBoxA", "Ошибка"},
    // The path cannot go to the ANSI box: the system's own caption.
    {"path-text-fails", KAZAKH, "MultiByteToWideChar#1", IDOK, "MessageBoxA", ""},
};

} // namespace

TEST(NoticeDisplay, WideBoxWithThePathWhole)
{
    for (const DisplayCase &test : CASES) {
        SCOPED_TRACE(test.name);
        fake::Scenario scenario;
        scenario.messageBoxResult = test.answer;
        if (test.fault) {
            fake::Fault fault;
            fault.function = "MultiByteToWideChar";
            fault.nth = test.fault[strlen(test.fault) - 1] - '0';
            fault.error = ERROR_NO_UNICODE_TRANSLATION;
            scenario.faults.push_back(fault);
        }
        fake::Begin(scenario);
        std::u16string path = fake::Utf16(test.path ? test.path : "");
        int answer = test.path ? ShowOutcome(OUTCOME_CANNOT_OPEN, (const WCHAR *)path.c_str())
                               : ShowOutcome(OUTCOME_NOT_INSTALLED, nullptr);
        std::string text = NoticeText(test.path ? "CANNOT_OPEN" : "NOT_INSTALLED");

        EXPECT_EQ(answer, test.answer);
        const std::vector<fake::Call> &calls = fake::Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().function, test.box);
        std::vector<std::pair<std::string, std::string>> shown = ShownNotices(calls);
        std::vector<std::pair<std::string, std::string>> expected = {
            {FromCodePage1251(text), test.caption}};
        EXPECT_EQ(shown, expected);
        // The ANSI box gets the notice's own bytes, and no caption for a path.
        if (calls.back().function == "MessageBoxA") {
            EXPECT_EQ(calls.back().strings[1], text);
            EXPECT_EQ(calls.back().args[2] == 0, test.path != nullptr);
        }
        fake::EndProcess();
    }
}
