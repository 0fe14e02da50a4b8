// The hardening on systems that lack one of its calls or refuse it. The DLL
// search of a system without SetDefaultDllDirectories, or one that refuses
// it: SetDllDirectoryA("") takes the current directory out of it (a NULL
// there would put the default search order back instead). Whatever the DLL
// search does, the mitigation policies are set wherever the system has
// SetProcessMitigationPolicy, the same ones as on a system that has it all.
#include <gtest/gtest.h>

#include "harden.h"
#include "fakewin/fakewin.h"

namespace {

struct HardenCase {
    const char *name;
    std::vector<fake::Fault> faults;
    bool fallback; // SetDllDirectoryA("") is called
    bool policies; // the mitigation policies are set
};

// The calls of one function in a run of HardenProcess.
struct HardenCalls {
    std::vector<fake::Call> fallbacks, policies;
};

HardenCalls Harden(const std::vector<fake::Fault> &faults)
{
    fake::Scenario scenario;
    scenario.faults = faults;
    fake::Begin(scenario);
    HardenProcess();
    HardenCalls run;
    for (const fake::Call &call : fake::Calls()) {
        if (call.function == "SetDllDirectoryA")
            run.fallbacks.push_back(call);
        if (call.function == "SetProcessMitigationPolicy")
            run.policies.push_back(call);
    }
    fake::EndProcess();
    return run;
}

// The system lacks function (its look-up gives NULL), or refuses its first
// call with error.
fake::Fault Absent(const char *function)
{
    fake::Fault fault;
    fault.function = function;
    fault.absent = true;
    return fault;
}

fake::Fault Refused(const char *function, DWORD error)
{
    fake::Fault fault;
    fault.function = function;
    fault.error = error;
    return fault;
}

const fake::Fault DLL_DIRECTORIES_ABSENT = Absent("SetDefaultDllDirectories");
const fake::Fault DLL_DIRECTORIES_REFUSED = Refused("SetDefaultDllDirectories", 87);
const fake::Fault POLICIES_ABSENT = Absent("SetProcessMitigationPolicy");

} // namespace

TEST(HardenProcess, EachCallPresentOrNot)
{
    const HardenCase cases[] = {
        {"all-present", {}, false, true},
        {"dll-directories-absent", {DLL_DIRECTORIES_ABSENT}, true, true},
        {"dll-directories-refused", {DLL_DIRECTORIES_REFUSED}, true, true},
        {"policies-absent", {POLICIES_ABSENT}, false, false},
        {"both-absent", {DLL_DIRECTORIES_ABSENT, POLICIES_ABSENT}, true, false},
        {"dll-directories-refused-policies-absent",
         {DLL_DIRECTORIES_REFUSED, POLICIES_ABSENT},
         true,
         false},
    };
    const std::vector<fake::Call> allPolicies = Harden({}).policies;
    ASSERT_FALSE(allPolicies.empty());
    for (const HardenCase &test : cases) {
        SCOPED_TRACE(test.name);
        HardenCalls run = Harden(test.faults);
        ASSERT_EQ(run.fallbacks.size(), test.fallback ? 1u : 0u);
        if (test.fallback) {
            EXPECT_NE(run.fallbacks[0].args[0], 0u) << "SetDllDirectoryA(NULL)";
            EXPECT_EQ(run.fallbacks[0].strings[0], "");
        }
        ASSERT_EQ(run.policies.size(), test.policies ? allPolicies.size() : 0u);
        for (size_t i = 0; i < run.policies.size(); i++) {
            EXPECT_EQ(run.policies[i].args[0], allPolicies[i].args[0]) << "policy " << i;
            EXPECT_EQ(run.policies[i].pointed, allPolicies[i].pointed) << "policy " << i;
        }
    }
}
