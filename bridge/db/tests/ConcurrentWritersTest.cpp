/*
 * Runs two separate writer processes against one store and checks that their read-then-write
 * transactions do not overwrite each other. The test adds a device with five registers, spawns
 * both writers, and releases them with a start file once each has reported ready. It then collects
 * both exit codes and reads the registers back through its own connection.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/db/tests/BridgeDbFixture.h"
#include "testing/WaitFor.h"

extern char** environ;

namespace qim::bridge::db::testing {
namespace {

pid_t startWriter(const std::string& devEui, int rounds, const std::string& readyFile,
                  const std::string& startFile) {
    const std::string roundsText = std::to_string(rounds);
    // The order is the one the writer's main expects, closed by the null that argv needs. The
    // strings only have to live until posix_spawn returns.
    std::vector<char*> args{const_cast<char*>(BRIDGE_DB_TEST_WRITER), const_cast<char*>(devEui.c_str()),
                            const_cast<char*>(roundsText.c_str()),    const_cast<char*>(readyFile.c_str()),
                            const_cast<char*>(startFile.c_str()),     nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, BRIDGE_DB_TEST_WRITER, nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

// The exit code of the process, or -1 when it did not end in time (it is then killed).
int waitExit(pid_t pid) {
    int status = 0;
    pid_t done = 0;
    const bool ended = qim::testing::waitFor(
        [&]() {
            done = waitpid(pid, &status, WNOHANG);
            return done == pid;
        },
        std::chrono::seconds(90));
    if (!ended) {
        // The second, blocking waitpid reaps the killed child, so no zombie is left behind.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    // A writer ended by a signal has no exit code and also gives -1, so it cannot pass for
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ConcurrentWritersTest : public BridgeDbTest {};

TEST_F(ConcurrentWritersTest, TwoProgramsIncrementingOneDeviceLoseNothing) {
    constexpr int kRounds = 300;
    addDeviceWithRegs("00000000000000A1", {"a", "b", "c", "d", "e"});
    const std::string ready1 = (store_.root / "/tmp/writer1.ready").string();
    const std::string ready2 = (store_.root / "/tmp/writer2.ready").string();
    const std::string start = (store_.root / "/tmp/writers.start").string();
    // This program keeps its connection open meanwhile, as every bridge program does.
    const pid_t first = startWriter("00000000000000A1", kRounds, ready1, start);
    const pid_t second = startWriter("00000000000000A1", kRounds, ready2, start);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_TRUE(qim::testing::waitFor(
        [&]() { return std::filesystem::exists(ready1) && std::filesystem::exists(ready2); }));
    // Written even if the wait above failed, so a writer that is ready does not sit out its own
    // timeout.
    std::ofstream(start) << "go\n";
    EXPECT_EQ(waitExit(first), 0);
    EXPECT_EQ(waitExit(second), 0);

    auto regs = db().regsService().getUplinkRegsLinkedToDeveui("00000000000000A1");
    ASSERT_TRUE(regs.has_value());
    ASSERT_EQ(regs->size(), 5u);
    for (const auto& reg : *regs) {
        // Two writers adding 1 in each of 300 rounds give 600; one lost update would leave a
        // smaller number.
        EXPECT_EQ(reg.getValue().asDouble(), 2.0 * kRounds) << reg.getCodecKey();
    }
}

}  // namespace
}  // namespace qim::bridge::db::testing
