#include "bridge/core/ComActivityPublisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "testing/RecordingLogger.h"
#include "testing/WaitFor.h"

namespace qim::bridge::core::testing {
namespace {

using std::chrono::milliseconds;

class ThrottledNoticeTest : public ::testing::Test {
protected:
    qim::testing::RecordingLoggerManager logs;
    std::shared_ptr<logger::SubLoggerHelper> logger = logs.manager.createSubLogger("com", 0);
    std::atomic<int> sent{0};
};

TEST_F(ThrottledNoticeTest, NoticesWithinAWindowAreFoldedIntoOneAtItsEnd) {
    ThrottledNotice notice(*logger, [this] { ++sent; });
    for (int i = 0; i < 5; ++i) {
        notice.notify();
    }
    EXPECT_EQ(sent.load(), 1);  // the first at once
    ASSERT_TRUE(qim::testing::waitFor([&] { return sent.load() == 2; }));
    // The folded notice opened a window of its own, which ends with nothing more to send.
    std::this_thread::sleep_for(milliseconds(4 * ThrottledNotice::kWindowMs));
    EXPECT_EQ(sent.load(), 2);
    // The next one is sent at once if that window has ended, at its end otherwise (its timer may come
    // late on a loaded machine); once in either case.
    notice.notify();
    ASSERT_TRUE(qim::testing::waitFor([&] { return sent.load() == 3; }));
    std::this_thread::sleep_for(milliseconds(4 * ThrottledNotice::kWindowMs));
    EXPECT_EQ(sent.load(), 3);
}

// A notice destroyed while its window's thread sends the folded notice: that thread re-arms the timer
// once the send returns, by then in the middle of the notice's destruction.
TEST_F(ThrottledNoticeTest, DestroyedWhileItsWindowSendsTheFoldedNotice) {
    std::atomic<bool> folding{false};
    std::optional<ThrottledNotice> notice;
    notice.emplace(*logger, [&] {
        if (++sent == 2) {
            folding = true;
            std::this_thread::sleep_for(milliseconds(100));
        }
    });
    notice->notify();
    notice->notify();
    ASSERT_TRUE(qim::testing::waitFor([&] { return folding.load(); }));
    notice.reset();
    EXPECT_EQ(sent.load(), 2);
}

}  // namespace
}  // namespace qim::bridge::core::testing
