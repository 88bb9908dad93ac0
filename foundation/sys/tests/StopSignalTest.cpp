#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/sys/OnStopSignal.h"
#include "foundation/sys/StopSignalHandler.h"
#include "testing/ChildProcess.h"
#include "testing/RecordingLogger.h"
#include "testing/WaitFor.h"

using qim::foundation::OnStopSignal;
using qim::foundation::StopSignalHandler;
using qim::foundation::stopSignalReceived;
using qim::testing::ChildProcess;
using qim::testing::RecordingLogger;
using qim::testing::waitFor;
using namespace std::chrono_literals;

namespace {

bool IsDefault(int signalNumber) {
    struct sigaction current {};
    ::sigaction(signalNumber, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

std::string ReceivedLine(int signalNumber) {
    return "[INFO] Received signal " + std::to_string(signalNumber) +
           ", shutting down... Press again to force immediate exit";
}

TEST(StopSignalHandler, InProcessSignalWakesTheWaiterOnce) {
    RecordingLogger log;
    std::mutex mutex;
    std::condition_variable condition;
    StopSignalHandler::Install(condition, log, &mutex);
    EXPECT_FALSE(StopSignalHandler::IsStopRequested());
    EXPECT_FALSE(IsDefault(SIGINT));
    EXPECT_FALSE(IsDefault(SIGTERM));

    ::raise(SIGTERM);  // handled on this thread before raise returns
    EXPECT_TRUE(StopSignalHandler::IsStopRequested());
    EXPECT_TRUE(IsDefault(SIGTERM));
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(condition.wait_for(lock, 5s, [] { return StopSignalHandler::IsStopRequested(); }));
    }
    ASSERT_TRUE(waitFor([&] { return log.count(ReceivedLine(SIGTERM)) == 1; }));

    StopSignalHandler::Uninstall();
    EXPECT_TRUE(IsDefault(SIGINT));
    EXPECT_TRUE(IsDefault(SIGTERM));
    EXPECT_EQ(log.lines(), std::vector<std::string>{ReceivedLine(SIGTERM)});

    // A new installation starts from a clear state.
    StopSignalHandler::Install(condition, log, &mutex);
    EXPECT_FALSE(StopSignalHandler::IsStopRequested());
    StopSignalHandler::Uninstall();
}

// The child waits as a bridge program's main thread does; the test sends the signals of a case and
// checks what it logs and how it ends.
TEST(StopSignalHandler, ChildProcessSequences) {
    struct Case {
        const char* name;
        int first;
        std::optional<int> absorbed;  // a signal of the other kind, taken without a word
        int fatal;                    // the signal that ends the process at once
    };
    const Case kCases[] = {
        {"SIGINT then SIGINT", SIGINT, std::nullopt, SIGINT},
        {"SIGTERM then SIGTERM", SIGTERM, std::nullopt, SIGTERM},
        {"SIGTERM, SIGINT, then SIGINT", SIGTERM, SIGINT, SIGINT},
        {"SIGINT, SIGTERM, then SIGINT", SIGINT, SIGTERM, SIGINT},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ChildProcess child({GW_SYS_TEST_CHILD, "stop"});
        ASSERT_TRUE(child.readUntil("[INFO] child waiting for a stop signal"));

        child.signal(c.first);
        // The main thread may wake before the watcher's line when the signal beats its first check.
        ASSERT_TRUE(child.readUntilAll({ReceivedLine(c.first), "[INFO] child main thread woke"}));

        if (c.absorbed) {
            child.signal(*c.absorbed);
            // Only the handler restores the default action: once both are default and the child still
            // answers, the second signal reached the handler and was absorbed.
            const bool absorbed = waitFor([&] {
                child.writeLine("ping");
                auto line = child.readLine();
                return line && *line == "[INFO] pong INT=default TERM=default";
            });
            ASSERT_TRUE(absorbed);
        }

        child.signal(c.fatal);
        const auto status = child.wait();
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), c.fatal);

        const auto lines = child.drain();
        const auto received = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("[INFO] Received signal ", 0) == 0;
        });
        EXPECT_EQ(received, 1);
    }
}

TEST(OnStopSignal, SetsTheFlagAndRestoresTheDefault) {
    for (int signalNumber : {SIGINT, SIGTERM, SIGQUIT}) {
        SCOPED_TRACE(signalNumber);
        stopSignalReceived = false;
        ASSERT_NE(::signal(signalNumber, OnStopSignal), SIG_ERR);
        ::raise(signalNumber);
        EXPECT_TRUE(stopSignalReceived.load());
        EXPECT_TRUE(IsDefault(signalNumber));
    }
    stopSignalReceived = false;
}

}  // namespace
