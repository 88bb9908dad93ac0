#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/thread/ReusableThread.h"
#include "testing/RecordingLogger.h"
#include "testing/WaitFor.h"

using qim::foundation::ReusableThread;
using qim::foundation::ReusableThreadResult;
using qim::testing::RecordingLogger;
using qim::testing::waitFor;
using namespace std::chrono_literals;

namespace {

// A task that reports its thread id and then holds until the test releases it.
struct HeldTask {
    std::promise<std::string> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    auto body() {
        return [this] {
            std::ostringstream id;
            id << std::this_thread::get_id();
            started.set_value(id.str());
            released.wait();
        };
    }
};

TEST(ReusableThread, BusyWhileTaskRunsAndTaskIsLeftAlone) {
    RecordingLogger log;
    ReusableThread thread;
    HeldTask held;
    auto startedId = held.started.get_future();
    ASSERT_EQ(thread.start(false, log, held.body()), ReusableThreadResult::STARTED);
    ASSERT_EQ(startedId.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(thread.isRunning());

    bool secondRan = false;
    EXPECT_EQ(thread.start(false, log, [&secondRan] { secondRan = true; }), ReusableThreadResult::BUSY);
    EXPECT_TRUE(thread.isRunning());

    held.release.set_value();
    ASSERT_TRUE(waitFor([&] { return !thread.isRunning(); }));
    EXPECT_FALSE(secondRan);
    EXPECT_TRUE(log.lines().empty());
}

TEST(ReusableThread, WaitingStartLogsAndRunsAfterThePrevious) {
    RecordingLogger log;
    ReusableThread thread;
    HeldTask held;
    auto startedId = held.started.get_future();
    ASSERT_EQ(thread.start(false, log, held.body()), ReusableThreadResult::STARTED);
    ASSERT_EQ(startedId.wait_for(5s), std::future_status::ready);
    const std::string firstId = startedId.get();

    std::atomic<bool> firstEnded{false};
    std::promise<bool> secondSawFirstEnded;
    auto secondResult = std::async(std::launch::async, [&] {
        return thread.start(true, log, [&] { secondSawFirstEnded.set_value(firstEnded.load()); });
    });
    const std::string waiting = "[DEBUG] Waiting for previous thread: " + firstId + ", to finish...";
    ASSERT_TRUE(waitFor([&] { return log.count(waiting) == 1; }));
    EXPECT_EQ(secondResult.wait_for(0s), std::future_status::timeout);

    firstEnded = true;
    held.release.set_value();
    ASSERT_EQ(secondResult.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(secondResult.get(), ReusableThreadResult::STARTED);
    auto saw = secondSawFirstEnded.get_future();
    ASSERT_EQ(saw.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(saw.get());
}

TEST(ReusableThread, StartAfterTheTaskEndedIsQuiet) {
    RecordingLogger log;
    ReusableThread thread;
    std::atomic<int> runs{0};
    for (bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "waiting start" : "non-waiting start");
        EXPECT_EQ(thread.start(false, log, [&runs] { ++runs; }), ReusableThreadResult::STARTED);
        ASSERT_TRUE(waitFor([&] { return !thread.isRunning(); }));
        EXPECT_EQ(thread.start(wait, log, [&runs] { ++runs; }), ReusableThreadResult::STARTED);
        ASSERT_TRUE(waitFor([&] { return !thread.isRunning(); }));
    }
    EXPECT_EQ(runs.load(), 4);
    EXPECT_TRUE(log.lines().empty());
}

TEST(ReusableThread, ArgumentsAreCopiedToTheTask) {
    RecordingLogger log;
    ReusableThread thread;
    std::promise<std::string> got;
    std::string word = "delay";
    auto task = [&got](const std::string& w, int n) { got.set_value(w + ":" + std::to_string(n)); };
    ASSERT_EQ(thread.start(false, log, task, word, 7), ReusableThreadResult::STARTED);
    word = "changed";
    auto result = got.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), "delay:7");
}

TEST(ReusableThread, ProducerValueGoesFirstToTheTask) {
    RecordingLogger log;
    ReusableThread thread;
    std::promise<std::string> got;
    const std::function<std::optional<std::string>()> producer = [] { return std::string("bundle.raucb"); };
    auto task = [&got](const std::string& file, int size) {
        got.set_value(file + "/" + std::to_string(size));
    };
    ASSERT_EQ(thread.start(false, log, producer, task, 42), ReusableThreadResult::STARTED);
    auto result = got.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), "bundle.raucb/42");
}

TEST(ReusableThread, ProducerWithoutValueFails) {
    RecordingLogger log;
    ReusableThread thread;
    bool ran = false;
    const std::function<std::optional<int>()> producer = [] { return std::nullopt; };
    EXPECT_EQ(thread.start<int>(false, log, producer, [&ran](int) { ran = true; }),
              ReusableThreadResult::FAILED);
    EXPECT_FALSE(thread.isRunning());
    EXPECT_FALSE(ran);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[WARN] Precondition failed: "});
}

TEST(ReusableThread, ProducerExceptionReachesTheCallerAndNothingStays) {
    RecordingLogger log;
    ReusableThread thread;
    const std::function<std::optional<int>()> producer = []() -> std::optional<int> {
        throw std::runtime_error("disk full");
    };
    EXPECT_THROW(thread.start<int>(false, log, producer, [](int) {}), std::runtime_error);
    EXPECT_FALSE(thread.isRunning());
    // The lock was released: the next start goes through.
    std::atomic<bool> ran{false};
    EXPECT_EQ(thread.start(false, log, [&ran] { ran = true; }), ReusableThreadResult::STARTED);
    EXPECT_TRUE(waitFor([&] { return ran.load(); }));
}

TEST(ReusableThread, ExceptionInTheTaskIsLoggedAndTheProcessGoesOn) {
    RecordingLogger log;
    ReusableThread thread;
    ASSERT_EQ(thread.start(false, log, [] { throw std::runtime_error("install failed"); }),
              ReusableThreadResult::STARTED);
    ASSERT_TRUE(waitFor([&] { return !thread.isRunning(); }));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[ERROR] Exception caught: install failed"});
    EXPECT_EQ(thread.start(false, log, [] {}), ReusableThreadResult::STARTED);
}

TEST(ReusableThread, DestructorWaitsForTheRunningTask) {
    RecordingLogger log;
    std::atomic<bool> finished{false};
    HeldTask held;
    auto startedId = held.started.get_future();
    auto destroyed = std::async(std::launch::async, [&] {
        ReusableThread thread;
        thread.start(false, log, [&] {
            held.body()();
            finished = true;
        });
    });
    ASSERT_EQ(startedId.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(destroyed.wait_for(0s), std::future_status::timeout);
    held.release.set_value();
    ASSERT_EQ(destroyed.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(finished.load());
}

}  // namespace
