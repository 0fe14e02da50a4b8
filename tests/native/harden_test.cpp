// The DLL search of a system without SetDefaultDllDirectories, or one that
// refuses it: SetDllDirectoryA("") takes the current directory out of it. A
// NULL there would put the default search order back instead.
#include <gtest/gtest.h>

#include "harden.h"
#include "winstub/stub.h"

namespace {

struct HardenCase {
    const char *name;
    std::vector<stub::Fault> faults;
    bool fallback; // SetDllDirectoryA("") is called
};

} // namespace

TEST(HardenProcess, DllSearchWithoutTheCurrentDirectory)
{
    const HardenCase cases[] = {
        {"restricted-to-system32", {}, false},
        {"function-absent", {{"SetDefaultDllDirectories", 1, 0, 0, true}}, true},
        {"function-refuses", {{"SetDefaultDllDirectories", 1, 87}}, true},
    };
    for (const HardenCase &test : cases) {
        SCOPED_TRACE(test.name);
        stub::Scenario scenario;
        scenario.faults = test.faults;
        stub::Begin(scenario);
        HardenProcess();
        std::vector<stub::Call> fallbacks;
        for (const stub::Call &call : stub::Calls())
            if (call.function == "SetDllDirectoryA")
                fallbacks.push_back(call);
        stub::EndProcess();
        ASSERT_EQ(fallbacks.size(), test.fallback ? 1u : 0u);
        if (test.fallback) {
            EXPECT_NE(fallbacks[0].args[0], 0u) << "SetDllDirectoryA(NULL)";
            EXPECT_EQ(fallbacks[0].strings[0], "");
        }
    }
}
