// calib-tool as it runs: the real program on a root without a TEE device, and the test build whose TEE
// client answers what each case asks for and records the calls.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/ChildProcess.h"
#include "testing/TempRoot.h"

namespace {

using qim::testing::ChildProcess;

struct ToolRun {
    int status = -1;
    std::string output;
};

// The tool inherits this process's environment, so the FAKE_TEEC variables have to be set before
// the call.
ToolRun RunTool(const std::string& binary, const qim::testing::TempRoot& root) {
    ChildProcess tool({binary}, root.path() / "calib-tool.out");
    ToolRun run;
    run.status = tool.exitCode(std::chrono::seconds(20));
    run.output = tool.output();
    return run;
}

// A file that does not exist gives an empty list rather than an error, so a tool that made no
// calls counts as 0 lines.
std::vector<std::string> Lines(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(CalibToolTest, WithoutATeeDeviceTheContextCannotBeMade) {
    qim::testing::TempRoot root;
    const ToolRun run = RunTool(CALIB_TOOL_BIN, root);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "calib-tool: TEEC_InitializeContext failed with code 0xffff0008\n");
}

class CalibToolFake : public ::testing::Test {
protected:
    // Set in the test process before the tool starts, because the fake client reads it inside the
    // child; the 1 overwrites a value left from elsewhere.
    void SetUp() override {
        record = (root.path() / "tee-calls").string();
        ::setenv("FAKE_TEEC_RECORD", record.c_str(), 1);
    }
    // The environment belongs to the whole process, so answers left set here would reach the tests
    // that run after.
    void TearDown() override {
        ::unsetenv("FAKE_TEEC_RECORD");
        ::unsetenv("FAKE_TEEC_RESULTS");
    }

    qim::testing::TempRoot root;
    std::string record;
};

// The count also shows that nothing follows a failure: a refused invoke leaves 3 lines
// (initialize, open, invoke), and a CloseSession or FinalizeContext after it would make it 4 or
// more.
TEST_F(CalibToolFake, EachFailureEndsWithItsLine) {
    struct Case {
        const char* results;
        std::string line;
        std::size_t calls;  // how many client calls were made before the end
    };
    const std::vector<Case> cases = {
        {"init=0xffff0008", "calib-tool: TEEC_InitializeContext failed with code 0xffff0008\n", 1},
        {"open=0xffff0008:3", "calib-tool: TEEC_Opensession failed with code 0xffff0008 origin 0x3\n", 2},
        {"invoke=0xffff0006:4", "calib-tool: TEEC_InvokeCommand failed with code 0xffff0006 origin 0x4\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.results);
        // The fake appends to its record; without the removal the second case would count 1 + 2 =
        // 3 lines instead of 2.
        std::filesystem::remove(record);
        ::setenv("FAKE_TEEC_RESULTS", c.results, 1);
        const ToolRun run = RunTool(CALIB_TOOL_FAKE_BIN, root);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, c.line);
        EXPECT_EQ(Lines(record).size(), c.calls);
    }
}

// FAKE_TEEC_RESULTS stays unset, so every call answers success. Session 7 is the id the fake hands
// out in OpenSession, which shows that the tool invokes on the session it opened; types 0x0 is
// four times TEEC_NONE.
TEST_F(CalibToolFake, SuccessInvokesCommandZeroWithoutParametersAndPrintsNothing) {
    const ToolRun run = RunTool(CALIB_TOOL_FAKE_BIN, root);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
    const std::vector<std::string> want = {
        "InitializeContext name=null",
        "OpenSession uuid=ee4e317c-568b-485f-b0b3-d492426c4796 login=0 data=null operation=null",
        "InvokeCommand session=7 command=0 types=0x0",
        "CloseSession",
        "FinalizeContext",
    };
    EXPECT_EQ(Lines(record), want);
}

}  // namespace
