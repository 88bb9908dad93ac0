#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/sys/StopSignalHandler.h"
#include "testing/ChildProcess.h"
#include "testing/WaitFor.h"

using qim::foundation::StopSignalHandler;
using qim::testing::ChildProcess;
using qim::testing::waitFor;
using namespace std::chrono_literals;

namespace {

bool IsDefault(int signalNumber) {
    struct sigaction current {};
    ::sigaction(signalNumber, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

TEST(StopSignalHandler, InProcessSignalIsRecordedAndUninstallGivesBothSignalsTheirDefault) {
    for (int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signalNumber);
        ASSERT_TRUE(StopSignalHandler::Install());
        EXPECT_FALSE(StopSignalHandler::IsStopRequested());
        EXPECT_EQ(StopSignalHandler::WaitFor(0ms), 0);
        EXPECT_FALSE(IsDefault(SIGINT));
        EXPECT_FALSE(IsDefault(SIGTERM));

        ::raise(signalNumber);  // handled on this thread before raise returns
        EXPECT_TRUE(StopSignalHandler::IsStopRequested());
        // The handler stays: a second signal writes the console's queue before it ends the process.
        EXPECT_FALSE(IsDefault(SIGINT));
        EXPECT_FALSE(IsDefault(SIGTERM));
        EXPECT_EQ(StopSignalHandler::Wait(), signalNumber);
        EXPECT_EQ(StopSignalHandler::WaitFor(1ms), signalNumber);
        EXPECT_EQ(StopSignalHandler::ReceivedSignal(), signalNumber);
        StopSignalHandler::Uninstall();
    }
    // A new installation starts from a clear state.
    ASSERT_TRUE(StopSignalHandler::Install());
    EXPECT_FALSE(StopSignalHandler::IsStopRequested());
    StopSignalHandler::Uninstall();
    EXPECT_TRUE(IsDefault(SIGINT));
    EXPECT_TRUE(IsDefault(SIGTERM));
}

// A worker that ends by itself ends the main thread's wait with no stop request, whether it wakes the
// wait under way or one that has not begun; the wait after that waits again.
TEST(StopSignalHandler, WakeEndsTheWaitWithoutAStop) {
    ASSERT_TRUE(StopSignalHandler::Install());
    std::thread worker([] {
        std::this_thread::sleep_for(50ms);
        StopSignalHandler::Wake();
    });
    EXPECT_EQ(StopSignalHandler::WaitFor(std::chrono::minutes(1)), 0);
    worker.join();
    EXPECT_FALSE(StopSignalHandler::IsStopRequested());
    StopSignalHandler::Wake();
    EXPECT_EQ(StopSignalHandler::Wait(), 0);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(StopSignalHandler::WaitFor(20ms), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms) << "the wake-up was used once";
    ::raise(SIGTERM);
    EXPECT_EQ(StopSignalHandler::WaitFor(std::chrono::minutes(1)), SIGTERM);
    StopSignalHandler::Uninstall();
}

// The child waits as a program's main thread does; the test sends the signals of a case and checks
// how it wakes and how it ends.
TEST(StopSignalHandler, ChildProcessSequences) {
    struct Case {
        const char* name;
        const char* mode;
        int first;  // 0: the child raises SIGINT itself before it waits
        int fatal;  // the signal that ends the process at once
    };
    const Case kCases[] = {
        {"SIGINT then SIGINT", "stop", SIGINT, SIGINT},
        {"SIGTERM then SIGTERM", "stop", SIGTERM, SIGTERM},
        {"SIGTERM then SIGINT", "stop", SIGTERM, SIGINT},
        {"SIGINT then SIGTERM", "stop", SIGINT, SIGTERM},
        {"raised before the wait, then SIGINT", "raise", 0, SIGINT},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ChildProcess child({GW_SYS_TEST_CHILD, c.mode});
        ASSERT_TRUE(child.readUntil("[INFO] child waiting for a stop signal"));
        if (c.first != 0) {
            child.signal(c.first);
        }
        const int woken = c.first != 0 ? c.first : SIGINT;
        ASSERT_TRUE(child.readUntil("[INFO] child main thread woke on signal " + std::to_string(woken)));
        // The waiting thread answers only once the handler has run; it stays for the second signal.
        child.writeLine("ping");
        ASSERT_TRUE(child.readUntil("[INFO] pong INT=handled TERM=handled"));

        child.signal(c.fatal);
        const auto status = child.wait();
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), c.fatal);
    }
}

}  // namespace
