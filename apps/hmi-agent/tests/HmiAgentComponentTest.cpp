// The front-panel logic with its real neighbours: the LEDs on folders of plain attribute files, the
// boot-loader environment on a plain file, the MQTT client on a real broker and a reboot stub; only the
// reset button's edges come from the test, with windows of a fraction of a second.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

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
// Half a second per window: wide enough for a loaded machine to release inside the one it aims at.
const ResetWindowTimes kWindows{milliseconds(100), milliseconds(600), milliseconds(1100)};
const char* const kAllLeds[] = {"a:green:debug",  "b:orange:debug", "c:red:debug",
                                "d:orange:debug", "e:green:debug",  "f:white:tavrin-logo",
                                "g:white:eth",    "h:white:lora",   "i:white:com"};

class HmiAgentComponentTest : public ::testing::Test {
protected:
    void start(bool badCrc = false) {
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
        button = std::make_unique<ResetButtonManager>(log, std::move(source), kWindows);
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
        ASSERT_TRUE(waitFor([&] { return broker.subscribeCount(kClientId, "bridge/lora/rx") > 0; },
                            std::chrono::seconds(20)));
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
    // Edges a second apart by their time stamps, so that none is taken for a bounce.
    void press() { edges->edge(true, next()); }
    void release() { edges->edge(false, next()); }
    milliseconds next() { return clock += milliseconds(1000); }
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
    milliseconds clock{0};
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
        ASSERT_TRUE(buttonIs(c.window));
        release();
        ASSERT_TRUE(waitFor([&] { return reboots() == rebootsBefore + 1; }));
        EXPECT_EQ(count(c.request), 1);

        // The first uplink and a link flap change the state while the window stays fired.
        WriteLedAttribute(root.path(), "a:green:debug", "shot", "");
        ASSERT_TRUE(waitFor(
            [&] { return publish("bridge/lora/rx") && count("First LoRa uplink received since boot") == 1; },
            std::chrono::seconds(20)));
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

TEST_F(HmiAgentComponentTest, DoubleEdgesAreWarnedAndBouncesDropped) {
    ASSERT_NO_FATAL_FAILURE(start());
    press();
    press();
    EXPECT_EQ(count("Ignoring double press"), 1);
    release();
    release();
    EXPECT_EQ(count("Ignoring double release (not started)"), 1);
    EXPECT_EQ(count("Reset button pressed"), 2);
    EXPECT_EQ(count("Reset button released"), 2);

    // A release 50 ms after the press is a bounce; the one 150 ms after it counts.
    const auto pressedAt = next();
    edges->edge(true, pressedAt);
    edges->edge(false, pressedAt + milliseconds(50));
    EXPECT_EQ(count("Reset button released"), 2);
    edges->edge(false, pressedAt + milliseconds(150));
    EXPECT_EQ(count("Reset button released"), 3);
    EXPECT_EQ(count("Ignoring double release (not started)"), 1);
}

}  // namespace
}  // namespace qim::hmi::testing
