#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/thread/RestartableTimer.h"
#include "foundation/thread/tests/TimerTestSupport.h"
#include "testing/RecordingLogger.h"
#include "testing/WaitFor.h"

using qim::foundation::RestartableTimer;
using qim::testing::RecordingLogger;
using qim::testing::TickCounter;
using qim::testing::waitFor;
using namespace std::chrono_literals;

namespace {

// Events from the test thread and the timer thread, in the order they happened.
class EventLog {
public:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    size_t count(const std::string& event) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

TEST(RestartableTimer, OneShotFiresOncePerRestart) {
    RecordingLogger log;
    std::atomic<int> fired{0};
    RestartableTimer timer(
        log, 20, [&] { ++fired; }, false, false);
    timer.restart();
    ASSERT_TRUE(waitFor([&] { return fired.load() == 1; }));
    TickCounter yardstick(log, 20);
    ASSERT_TRUE(yardstick.waitTicks(5));
    EXPECT_EQ(fired.load(), 1);
    timer.restart();
    ASSERT_TRUE(waitFor([&] { return fired.load() == 2; }));
    EXPECT_TRUE(log.lines().empty());
}

TEST(RestartableTimer, StartNowArmsAtConstruction) {
    RecordingLogger log;
    std::atomic<int> fired{0};
    RestartableTimer timer(
        log, 10, [&] { ++fired; }, false, true);
    EXPECT_TRUE(waitFor([&] { return fired.load() == 1; }));
}

TEST(RestartableTimer, RestartsKeepPostponingTheDeadline) {
    RecordingLogger log;
    EventLog events;
    RestartableTimer timer(
        log, 300, [&] { events.add("fired"); }, false, false);
    for (int i = 0; i < 15; ++i) {
        timer.restart();
        std::this_thread::sleep_for(10ms);  // pacing only
    }
    timer.restart();
    events.add("last restart");
    ASSERT_TRUE(waitFor([&] { return events.count("fired") == 1; }));
    EXPECT_EQ(events.events(), (std::vector<std::string>{"last restart", "fired"}));
}

TEST(RestartableTimer, StopDropsThePendingDeadline) {
    RecordingLogger log;
    std::atomic<int> fired{0};
    RestartableTimer timer(
        log, 20, [&] { ++fired; }, false, false);
    timer.restart();
    timer.stop();
    TickCounter yardstick(log, 20);
    ASSERT_TRUE(yardstick.waitTicks(5));
    EXPECT_EQ(fired.load(), 0);
    // Stop then restart: one interval after the restart it fires.
    timer.restart();
    EXPECT_TRUE(waitFor([&] { return fired.load() == 1; }));
}

TEST(RestartableTimer, StopNeverCreatesTheThread) {
    RecordingLogger log;
    std::atomic<int> fired{0};
    auto timer = std::make_unique<RestartableTimer>(
        log, 1, [&] { ++fired; }, false, false);
    timer->stop();
    timer->setInterval(5);
    timer->setPeriodic(true);
    timer.reset();  // nothing to join
    EXPECT_EQ(fired.load(), 0);
}

TEST(RestartableTimer, RestartWithANewIntervalReplacesTheDeadline) {
    struct Case {
        const char* name;
        bool setBeforeRestart;  // setInterval then restart(), or restart(interval)
    };
    const Case kCases[] = {{"restart with interval", false}, {"setInterval then restart", true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        std::atomic<int> fired{0};
        // Pending for a minute: only the new interval can make it fire within the wait.
        RestartableTimer timer(
            log, 60000, [&] { ++fired; }, false, true);
        if (c.setBeforeRestart) {
            timer.setInterval(20);
            timer.restart();
        } else {
            timer.restart(20);
        }
        EXPECT_TRUE(waitFor([&] { return fired.load() == 1; }));
    }
}

TEST(RestartableTimer, PeriodicStopsFromItsOwnCallback) {
    RecordingLogger log;
    std::atomic<int> fired{0};
    std::unique_ptr<RestartableTimer> timer;
    timer = std::make_unique<RestartableTimer>(
        log, 10,
        [&] {
            if (++fired == 3) {
                timer->stop();
            }
        },
        true, false);
    timer->restart();
    ASSERT_TRUE(waitFor([&] { return fired.load() >= 3; }));
    TickCounter yardstick(log, 10);
    ASSERT_TRUE(yardstick.waitTicks(5));
    EXPECT_EQ(fired.load(), 3);
}

TEST(RestartableTimer, OneShotRestartedFromItsOwnCallback) {
    RecordingLogger log;
    std::atomic<int> fired{0};
    std::unique_ptr<RestartableTimer> timer;
    timer = std::make_unique<RestartableTimer>(
        log, 10,
        [&] {
            if (++fired < 3) {
                timer->restart();
            }
        },
        false, false);
    timer->restart();
    ASSERT_TRUE(waitFor([&] { return fired.load() >= 3; }));
    TickCounter yardstick(log, 10);
    ASSERT_TRUE(yardstick.waitTicks(5));
    EXPECT_EQ(fired.load(), 3);
}

TEST(RestartableTimer, SetPeriodicTakesEffectAtTheNextPeriod) {
    RecordingLogger log;
    std::atomic<int> fired{0};
    std::unique_ptr<RestartableTimer> timer;
    timer = std::make_unique<RestartableTimer>(
        log, 10,
        [&] {
            if (++fired == 2) {
                timer->setPeriodic(false);  // this call ends the periods
            }
        },
        true, false);
    timer->restart();
    ASSERT_TRUE(waitFor([&] { return fired.load() >= 2; }));
    TickCounter yardstick(log, 10);
    ASSERT_TRUE(yardstick.waitTicks(5));
    EXPECT_EQ(fired.load(), 2);
}

TEST(RestartableTimer, ExceptionInTheCallbackIsLoggedAndTheTimerGoesOn) {
    RecordingLogger log;
    std::atomic<int> fired{0};
    RestartableTimer timer(
        log, 10,
        [&] {
            if (++fired == 1) {
                throw std::runtime_error("refresh failed");
            }
        },
        true, true);
    ASSERT_TRUE(waitFor([&] { return fired.load() >= 3; }));
    EXPECT_EQ(log.count("[ERROR] Exception caught: refresh failed"), 1);
}

TEST(RestartableTimer, EmptyCallbackIsLoggedNotFatal) {
    RecordingLogger log;
    RestartableTimer timer(log, 1, nullptr, false, true);
    EXPECT_TRUE(waitFor([&] { return log.lines().size() == 1; }));
    EXPECT_EQ(log.lines().front().rfind("[ERROR] Exception caught: ", 0), 0u);
}

TEST(RestartableTimer, DestructionWaitsForARunningCallback) {
    RecordingLogger log;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    auto timer = std::make_unique<RestartableTimer>(
        log, 1,
        [&] {
            entered.set_value();
            released.wait();
            finished = true;
        },
        false, true);
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    auto destroyed = std::async(std::launch::async, [&] { timer.reset(); });
    EXPECT_EQ(destroyed.wait_for(0s), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(destroyed.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(finished.load());
}

TEST(RestartableTimer, DestructionDropsAPendingDeadline) {
    RecordingLogger log;
    std::atomic<int> fired{0};
    auto destroyed = std::async(std::launch::async, [&] {
        RestartableTimer timer(
            log, 60000, [&] { ++fired; }, true, true);
    });
    ASSERT_EQ(destroyed.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fired.load(), 0);
}

}  // namespace
