/*
 * Runs the agent's program as a child process and judges it from outside, by its signal mask and
 * its end status. startAgent must come before waitUntilStoppable and output, which both use the
 * child it creates. A test that sends a stop signal waits for the handlers first, since SIGINT or
 * SIGTERM would otherwise end the program by default.
 */
#include "apps/hmi-agent/tests/HmiProgramFixture.h"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iostream>

#include "foundation/conf/ConfDbManager.h"
#include "foundation/conf/ConfManager.h"
#include "testing/WaitFor.h"

namespace qim::hmi::testing {

namespace {

// The bit mask of caught signals of a process, from its status file.
unsigned long long CaughtSignals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) {
            // The mask is hexadecimal; stoull skips the blank after the label.
            return std::stoull(line.substr(7), nullptr, 16);
        }
    }
    return 0;
}

}  // namespace

void HmiProgramTest::SetUp() {
    root = std::make_unique<qim::testing::TempRoot>();
    logs = std::make_unique<qim::testing::RecordingLoggerManager>();
}

void HmiProgramTest::TearDown() {
    // The agent is null when a test fails before startAgent.
    if (HasFailure() && agent) {
        std::cerr << "hmi-agent said:\n" << agent->output() << std::endl;
    }
    agent.reset();
}

void HmiProgramTest::configureBroker(const std::string& host, int port) const {
    foundation::ConfManager conf(logs->manager);
    ASSERT_TRUE(conf.init());
    ASSERT_TRUE(conf.db().setValue<std::string>("chirpstack.mqtt.host", host));
    ASSERT_TRUE(conf.db().setValue<int>("chirpstack.mqtt.port", port));
}

void HmiProgramTest::startAgent(const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    argv.push_back(HMI_AGENT_BIN);
    agent = std::make_unique<qim::testing::ChildProcess>(argv, root->path() / "hmi-agent.log");
    ASSERT_TRUE(agent->started());
}

bool HmiProgramTest::waitUntilStoppable() const {
    // Signal n is bit n - 1: SIGINT (2) gives 0x2 and SIGTERM (15) gives 0x4000, so the mask must
    // contain 0x4002.
    const unsigned long long both = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    return qim::testing::waitFor([&] { return (CaughtSignals(agent->pid()) & both) == both; });
}

int EndStatus(qim::testing::ChildProcess& process) {
    const auto status = process.wait(std::chrono::seconds(20));
    if (!status) {
        return -1;
    }
    if (WIFEXITED(*status)) {
        return WEXITSTATUS(*status);
    }
    // A program ended by SIGKILL (9) gives 137.
    return WIFSIGNALED(*status) ? 128 + WTERMSIG(*status) : -1;
}

}  // namespace qim::hmi::testing
