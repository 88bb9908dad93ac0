// The reset button's manager alone, its edges from the test: releases at the edges of the windows, with
// the appliance's window times and debounce, and the manager's teardown while edges still come.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/hmi-agent/ResetButtonManager.h"
#include "apps/hmi-agent/tests/HmiFixtures.h"
#include "testing/RecordingLogger.h"
#include "testing/WaitFor.h"

namespace qim::hmi::testing {
namespace {

using qim::testing::waitFor;
using S = ResetBtnWindowState;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

int Count(const qim::testing::RecordingLogger& log, const std::string& message) {
    int n = 0;
    for (const auto& e : log.entries()) {
        n += e.message == message ? 1 : 0;
    }
    return n;
}

// One press, held until `release` after its first edge, the release bouncing or not; the states the
// manager reported.
struct Hold {
    qim::testing::RecordingLogger log;
    std::shared_ptr<FakeEdgeSource::Line> line;
    std::unique_ptr<ResetButtonManager> button;
    std::mutex mutex;
    std::vector<S::Enum> states;

    Hold() {
        auto source = std::make_unique<FakeEdgeSource>();
        line = source->line;
        button = std::make_unique<ResetButtonManager>(log, std::move(source));
        button->setStateCallback([this](S::Enum state) {
            std::lock_guard lock(mutex);
            states.push_back(state);
        });
    }
    std::vector<S::Enum> reported() {
        std::lock_guard lock(mutex);
        return states;
    }
    // Each edge is stamped with the time it is meant for, as the kernel stamps it, also when this
    // thread wakes late. Gives how late the latest of the release's edges was handed over.
    milliseconds run(milliseconds release, bool bounce) {
        const auto t0 = Clock::now();
        line->edge(true, t0);
        std::vector<milliseconds> releaseEdges = {release};
        if (bounce) {
            releaseEdges = {release, release + milliseconds(20), release + milliseconds(45)};
        }
        bool pressed = true;
        milliseconds late{0};
        for (const auto at : releaseEdges) {
            std::this_thread::sleep_until(t0 + at);
            pressed = !pressed;
            line->edge(pressed, t0 + at);
            late = std::max(late, std::chrono::duration_cast<milliseconds>(Clock::now() - (t0 + at)));
        }
        return late;
    }
};

// Whether `states` is `expected` with some of its states left out, the order kept.
bool Within(const std::vector<S::Enum>& states, const std::vector<S::Enum>& expected) {
    std::size_t at = 0;
    for (const auto state : states) {
        while (at < expected.size() && expected[at] != state) {
            ++at;
        }
        if (at == expected.size()) {
            return false;
        }
        ++at;
    }
    return true;
}

std::string Names(const std::vector<S::Enum>& states) {
    std::string out;
    for (const auto state : states) {
        out += out.empty() ? "" : ", ";
        out += S::Name(state);
    }
    return "[" + out + "]";
}

// A release counts in the window open at its first edge, not in the one open once the line has been
// quiet for the debounce time, and the states shown say so: a window whose opening came after the
// release's first edge is never shown, so a release at a boundary shows one window or the other.
TEST(ResetButtonManagerTest, AReleaseCountsInTheWindowOfItsFirstEdge) {
    struct Case {
        const char* name;
        milliseconds release;
        bool bounce;
        std::optional<S::Enum> fired;
        // What is shown, in order; a window thread that wakes after the release has been acted on
        // shows fewer of the windows (none after the release's own).
        std::vector<S::Enum> shown;
    };
    const std::vector<S::Enum> reboot = {S::REBOOT_WINDOW, S::REBOOT_WINDOW_FIRED};
    const std::vector<S::Enum> factory = {S::REBOOT_WINDOW, S::FACTORY_RESET_WINDOW,
                                          S::FACTORY_RESET_WINDOW_FIRED};
    const std::vector<S::Enum> closed = {S::REBOOT_WINDOW, S::FACTORY_RESET_WINDOW, S::IDLE};
    const std::vector<Case> cases = {
        {"just before the reboot window", milliseconds(4950), false, std::nullopt, {}},
        {"just before the reboot window, bouncing", milliseconds(4950), true, std::nullopt, {}},
        {"just inside the reboot window", milliseconds(5050), false, S::REBOOT_WINDOW_FIRED, reboot},
        {"just inside the reboot window, bouncing", milliseconds(5050), true, S::REBOOT_WINDOW_FIRED, reboot},
        {"at the end of the reboot window", milliseconds(9950), false, S::REBOOT_WINDOW_FIRED, reboot},
        {"at the end of the reboot window, bouncing", milliseconds(9950), true, S::REBOOT_WINDOW_FIRED,
         reboot},
        {"just inside the factory-reset window", milliseconds(10050), false, S::FACTORY_RESET_WINDOW_FIRED,
         factory},
        {"just inside the factory-reset window, bouncing", milliseconds(10050), true,
         S::FACTORY_RESET_WINDOW_FIRED, factory},
        {"at the end of the factory-reset window", milliseconds(14950), false, S::FACTORY_RESET_WINDOW_FIRED,
         factory},
        {"at the end of the factory-reset window, bouncing", milliseconds(14950), true,
         S::FACTORY_RESET_WINDOW_FIRED, factory},
        {"just after the windows closed", milliseconds(15050), false, std::nullopt, closed},
        {"just after the windows closed, bouncing", milliseconds(15050), true, std::nullopt, closed},
    };
    // The releases are 50 ms from the boundaries and the bounces 20 and 25 ms apart: an edge handed
    // over later than this (the test's thread woke late) may reach the manager after the boundary or
    // split a bounce train, and the case says nothing.
    constexpr milliseconds kLate{40};
    // All holds at once: each takes up to the windows' 15 s. A case whose edges were handed over late
    // is run again, twice at most.
    std::vector<std::size_t> pending(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        pending[i] = i;
    }
    for (int round = 0; round < 3 && !pending.empty(); ++round) {
        std::vector<std::unique_ptr<Hold>> holds;
        for (std::size_t n = 0; n < pending.size(); ++n) {
            holds.push_back(std::make_unique<Hold>());
            ASSERT_TRUE(holds.back()->button->init());
        }
        std::vector<milliseconds> late(pending.size());
        std::vector<std::thread> threads;
        for (std::size_t n = 0; n < pending.size(); ++n) {
            threads.emplace_back([&, n] {
                const Case& c = cases[pending[n]];
                late[n] = holds[n]->run(c.release, c.bounce);
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        std::vector<std::size_t> again;
        for (std::size_t n = 0; n < pending.size(); ++n) {
            const Case& c = cases[pending[n]];
            Hold& hold = *holds[n];
            SCOPED_TRACE(c.name);
            if (late[n] > kLate) {
                std::printf("%s: an edge handed over %lld ms late, %s\n", c.name,
                            static_cast<long long>(late[n].count()), round < 2 ? "run again" : "not judged");
                again.push_back(pending[n]);
                continue;
            }
            ASSERT_TRUE(waitFor([&] { return Count(hold.log, "Reset button window thread stopped") == 1; }))
                << hold.log.all();
            EXPECT_EQ(Count(hold.log, "Reset button pressed"), 1);
            EXPECT_EQ(Count(hold.log, "Reset button released"), 1);
            const auto states = hold.reported();
            int fired = 0;
            for (const auto state : states) {
                fired += state == S::REBOOT_WINDOW_FIRED || state == S::FACTORY_RESET_WINDOW_FIRED ? 1 : 0;
            }
            if (c.fired) {
                EXPECT_EQ(fired, 1) << hold.log.all();
                ASSERT_FALSE(states.empty());
                EXPECT_EQ(states.back(), *c.fired) << hold.log.all();
            } else {
                EXPECT_EQ(fired, 0) << hold.log.all();
                // No window is left open by a release that came before it.
                EXPECT_TRUE(states.empty() || states.back() == S::IDLE) << hold.log.all();
            }
            EXPECT_TRUE(Within(states, c.shown))
                << Names(states) << " shown, " << Names(c.shown) << " expected\n"
                << hold.log.all();
        }
        pending = again;
    }
}

// The edge source is stopped before the manager goes: an edge that comes meanwhile never reaches it.
TEST(ResetButtonManagerTest, NoEdgeReachesTheManagerOnceItIsGone) {
    qim::testing::RecordingLogger log;
    auto source = std::make_unique<FakeEdgeSource>();
    const auto line = source->line;
    auto button = std::make_unique<ResetButtonManager>(log, std::move(source));
    ASSERT_TRUE(button->init());
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    // A watcher's thread that keeps handing edges over, through the manager's teardown.
    std::thread watcher([&] {
        bool pressed = false;
        while (!done) {
            pressed = !pressed;
            line->edge(pressed);
            ++sent;
        }
    });
    ASSERT_TRUE(waitFor([&] { return sent > 100; }));
    button.reset();
    EXPECT_FALSE(line->listening());
    const int after = sent;
    ASSERT_TRUE(waitFor([&] { return sent > after + 100; }));
    done = true;
    watcher.join();
}

}  // namespace
}  // namespace qim::hmi::testing
