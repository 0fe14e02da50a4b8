// Every line of tests/cases.txt meant for the fake layer ("both",
// "native" and "wow64") whose patch carries the payload this binary was
// built for.
#include <gtest/gtest.h>

#include "case_table.h"

// Failure messages name the line, not its bytes.
void PrintTo(const Case &line, std::ostream *out)
{
    *out << line.name;
}

class CaseTable : public testing::TestWithParam<Case> {};

static std::vector<Case> NativeCases()
{
    std::vector<Case> cases;
    for (const Case &line : ReadCases(CASES_FILE))
        if ((line.where == "both" || line.where == "native" || line.where == "wow64") &&
            PayloadOf(line) == PAYLOAD_NAME)
            cases.push_back(line);
    return cases;
}

TEST_P(CaseTable, Run)
{
    const Case &line = GetParam();
    std::string payload = ReadHostFile(PAYLOAD_FILE);
    ASSERT_FALSE(payload.empty());
    DriveC drive;
    Staged staged = StageCase(line, drive, payload);
    std::map<std::string, std::string> before = Snapshot(drive.root);
    RunResult run = RunInstaller(staged.scenario);
    std::map<std::string, std::string> after = Snapshot(drive.root);
    CheckRun(line, staged, run, before, after, payload);
}

INSTANTIATE_TEST_SUITE_P(Cases, CaseTable, testing::ValuesIn(NativeCases()),
                         [](const testing::TestParamInfo<Case> &info) {
                             std::string name = info.param.name;
                             for (char &c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CaseTable);
