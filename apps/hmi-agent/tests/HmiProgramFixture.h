#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/ChildProcess.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"

namespace qim::hmi::testing {

// The real hmi-agent on a fresh root, its standard output and error in one file of the root.
class HmiProgramTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the broker's place into the root's configuration database.
    void configureBroker(const std::string& host, int port) const;
    // The program, started under the given prefix words (for example "ip netns exec NAME").
    void startAgent(const std::vector<std::string>& prefix = {});
    // Once the program handles both stop signals (read from its signal mask in /proc).
    bool waitUntilStoppable() const;
    std::string output() const { return agent->output(); }

    std::unique_ptr<qim::testing::TempRoot> root;
    std::unique_ptr<qim::testing::RecordingLoggerManager> logs;
    std::unique_ptr<qim::testing::ChildProcess> agent;
};

// How the program ended: its exit code, or 128 + the signal that ended it, or -1 when it still runs.
int EndStatus(qim::testing::ChildProcess& process);

}  // namespace qim::hmi::testing
