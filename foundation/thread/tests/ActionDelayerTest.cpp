#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "foundation/thread/ActionDelayer.h"
#include "foundation/thread/tests/TimerTestSupport.h"
#include "testing/RecordingLogger.h"
#include "testing/WaitFor.h"

using qim::foundation::ActionDelayer;
using qim::testing::RecordingLogger;
using qim::testing::TickCounter;
using qim::testing::waitFor;
using namespace std::chrono_literals;

namespace {

struct DelayerFixture : ::testing::Test {
    RecordingLogger log;
    std::atomic<int> runs{0};
    std::function<void()> action = [this] { ++runs; };
};

TEST_F(DelayerFixture, RunsOnceAfterTheDelay) {
    ActionDelayer delayer(log, 20, action, std::nullopt, false);
    EXPECT_FALSE(delayer.isPending());
    delayer.trigger();
    EXPECT_TRUE(delayer.isPending());
    ASSERT_TRUE(waitFor([&] { return runs.load() == 1; }));
    EXPECT_FALSE(delayer.isPending());
    TickCounter yardstick(log, 20);
    ASSERT_TRUE(yardstick.waitTicks(5));
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(DelayerFixture, WithoutMaximumSteadyTriggersHoldTheAction) {
    ActionDelayer delayer(log, 300, action, std::nullopt, false);
    for (int i = 0; i < 40; ++i) {
        delayer.trigger();
        std::this_thread::sleep_for(10ms);  // pacing only
    }
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(delayer.isPending());
    ASSERT_TRUE(waitFor([&] { return runs.load() == 1; }));
    EXPECT_FALSE(delayer.isPending());
}

TEST_F(DelayerFixture, MaximumDelayEndsAPeriodOfSteadyTriggers) {
    ActionDelayer delayer(log, 300, action, 60u, false);
    // Triggers far closer together than the delay: only the maximum can let the action run.
    const bool ran = waitFor([&] {
        delayer.trigger();
        std::this_thread::sleep_for(5ms);  // pacing only
        return runs.load() >= 1;
    });
    ASSERT_TRUE(ran);
    // A trigger of the loop may have come just after the action and opened one more period.
    ASSERT_TRUE(waitFor([&] { return !delayer.isPending(); }));
    const int afterLoop = runs.load();
    EXPECT_GE(afterLoop, 1);
    EXPECT_LE(afterLoop, 2);
    // The next trigger opens a new pending period, which ends on its own.
    delayer.trigger();
    EXPECT_TRUE(delayer.isPending());
    EXPECT_TRUE(waitFor([&] { return runs.load() == afterLoop + 1; }));
}

TEST_F(DelayerFixture, CancelWhilePendingDropsTheAction) {
    ActionDelayer delayer(log, 20, action, 40u, false);
    delayer.trigger();
    delayer.cancel();
    EXPECT_FALSE(delayer.isPending());
    TickCounter yardstick(log, 20);
    ASSERT_TRUE(yardstick.waitTicks(5));
    EXPECT_EQ(runs.load(), 0);
    delayer.trigger();
    EXPECT_TRUE(delayer.isPending());
    EXPECT_TRUE(waitFor([&] { return runs.load() == 1; }));
}

TEST_F(DelayerFixture, TriggerNowArmsAtConstruction) {
    struct Case {
        const char* name;
        bool cancel;
        int wantRuns;
    };
    const Case kCases[] = {{"left alone", false, 1}, {"cancelled", true, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        runs = 0;
        ActionDelayer delayer(log, 20, action, 1000u, true);
        EXPECT_TRUE(delayer.isPending());
        if (c.cancel) {
            delayer.cancel();
        }
        TickCounter yardstick(log, 20);
        ASSERT_TRUE(yardstick.waitTicks(5));
        EXPECT_TRUE(waitFor([&] { return runs.load() == c.wantRuns; }));
        EXPECT_FALSE(delayer.isPending());
    }
}

TEST_F(DelayerFixture, BothDeadlinesTogetherRunTheActionOnce) {
    ActionDelayer delayer(log, 15, action, 15u, false);
    for (int period = 1; period <= 5; ++period) {
        SCOPED_TRACE(period);
        delayer.trigger();
        ASSERT_TRUE(waitFor([&] { return runs.load() >= period && !delayer.isPending(); }));
    }
    TickCounter yardstick(log, 15);
    ASSERT_TRUE(yardstick.waitTicks(5));
    EXPECT_EQ(runs.load(), 5);
}

TEST_F(DelayerFixture, TriggerFromTheActionOpensANewPeriod) {
    std::unique_ptr<ActionDelayer> delayer;
    delayer = std::make_unique<ActionDelayer>(
        log, 10,
        [&] {
            if (++runs < 3) {
                delayer->trigger();
            }
        },
        100u, false);
    delayer->trigger();
    ASSERT_TRUE(waitFor([&] { return runs.load() >= 3; }));
    TickCounter yardstick(log, 10);
    ASSERT_TRUE(yardstick.waitTicks(5));
    EXPECT_EQ(runs.load(), 3);
}

TEST_F(DelayerFixture, ExceptionInTheActionIsLogged) {
    ActionDelayer delayer(
        log, 10,
        [&] {
            ++runs;
            throw std::runtime_error("log flush failed");
        },
        std::nullopt, true);
    ASSERT_TRUE(waitFor([&] { return runs.load() == 1; }));
    ASSERT_TRUE(waitFor([&] { return log.count("[ERROR] Exception caught: log flush failed") == 1; }));
    delayer.trigger();
    EXPECT_TRUE(waitFor([&] { return runs.load() == 2; }));
}

TEST_F(DelayerFixture, DestructionCancelsAndWaitsForARunningAction) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    auto delayer = std::make_unique<ActionDelayer>(
        log, 1,
        [&] {
            entered.set_value();
            released.wait();
            finished = true;
        },
        std::nullopt, true);
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    auto destroyed = std::async(std::launch::async, [&] { delayer.reset(); });
    EXPECT_EQ(destroyed.wait_for(0s), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(destroyed.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(finished.load());
}

TEST_F(DelayerFixture, DestructionWhilePendingDropsTheAction) {
    { ActionDelayer delayer(log, 20, action, 30u, true); }
    TickCounter yardstick(log, 20);
    ASSERT_TRUE(yardstick.waitTicks(5));
    EXPECT_EQ(runs.load(), 0);
}

}  // namespace
