// Slowing down repeated wrong passwords, on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

#include "apps/panel-server/shell/LoginThrottle.h"

namespace qim::panel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class LoginThrottleTest : public ::testing::Test {
protected:
    std::chrono::steady_clock::time_point now{seconds(1000)};
    LoginThrottle throttle{[this] { return now; }};
};

TEST_F(LoginThrottleTest, DelayGrowsWithFailuresUpToItsBound) {
    const std::pair<unsigned, milliseconds> kCases[] = {
        {0, milliseconds(0)}, {2, milliseconds(0)}, {3, seconds(1)},
        {4, seconds(2)},      {5, seconds(4)},      {7, seconds(16)},
        {8, seconds(30)},     {40, seconds(30)},    {4000000000u, seconds(30)},
    };
    for (const auto& [failures, want] : kCases) {
        SCOPED_TRACE(failures);
        EXPECT_EQ(LoginThrottle::DelayAfter(failures), want);
    }
}

// Three free tries, then each try waits for the delay of the failures before it; other addresses are not
// touched; a success forgets the address.
TEST_F(LoginThrottleTest, FailuresHoldBackOneAddressUntilASuccess) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(throttle.admit("10.0.0.1"), milliseconds(0)) << i;
    }
    EXPECT_EQ(throttle.admit("10.0.0.1"), seconds(1));
    EXPECT_EQ(throttle.admit("10.0.0.2"), milliseconds(0));
    now += milliseconds(400);
    EXPECT_EQ(throttle.admit("10.0.0.1"), milliseconds(600));
    now += milliseconds(600);
    EXPECT_EQ(throttle.admit("10.0.0.1"), milliseconds(0));  // heard: the fourth failure
    EXPECT_EQ(throttle.admit("10.0.0.1"), seconds(2));
    now += seconds(2);
    EXPECT_EQ(throttle.admit("10.0.0.1"), milliseconds(0));  // the right password this time
    throttle.succeeded("10.0.0.1");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(throttle.admit("10.0.0.1"), milliseconds(0)) << i;
    }
}

TEST_F(LoginThrottleTest, LongestWaitIsBoundedAndOldFailuresAreForgotten) {
    for (int i = 0; i < 20; ++i) {
        now += seconds(31);
        ASSERT_EQ(throttle.admit("10.0.0.1"), milliseconds(0)) << i;
    }
    EXPECT_EQ(throttle.admit("10.0.0.1"), seconds(30));
    now += LoginThrottle::kMemory + seconds(1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(throttle.admit("10.0.0.1"), milliseconds(0)) << i;
    }
}

TEST_F(LoginThrottleTest, RemembersABoundedNumberOfAddresses) {
    // The table alone: no ceiling over all addresses.
    LoginThrottle table{[this] { return now; }, std::numeric_limits<unsigned>::max()};
    for (std::size_t i = 0; i < LoginThrottle::kMaxAddresses * 3; ++i) {
        now += milliseconds(1);
        table.admit("a" + std::to_string(i));
    }
    EXPECT_LE(table.addressCount(), LoginThrottle::kMaxAddresses);
    // The newest are kept.
    const std::string newest = "a" + std::to_string(LoginThrottle::kMaxAddresses * 3 - 1);
    table.admit(newest);
    table.admit(newest);
    EXPECT_EQ(table.admit(newest), seconds(1));
}

// An attacker rotating through more addresses than are remembered, as fast as answers come, for the
// fifteen minutes that one address's failures are remembered: it is heard about as often as one address
// would be (three free tries, then a delay doubling up to 30 s: 36 tries), not once per try. A user who
// then types the right password from a new address gets in once the delay it is told has passed.
TEST_F(LoginThrottleTest, ManyAddressesTogetherAreHeardNoMoreThanACeiling) {
    int heard = 0;
    const auto end = now + LoginThrottle::kMemory;
    for (std::size_t i = 0; now < end; ++i) {
        now += milliseconds(10);
        heard += throttle.admit("10.1." + std::to_string(i % (LoginThrottle::kMaxAddresses + 1))) ==
                         milliseconds(0)
                     ? 1
                     : 0;
    }
    std::printf(
        "== wrong passwords heard in 15 minutes from 1,025 addresses, 100 tries a second: %d "
        "(before the mend: 90000)\n",
        heard);
    EXPECT_LE(heard, static_cast<int>(LoginThrottle::kCeiling) + 40);

    const milliseconds wait = throttle.admit("192.168.1.20");
    EXPECT_GT(wait, milliseconds(0));
    EXPECT_LE(wait, LoginThrottle::kLongestDelay);
    now += wait;
    ASSERT_EQ(throttle.admit("192.168.1.20"), milliseconds(0));
    throttle.succeeded("192.168.1.20");
}

}  // namespace
}  // namespace qim::panel
