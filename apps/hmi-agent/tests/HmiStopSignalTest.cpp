#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "foundation/sys/StopSignalHandler.h"

namespace qim::hmi {
namespace {

// Signals raised by the thread itself, so that both reach the same thread in order; each case runs in
// a process of its own.
void StopThenSecond(int first, int second) {
    if (!foundation::StopSignalHandler::Install()) {
        std::exit(3);
    }
    std::raise(first);
    if (!foundation::StopSignalHandler::IsStopRequested()) {
        std::exit(4);
    }
    std::raise(second);
    std::exit(0);  // only when the second signal did not end the process
}

TEST(HmiStopSignalTest, TheFirstSignalAsksForTheStopAndASecondOfEitherKindEndsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<int, int> orders[] = {
        {SIGINT, SIGINT}, {SIGTERM, SIGTERM}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}};
    for (const auto& [first, second] : orders) {
        SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
        EXPECT_EXIT(StopThenSecond(first, second), ::testing::KilledBySignal(second), "");
    }
}

}  // namespace
}  // namespace qim::hmi
