#include <gtest/gtest.h>
#include <net/if.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/hmi-agent/LedsManager.h"
#include "apps/hmi-agent/NetworkLinkMonitor.h"
#include "apps/hmi-agent/NetworkManager.h"
#include "apps/hmi-agent/tests/HmiFixtures.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"
#include "testing/WaitFor.h"

namespace qim::hmi::testing {
namespace {

class LedsManagerTest : public ::testing::Test {
protected:
    void SetUp() override { MakeLedStandIn(root.path()); }
    std::string led(const std::string& name, const std::string& attribute) const {
        return ReadLedAttribute(root.path(), name, attribute);
    }

    qim::testing::TempRoot root;
    qim::testing::RecordingLogger log;
};

TEST_F(LedsManagerTest, BrightnessIsCappedByAReadableMaximumOnly) {
    struct Case {
        const char* title;
        const char* maxBrightness;
        const char* written;
        // Null when the case expects no particular log line.
        const char* line;
    };
    const std::vector<Case> cases = {
        {"readable maximum caps the value", "100", "100", nullptr},
        {"unreadable maximum writes 0", "", "0", nullptr},
        {"negative maximum writes 0", "-5", "0", "Negative value read from max_brightness"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The maximum is replaced before the LED object exists, so the case holds whenever the
        // object reads it. An empty text stands for a maximum that cannot be parsed.
        WriteLedAttribute(root.path(), "g:white:eth", "max_brightness", c.maxBrightness);
        log.clear();
        LinuxLed eth("g:white:eth", log);
        // The request of 200 is above the readable maximum of 100, so 100 is written; without a
        // usable maximum the call still succeeds, but writes 0.
        EXPECT_TRUE(eth.setBrightness(200));
        EXPECT_EQ(led("g:white:eth", "brightness"), c.written);
        EXPECT_EQ(led("g:white:eth", "trigger"), "none");
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(std::string("[ERROR] [g:white:eth] ") + c.line)) << log.all();
        }
    }
}

TEST_F(LedsManagerTest, AStatusLedBlinksTwiceThenStaysOnAndAnUnchangedStateWritesNothing) {
    LedsManager leds(log);
    ASSERT_TRUE(leds.init()) << log.all();
    HmiState state;
    state.eth = true;
    ASSERT_TRUE(leds.applyHmiState(state));
    EXPECT_EQ(led("g:white:eth", "trigger"), "pattern");
    EXPECT_EQ(led("g:white:eth", "repeat"), "2");
    // The pattern is pairs of brightness and milliseconds, where a 0 ms step makes the change
    // abrupt instead of a fade. One round is lit for 1000 ms and dark for 1000 ms, then ends at
    // brightness 1; after two rounds, about 4 s, the LED therefore stays on.
    EXPECT_EQ(led("g:white:eth", "pattern"), "1 1000 1 0 0 1000 0 0 1 0");

    // Something else rewrites the file: a repeated state must not touch it.
    WriteLedAttribute(root.path(), "g:white:eth", "trigger", "untouched");
    log.clear();
    ASSERT_TRUE(leds.applyHmiState(state));
    EXPECT_TRUE(log.has("[TRACE] [led] Already in desired state")) << log.all();
    EXPECT_EQ(led("g:white:eth", "trigger"), "untouched");

    state.eth = false;
    ASSERT_TRUE(leds.applyHmiState(state));
    // The file held "untouched" until now, so "none" proves that a changed state is written again.
    EXPECT_EQ(led("g:white:eth", "trigger"), "none");
    EXPECT_EQ(led("g:white:eth", "brightness"), "0");
}

TEST_F(LedsManagerTest, AMissingLedFailsTheSetUpWhileTheOthersAreWritten) {
    std::filesystem::remove_all(root / "/sys/class/leds/c:red:debug");
    LedsManager leds(log);
    EXPECT_FALSE(leds.init());
    EXPECT_TRUE(log.has("[ERROR] [led] Failed to set initial state of LEDs")) << log.all();
    EXPECT_EQ(led("a:green:debug", "trigger"), "oneshot");
    HmiState state;
    state.button = ResetBtnWindowState::FACTORY_RESET_WINDOW;
    EXPECT_FALSE(leds.applyHmiState(state));
    EXPECT_TRUE(log.has("[ERROR] [led] Failed to set wanted LEDs state")) << log.all();
}

TEST(NetworkLinkMonitorTest, OneThreadForAllCallbacksAndTheDestructorStopsIt) {
    qim::testing::RecordingLogger log;
    auto monitor = std::make_unique<NetworkLinkMonitor>("hmitest0", log);
    EXPECT_FALSE(monitor->registerLinkStatusChangeCallback(nullptr));
    EXPECT_TRUE(log.has("[ERROR] [net/hmitest0] Cannot register null callback for link status changes"));
    ASSERT_TRUE(monitor->registerLinkStatusChangeCallback([](bool) {}));
    ASSERT_TRUE(monitor->registerLinkStatusChangeCallback([](bool) {}));
    // The first valid callback starts the thread and the second joins it; the refused null
    // callback must not have started one, or the count would differ.
    EXPECT_EQ(log.count("[TRACE] [net/hmitest0] Creating monitoring thread"), 1);
    EXPECT_EQ(log.count("[TRACE] [net/hmitest0] Callback added for already-running thread"), 1);
    // The thread logs on its own time, so its readiness is awaited before the monitor is
    // destroyed.
    ASSERT_TRUE(qim::testing::waitFor([&] { return log.has("[TRACE] [net/hmitest0/thread] Ready"); }))
        << log.all();
    EXPECT_FALSE(monitor->isLinkUp());
    EXPECT_TRUE(log.has("[ERROR] [net/hmitest0] Failed to get interface flags: No such device")) << log.all();
    monitor.reset();
    // Checked without waiting: the destructor may return only after the thread has seen the stop.
    // The log is declared before the monitor and so outlives it.
    EXPECT_TRUE(log.has("[TRACE] [net/hmitest0/thread] Stop asked")) << log.all();
}

TEST(NetworkManagerTest, TheRootCanNameAnotherInterfaceToWatch) {
    // The index is looked up rather than fixed, and the string must outlive the cases, which keep
    // a pointer into it.
    const std::string loopback = std::to_string(if_nametoindex("lo"));
    struct Case {
        const char* title;
        const char* ifindex;  // the file's text; none: no file
        bool up;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"no file: the interface itself", nullptr, false,
         "[ERROR] [network/net/hmitest0] Failed to get interface flags: No such device"},
        {"the loopback's index", loopback.c_str(), true,
         "[INFO] [network] Watching the link of lo in place of hmitest0"},
        {"an index of no interface", "999999", false,
         "[ERROR] [network/net/hmitest0] Failed to get interface flags: No such device"},
        {"not an index", "lo", false,
         "[ERROR] [network/net/hmitest0] Failed to get interface flags: No such device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // A new root per case keeps an ifindex file of one case from reaching the next, above all
        // the case that needs no file.
        qim::testing::TempRoot root;
        if (c.ifindex != nullptr) {
            root.writeFile("/sys/class/net/hmitest0/ifindex", std::string(c.ifindex) + "\n");
        }
        qim::testing::RecordingLogger log;
        NetworkManager network(log, "hmitest0");
        // Only an index that belongs to an interface redirects the watch. No file, 999999 and "lo"
        // all fall back to hmitest0, whose failed lookup reads as link down.
        EXPECT_EQ(network.isLinkUp(), c.up);
        EXPECT_TRUE(log.has(c.line)) << log.all();
    }
}

}  // namespace
}  // namespace qim::hmi::testing
