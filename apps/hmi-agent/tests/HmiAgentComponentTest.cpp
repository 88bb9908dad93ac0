// The front-panel logic with its real neighbours: the LEDs on folders of plain attribute files, the
// boot-loader environment on a plain file, the MQTT client on a real broker and a reboot stub; only the
// reset button's edges come from the test, and the button's debounce and windows run on a clock the test
// moves by hand, so that no release lands in another window however late the machine runs the test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/hmi-agent/HmiAgent.h"
#include "apps/hmi-agent/LedsManager.h"
#include "apps/hmi-agent/NetworkManager.h"
#include "apps/hmi-agent/ResetButtonManager.h"
#include "apps/hmi-agent/UBootEnvManager.h"
#include "apps/hmi-agent/tests/HmiFixtures.h"
#include "bridge/core/BridgeEventManager.h"
#include "foundation/mqtt/ChirpStackMqttManager.h"
#include "foundation/mqtt/MqttManager.h"
#include "foundation/sys/SystemManager.h"
#include "testing/ChildProcess.h"
#include "testing/MosquittoBroker.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"
#include "testing/WaitFor.h"

namespace qim::hmi::testing {
namespace {

using qim::testing::waitFor;
using S = ResetBtnWindowState;
using std::chrono::milliseconds;

constexpr const char* kClientId = "hmi-component-test";
constexpr int kLogoMax = 77;
// A second per window on the test's clock; a press is held to the middle of the window it aims at.
const ResetWindowTimes kWindows{milliseconds(1000), milliseconds(2000), milliseconds(3000)};
constexpr milliseconds kInRebootWindow{1500};
constexpr milliseconds kInFactoryResetWindow{2500};
constexpr milliseconds kPastTheWindows{3500};
const char* const kAllLeds[] = {"a:green:debug",  "b:orange:debug", "c:red:debug",
                                "d:orange:debug", "e:green:debug",  "f:white:tavrin-logo",
                                "g:white:eth",    "h:white:lora",   "i:white:com"};

class HmiAgentComponentTest : public ::testing::Test {
protected:
    void start(bool badCrc = false, ResetWindowTimes windows = kWindows) {
        MakeLedStandIn(root.path(), {{"f:white:tavrin-logo", kLogoMax}});
        WriteUBootEnvironment(config(), root / "/dev/mmcblk0boot1", {{"bootdelay", "1"}}, badCrc);
        const auto& log = logs.manager;
        mqtt = std::make_unique<foundation::MqttManager>(
            foundation::MqttSettings{"127.0.0.1", broker.port(), 2}, log, kClientId);
        ASSERT_TRUE(mqtt->init());
        chirpStack = std::make_unique<foundation::ChirpStackMqttManager>(log, *mqtt);
        events = std::make_unique<bridge::core::BridgeEventManager>(log, *mqtt);
        leds = std::make_unique<LedsManager>(log);
        ASSERT_TRUE(leds->init()) << logs.sink->all();
        auto source = std::make_unique<FakeEdgeSource>();
        edges = source.get();
        button = std::make_unique<ResetButtonManager>(log, std::move(source), windows,
                                                      [this] { return clock.now(); });
        ASSERT_TRUE(button->init());
        network = std::make_unique<NetworkManager>(log, "hmitest0");
        system = std::make_unique<foundation::SystemManager>(
            log, WriteRebootStub(root / "//usr/bin/reboot", marker()));
        uboot = std::make_unique<UBootEnvManager>(log, config());
        ASSERT_EQ(uboot->init(), true);
        agent =
            std::make_unique<HmiAgent>(*events, *chirpStack, *network, *button, *leds, *system, *uboot, log);
        ASSERT_TRUE(agent->init()) << logs.sink->all();
        ASSERT_TRUE(mqtt->start());
        ASSERT_TRUE(waitFor([&] { return broker.subscribeCount(kClientId, "bridge/lora/rx") > 0; }));
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cerr << logs.sink->all() << std::endl;
        }
        // Every thread that calls into the agent ends before it goes.
        if (mqtt) {
            mqtt->stop();
        }
        network.reset();
        button.reset();
        agent.reset();
    }

    std::string config() const { return (root / "/etc/fw_env.config").string(); }
    std::filesystem::path marker() const { return root / "/reboot.calls"; }
    int reboots() const { return CountLines(marker()); }
    int count(const std::string& message) const {
        int n = 0;
        for (const auto& e : logs.sink->entries()) {
            n += e.message == message ? 1 : 0;
        }
        return n;
    }
    std::string led(const std::string& name, const std::string& attribute) const {
        return ReadLedAttribute(root.path(), name, attribute);
    }
    bool buttonIs(S::Enum state) const {
        return waitFor([&] { return agent->currentState().button == state; });
    }
    // An edge stamped with the test's clock.
    void edge(bool pressed) { edges->edge(pressed, clock.now()); }
    void advance(std::chrono::steady_clock::duration by) {
        clock.advance(by);
        button->onClockMoved();
    }
    // An edge, the debounce time on the test's clock, and the wait until the button manager has acted on
    // the settled level.
    void press() {
        const int before = count("Reset button pressed");
        pressedAt = clock.now();
        edge(true);
        advance(ResetButtonManager::kDebounce);
        ASSERT_TRUE(waitFor([&] { return count("Reset button pressed") == before + 1; }));
    }
    void release() {
        const int before = count("Reset button window thread stopped");
        edge(false);
        advance(ResetButtonManager::kDebounce);
        ASSERT_TRUE(waitFor([&] { return count("Reset button window thread stopped") == before + 1; }));
    }
    // The test's clock moved to this long after the last press.
    void holdUntil(milliseconds sincePress) { advance(pressedAt + sincePress - clock.now()); }
    // The line settles on the test's clock; the real pause lets a manager that would act on it do so.
    void settle() {
        advance(ResetButtonManager::kDebounce * 4);
        std::this_thread::sleep_for(ResetButtonManager::kDebounce * 4);
    }
    std::optional<std::string> factoryResetVariable() const {
        UBootEnvManager reader(logs.manager, config());
        reader.init();
        return reader.getVariable("FACTORY_RESET");
    }
    bool publish(const std::string& topic) const {
        return qim::testing::runProgram({"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                         std::to_string(broker.port()), "-t", topic, "-n"}) == 0;
    }

    qim::testing::TempRoot root;
    ManualClock clock;
    std::chrono::steady_clock::time_point pressedAt;
    qim::testing::RecordingLoggerManager logs;
    qim::testing::MosquittoBroker broker;
    std::unique_ptr<foundation::MqttManager> mqtt;
    std::unique_ptr<foundation::ChirpStackMqttManager> chirpStack;
    std::unique_ptr<bridge::core::BridgeEventManager> events;
    std::unique_ptr<LedsManager> leds;
    FakeEdgeSource* edges = nullptr;
    std::unique_ptr<ResetButtonManager> button;
    std::unique_ptr<NetworkManager> network;
    std::unique_ptr<foundation::SystemManager> system;
    std::unique_ptr<UBootEnvManager> uboot;
    std::unique_ptr<HmiAgent> agent;
};

TEST_F(HmiAgentComponentTest, ReleasesInEachWindow) {
    ASSERT_NO_FATAL_FAILURE(start());

    // Released before the first window: nothing.
    press();
    release();
    EXPECT_EQ(count("Reset button pressed"), 1);
    EXPECT_EQ(count("Reset button released"), 1);
    EXPECT_EQ(agent->currentState().button, S::IDLE);
    EXPECT_EQ(count("RESET button window state changed to REBOOT_WINDOW"), 0);

    // In the reboot window: one reboot.
    press();
    holdUntil(kInRebootWindow);
    ASSERT_TRUE(buttonIs(S::REBOOT_WINDOW));
    release();
    EXPECT_EQ(agent->currentState().button, S::REBOOT_WINDOW_FIRED);
    EXPECT_EQ(count("Reset button released during reboot window"), 1);
    EXPECT_EQ(count("RESET button window state changed to REBOOT_WINDOW_FIRED"), 1);
    EXPECT_EQ(count("Reboot requested via RESET button"), 1);
    ASSERT_TRUE(waitFor([&] { return reboots() == 1; }));
    EXPECT_FALSE(factoryResetVariable().has_value());

    // In the factory-reset window: the flag, then a reboot.
    press();
    holdUntil(kInFactoryResetWindow);
    ASSERT_TRUE(buttonIs(S::FACTORY_RESET_WINDOW));
    EXPECT_EQ(count("RESET button window state changed to REBOOT_WINDOW"), 2);
    release();
    EXPECT_EQ(agent->currentState().button, S::FACTORY_RESET_WINDOW_FIRED);
    EXPECT_EQ(count("Reset button released during factory reset window"), 1);
    EXPECT_EQ(count("Factory reset requested via RESET button"), 1);
    EXPECT_EQ(factoryResetVariable(), "1");
    ASSERT_TRUE(waitFor([&] { return reboots() == 2; }));

    // Held past the last window: back to idle while held; the release does nothing.
    press();
    holdUntil(kPastTheWindows);
    ASSERT_TRUE(waitFor([&] { return count("RESET button window state changed to IDLE") == 1; }));
    EXPECT_EQ(count("RESET button window state changed to FACTORY_RESET_WINDOW"), 2);
    release();
    EXPECT_EQ(agent->currentState().button, S::IDLE);
    EXPECT_EQ(count("Reboot requested via RESET button"), 1);
    EXPECT_EQ(count("Factory reset requested via RESET button"), 1);
    EXPECT_EQ(count("Failed to fully apply new HMI state"), 0);
    EXPECT_EQ(reboots(), 2);
}

TEST_F(HmiAgentComponentTest, AnEnvironmentThatCannotBeWrittenStopsTheFactoryReset) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    press();
    holdUntil(kInFactoryResetWindow);
    ASSERT_TRUE(buttonIs(S::FACTORY_RESET_WINDOW));
    release();
    EXPECT_EQ(count("Failed to set factory reset flag in U-Boot environment"), 1);
    EXPECT_EQ(count("Failed to fully apply new HMI state"), 1);
    EXPECT_EQ(agent->currentState().button, S::FACTORY_RESET_WINDOW_FIRED);
    EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(HmiAgentComponentTest, AFiredWindowActsOnceWhateverChangesAfterIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        S::Enum window;
        const char* request;
    };
    for (const Case c : {Case{S::REBOOT_WINDOW, "Reboot requested via RESET button"},
                         Case{S::FACTORY_RESET_WINDOW, "Factory reset requested via RESET button"}}) {
        SCOPED_TRACE(c.request);
        const int rebootsBefore = reboots();
        press();
        holdUntil(c.window == S::REBOOT_WINDOW ? kInRebootWindow : kInFactoryResetWindow);
        ASSERT_TRUE(buttonIs(c.window));
        release();
        ASSERT_TRUE(waitFor([&] { return reboots() == rebootsBefore + 1; }));
        EXPECT_EQ(count(c.request), 1);

        // The first uplink and a link flap change the state while the window stays fired.
        WriteLedAttribute(root.path(), "a:green:debug", "shot", "");
        ASSERT_TRUE(waitFor([&] {
            return publish("bridge/lora/rx") && count("First LoRa uplink received since boot") == 1;
        }));
        agent->onEthernetLinkUpDownEvent(true);
        agent->onEthernetLinkUpDownEvent(false);
        EXPECT_EQ(count("Ethernet link is now DOWN"), c.window == S::REBOOT_WINDOW ? 1 : 2);
        // The uplink's handler has applied its state once its flash is written (not in the factory state).
        if (c.window == S::REBOOT_WINDOW) {
            ASSERT_TRUE(waitFor([&] { return led("a:green:debug", "shot") == "x"; }));
        }
        EXPECT_EQ(count(c.request), 1);
        EXPECT_EQ(reboots(), rebootsBefore + 1);
    }
}

TEST_F(HmiAgentComponentTest, TheFactoryResetWindowBlinksAllLedsTogether) {
    ASSERT_NO_FATAL_FAILURE(start());
    press();
    holdUntil(kInFactoryResetWindow);
    ASSERT_TRUE(buttonIs(S::FACTORY_RESET_WINDOW));
    const std::string logoPattern =
        std::to_string(kLogoMax) + " 500 " + std::to_string(kLogoMax) + " 0 0 500 0 0";
    // The state changes before the LEDs are written; the logo is started last.
    ASSERT_TRUE(waitFor([&] { return led("f:white:tavrin-logo", "pattern") == logoPattern; }));
    for (const char* name : kAllLeds) {
        SCOPED_TRACE(name);
        EXPECT_EQ(led(name, "trigger"), "pattern");
        EXPECT_EQ(led(name, "repeat"), "-1");
        EXPECT_EQ(led(name, "pattern"),
                  std::string(name) == "f:white:tavrin-logo" ? logoPattern : "1 500 1 0 0 500 0 0");
    }
    // Flashes would break the common blinking.
    for (const char* name : {"a:green:debug", "b:orange:debug", "d:orange:debug", "e:green:debug"}) {
        WriteLedAttribute(root.path(), name, "shot", "");
    }
    agent->onLoraRxEvent();
    agent->onLoraTxEvent();
    agent->onComRxEvent();
    agent->onComTxEvent();
    for (const char* name : {"a:green:debug", "b:orange:debug", "d:orange:debug", "e:green:debug"}) {
        EXPECT_EQ(led(name, "shot"), "") << name;
    }

    // Held past the last window: the idle feedback comes back, and flashes with it.
    holdUntil(kPastTheWindows);
    ASSERT_TRUE(buttonIs(S::IDLE));
    release();
    ASSERT_TRUE(waitFor([&] { return led("c:red:debug", "trigger") == "panic"; }));
    EXPECT_EQ(led("f:white:tavrin-logo", "pattern"), "0 1000 255 1000 255 1000");
    EXPECT_EQ(led("a:green:debug", "trigger"), "oneshot");
    EXPECT_EQ(led("c:red:debug", "trigger"), "panic");
    EXPECT_EQ(led("h:white:lora", "trigger"), "none");
    EXPECT_EQ(led("h:white:lora", "brightness"), "255");
    agent->onLoraRxEvent();
    EXPECT_EQ(led("a:green:debug", "shot"), "x");
    EXPECT_EQ(reboots(), 0);
}

TEST_F(HmiAgentComponentTest, BouncesAndShortTapsMakeNoPressAndPressesPairWithReleases) {
    // The appliance's window times: no press here is held long enough to open one.
    ASSERT_NO_FATAL_FAILURE(start(false, ResetWindowTimes{}));
    struct Case {
        const char* title;
        std::vector<bool> edges;  // sent back to back, each moving the level
        int presses;              // settled presses and releases logged after the case
        int releases;
    };
    const std::vector<Case> cases = {
        {"a press reported twice", {true, true}, 1, 0},
        {"its release reported twice", {false, false}, 1, 1},
        {"a bouncing press", {true, false, true, false, true}, 2, 1},
        {"a bouncing release", {false, true, false}, 2, 2},
        {"a tap within the debounce time", {true, false}, 2, 2},
        {"a release edge while up", {false}, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        for (const bool pressed : c.edges) {
            edge(pressed);
        }
        advance(ResetButtonManager::kDebounce);
        EXPECT_TRUE(waitFor([&] {
            return count("Reset button pressed") == c.presses && count("Reset button released") == c.releases;
        }));
        // And nothing more once the line has long settled.
        settle();
        EXPECT_EQ(count("Reset button pressed"), c.presses);
        EXPECT_EQ(count("Reset button released"), c.releases);
    }
    // No window was left running: past the reboot window's time the state is still the idle one.
    advance(ResetWindowTimes{}.reboot + milliseconds(500));
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(count("Ignoring double press"), 0);
    EXPECT_EQ(count("Ignoring double release (not started)"), 0);
    EXPECT_EQ(count("RESET button window state changed to REBOOT_WINDOW"), 0);
    EXPECT_EQ(agent->currentState().button, S::IDLE);
}

// The button as a user at the appliance would try it, with the appliance's window times.
TEST_F(HmiAgentComponentTest, ATapLeavesNoWindowOpenForTheNextPress) {
    ASSERT_NO_FATAL_FAILURE(start(false, ResetWindowTimes{}));
    // Both edges at the same moment: shorter than the debounce time.
    edge(true);
    edge(false);
    // Pressed again once the tap's windows would have reached the factory reset, and held 3 s.
    advance(std::chrono::seconds(8));
    ASSERT_TRUE(
        waitFor([&] { return count("Reset button edges without a change of its settled level") == 1; }));
    press();
    holdUntil(std::chrono::seconds(3));
    release();
    EXPECT_EQ(count("Reset button pressed"), 1);
    EXPECT_EQ(count("Reset button released"), 1);
    EXPECT_EQ(count("RESET button window state changed to REBOOT_WINDOW"), 0);
    EXPECT_EQ(agent->currentState().button, S::IDLE);

    // A 12 s hold is still a factory reset.
    press();
    holdUntil(std::chrono::seconds(12));
    release();
    EXPECT_EQ(agent->currentState().button, S::FACTORY_RESET_WINDOW_FIRED);
    EXPECT_EQ(count("Factory reset requested via RESET button"), 1);
    EXPECT_EQ(factoryResetVariable(), "1");
    ASSERT_TRUE(waitFor([&] { return reboots() == 1; }));
    EXPECT_EQ(count("Reboot requested via RESET button"), 0);
}

}  // namespace
}  // namespace qim::hmi::testing
