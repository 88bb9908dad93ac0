#pragma once

// What every datalink's wake() must do: end the receive() that waits, or else the next one, once.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "bacnet/stack/datalink/IDatalink.h"

namespace bacnet::testing {

inline void ExpectAWakeEndsOneWait(IDatalink& link) {
    using namespace std::chrono_literals;
    BacnetAddress src;
    uint8_t buf[1600];
    // A wake before the wait ends it.
    link.wake();
    auto before = std::async(std::launch::async, [&] { return link.receive(src, buf, 1min); });
    ASSERT_EQ(before.wait_for(1min), std::future_status::ready);
    EXPECT_EQ(before.get(), 0);
    // A wake from another thread ends the wait under way.
    auto during = std::async(std::launch::async, [&] { return link.receive(src, buf, 1min); });
    std::this_thread::sleep_for(20ms);
    link.wake();
    ASSERT_EQ(during.wait_for(1min), std::future_status::ready);
    EXPECT_EQ(during.get(), 0);
    // Each wake ends one wait: the next waits its time.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.receive(src, buf, 50ms), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace bacnet::testing
