// The real hmi-agent binary: on a root where none of its devices exists, and inside a network namespace
// of its own with a veth pair as its Ethernet link, a broker, LED folders and a boot-loader environment.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "apps/hmi-agent/tests/HmiFixtures.h"
#include "apps/hmi-agent/tests/HmiProgramFixture.h"
#include "testing/LoopbackPort.h"
#include "testing/MosquittoBroker.h"
#include "testing/TempRoot.h"
#include "testing/TextSearch.h"
#include "testing/WaitFor.h"

namespace qim::hmi::testing {
namespace {

using qim::testing::Contains;
using qim::testing::Occurrences;
using qim::testing::runProgram;
using qim::testing::waitFor;
using std::chrono::seconds;

constexpr const char* kIp = "/usr/sbin/ip";
// The line break after the level tag is part of the message, so the text searched for has to
// contain it too.
constexpr const char* kClosing1 = "[INFO] \nCtrl+C received, gracefully stopping... Press again to kill.";
constexpr const char* kClosing2 = "[INFO] hmi-agent app closing...";

// Each pass starts a new agent on a port without a broker and ends it with one of the two signals;
// both must lead to the same orderly exit.
TEST_F(HmiProgramTest, RunsOnARootWithNothingPresentAndStopsOnEitherSignal) {
    for (const int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signalNumber == SIGINT ? "SIGINT" : "SIGTERM");
        const qim::testing::LoopbackPort noBroker;
        ASSERT_NO_FATAL_FAILURE(configureBroker("127.0.0.1", noBroker.port()));
        ASSERT_NO_FATAL_FAILURE(startAgent());
        const std::string config = (root->path() / "etc/fw_env.config.mmc").string();
        const std::vector<std::string> lines = {
            "[ERROR] [led] Failed to set initial state of LEDs",
            "[WARN] [resetBtn] GPIO 'PH14' not found",
            "[ERROR] [resetBtn] GPIO not found",
            "[ERROR] [mqtt] Failed to connect to MQTT server at 127.0.0.1:",
            " for configuration file " + config,
        };
        for (const auto& line : lines) {
            EXPECT_TRUE(agent->waitForOutput(line)) << line;
        }
        // The last text waited for above is the end of this same log line, so its start is already
        // there. The line is checked in two parts because the error code between them is left
        // open.
        EXPECT_TRUE(Contains(output(), "[ERROR] [uboot] U-Boot read config failed with code -"));
        // Until a program has installed its handlers, SIGINT and SIGTERM kill it by default, and
        // the exit status would not be 0.
        ASSERT_TRUE(waitUntilStoppable());
        EXPECT_TRUE(agent->running());

        agent->signal(signalNumber);
        EXPECT_EQ(EndStatus(*agent), 0);
        EXPECT_EQ(Occurrences(output(), kClosing1), 1);
        EXPECT_EQ(Occurrences(output(), kClosing2), 1);
        // Both texts occur exactly once, so comparing their first positions proves their order.
        EXPECT_LT(output().find(kClosing1), output().find(kClosing2));
    }
}

// The local run's hook lays the root out the way the appliance's is: then only the reset button, which
// no root can stand in for, is missing, and the hook says so once.
TEST_F(HmiProgramTest, OnTheLocalRunsRootOnlyTheResetButtonIsMissing) {
    const qim::testing::MosquittoBroker broker;
    ASSERT_NO_FATAL_FAILURE(configureBroker("127.0.0.1", broker.port()));
    const std::string hook = (qim::testing::SourceDir() / "scripts/local/hmi-agent.sh").string();
    // With "bash -c", the first argument after the script becomes $0 and the next $1, so the hook
    // is sourced with the shell variable root set to the test's root. "-euo pipefail" turns a
    // failing command in the hook into a non-zero exit code, which the assertion below catches.
    qim::testing::ChildProcess setUp(
        {"/bin/bash", "-euo", "pipefail", "-c", "root=$0; source \"$1\"", root->path().string(), hook},
        root->path() / "hook.log");
    // Bounds only a hung set-up: on a loaded machine its python3 and gpiofind alone may take many seconds.
    ASSERT_EQ(setUp.exitCode(std::chrono::minutes(5)), 0) << setUp.output();
    const std::string said = setUp.output();
    // Whether the machine has this GPIO line is not up to the test, so the hook's own message
    // decides which outcome is expected here and at the end.
    const bool noButton = Contains(said, "no reset-button line PH14");
    EXPECT_EQ(Occurrences(said, "\"GPIO not found\""), noButton ? 1 : 0) << said;

    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_TRUE(agent->waitForOutput("[INFO] [network] Watching the link of ")) << said;
    ASSERT_TRUE(agent->waitForOutput("[INFO] [mqtt] MQTT connection event with 127.0.0.1 = 0"));
    ASSERT_TRUE(waitUntilStoppable());
    agent->signal(SIGINT);
    EXPECT_EQ(EndStatus(*agent), 0);
    EXPECT_FALSE(Contains(output(), "[ERROR] [uboot]")) << output();
    // The tag is left without its closing bracket, so that it matches each logger whose name
    // begins with "network".
    EXPECT_FALSE(Contains(output(), "[ERROR] [network")) << output();
    EXPECT_FALSE(Contains(output(), "Failed to set initial state of LEDs")) << output();
    if (noButton) {
        // Counting all error lines, not just the button's, makes an error from a further device
        // fail the test.
        EXPECT_EQ(Occurrences(output(), "[ERROR]"), 1) << output();
        EXPECT_TRUE(Contains(output(), "[ERROR] [resetBtn] GPIO not found"));
    } else {
        EXPECT_EQ(Occurrences(output(), "[ERROR]"), 0) << output();
    }
}

// A network namespace of the test's own: loopback up, end0 paired with peer0 (down), deleted at the end.
class Namespace {
public:
    // The process id keeps test programs running side by side apart, the counter the objects
    // within one process: process 4321 makes "hmi-test-4321-0", then "hmi-test-4321-1". The first
    // command that fails skips the rest and leaves ok_ false. This runs before SetUp(), so also
    // where the test is then skipped for lack of root.
    Namespace() : name_("hmi-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)) {
        ok_ = ip({"netns", "add", name_}) && ip({"-n", name_, "link", "set", "lo", "up"}) &&
              ip({"-n", name_, "link", "add", "end0", "type", "veth", "peer", "name", "peer0"}) &&
              ip({"-n", name_, "link", "set", "end0", "up"});
    }
    // Deleting the namespace takes its veth pair along. The result is ignored, as the namespace
    // may never have come up.
    ~Namespace() { ip({"netns", "del", name_}); }
    // A copy would delete the same namespace a second time, or while the other object still uses
    // it.
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    bool ok() const { return ok_; }
    // A veth end has a carrier only while both ends are up. end0 is up from the start, so
    // switching peer0 acts like plugging and unplugging the cable.
    bool setPeer(bool up) const { return ip({"-n", name_, "link", "set", "peer0", up ? "up" : "down"}); }
    // The start of a command line: callers append the program and its arguments, which then run
    // inside the namespace.
    std::vector<std::string> exec() const { return {kIp, "netns", "exec", name_}; }

private:
    static bool ip(std::vector<std::string> words) {
        words.insert(words.begin(), kIp);
        return runProgram(words) == 0;
    }
    static inline std::atomic<int> counter_{0};
    std::string name_;
    bool ok_ = false;
};

class HmiAgentInNamespace : public HmiProgramTest {
protected:
    static constexpr int kPort = 1883;  // the namespace's own loopback: nothing else listens there

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "network namespaces need root";
        }
        HmiProgramTest::SetUp();
        ASSERT_TRUE(ns.ok());
        MakeLedStandIn(root->path());
        WriteUBootEnvironment(root->path() / "etc/fw_env.config.mmc", root->path() / "dev/mmcblk0boot1",
                              {{"bootdelay", "1"}});
        ASSERT_NO_FATAL_FAILURE(configureBroker("127.0.0.1", kPort));
        // Each network namespace has its own loopback, so the broker must run in the same one as
        // the agent to be reached at 127.0.0.1.
        auto argv = ns.exec();
        argv.insert(argv.end(), {"/usr/sbin/mosquitto", "-p", std::to_string(kPort)});
        broker = std::make_unique<qim::testing::ChildProcess>(argv, root->path() / "broker.log");
        // mosquitto_pub returns 0 only if it could connect, so the first success shows that the
        // broker accepts clients.
        ASSERT_TRUE(waitFor([&] { return publish("probe"); }));
    }
    void TearDown() override {
        // The base fixture is torn down first, while the broker still runs.
        HmiProgramTest::TearDown();
        broker.reset();
    }

    bool publish(const std::string& topic) const {
        auto argv = ns.exec();
        argv.insert(argv.end(),
                    {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(kPort), "-t", topic, "-n"});
        return runProgram(argv) == 0;
    }
    std::string led(const std::string& name, const std::string& attribute) const {
        return ReadLedAttribute(root->path(), name, attribute);
    }
    bool stop() {
        agent->signal(SIGTERM);
        return EndStatus(*agent) == 0;
    }

    // Declared before the broker and therefore destroyed after it, so that the namespace outlives
    // the process running in it.
    Namespace ns;
    std::unique_ptr<qim::testing::ChildProcess> broker;
};

// Follows the LEDs from their initial state through the first uplink, the link coming up and the
// link going down, all caused from outside the agent.
TEST_F(HmiAgentInNamespace, ShowsUplinksAndTheEthernetLinkOnTheLeds) {
    ASSERT_NO_FATAL_FAILURE(startAgent(ns.exec()));
    ASSERT_TRUE(agent->waitForOutput("[INFO] [mqtt] MQTT connection event with 127.0.0.1 = 0"));
    ASSERT_TRUE(waitUntilStoppable());

    // What the LEDs' set-up writes, and nothing else.
    struct Want {
        const char* led;
        const char* attribute;
        const char* text;
    };
    std::vector<Want> initial = {
        {"f:white:tavrin-logo", "trigger", "pattern"},
        {"f:white:tavrin-logo", "repeat", "-1"},
        {"f:white:tavrin-logo", "pattern", "0 1000 255 1000 255 1000"},
        {"c:red:debug", "trigger", "panic"},
    };
    for (const char* debug : {"a:green:debug", "b:orange:debug", "d:orange:debug", "e:green:debug"}) {
        initial.push_back({debug, "trigger", "oneshot"});
        initial.push_back({debug, "delay_on", "200"});
        initial.push_back({debug, "delay_off", "1"});
        initial.push_back({debug, "invert", "0"});
        // Starts out empty; an "x" appears only once a flash is triggered, which the uplink check
        // below relies on.
        initial.push_back({debug, "shot", ""});
    }
    for (const char* status : {"g:white:eth", "h:white:lora", "i:white:com"}) {
        initial.push_back({status, "trigger", "none"});
        initial.push_back({status, "brightness", "0"});
        initial.push_back({status, "pattern", ""});
    }
    for (const auto& w : initial) {
        EXPECT_EQ(led(w.led, w.attribute), w.text) << w.led << "/" << w.attribute;
    }
    EXPECT_FALSE(Contains(output(), "Failed to set initial state of LEDs"));
    // end0 is up but has no carrier while peer0 is down; a link that is down at the start is not
    // announced.
    EXPECT_FALSE(Contains(output(), "Ethernet link is now"));

    // The subscription may reach the broker after the connection line: publish until it is seen.
    ASSERT_TRUE(waitFor([&] {
        return publish("bridge/lora/rx") && Contains(output(), "First LoRa uplink received since boot");
    }));
    // The flash is the only thing waited for. The checks of the LoRa LED after it read at once, so
    // they need its pattern to be written before the flash.
    ASSERT_TRUE(waitFor([&] { return led("a:green:debug", "shot") == "x"; }));
    EXPECT_EQ(led("h:white:lora", "trigger"), "pattern");
    EXPECT_EQ(led("h:white:lora", "repeat"), "2");
    // Pairs of brightness and milliseconds: 1 for 1000 ms, a step to 0 in no time, 0 for 1000 ms,
    // and a step back to 1. Without the zero-length pairs the kernel's pattern trigger would fade
    // between the levels.
    EXPECT_EQ(led("h:white:lora", "pattern"), "1 1000 1 0 0 1000 0 0 1 0");

    ASSERT_TRUE(ns.setPeer(true));
    ASSERT_TRUE(agent->waitForOutput("[INFO] [hmi/mgr] Ethernet link is now UP"));
    // The log line can come before the LED is written, hence the second wait. Trigger and repeat
    // are then read without waiting, which needs the pattern to be written last.
    ASSERT_TRUE(waitFor([&] { return led("g:white:eth", "pattern") == "1 1000 1 0 0 1000 0 0 1 0"; }));
    EXPECT_EQ(led("g:white:eth", "trigger"), "pattern");
    EXPECT_EQ(led("g:white:eth", "repeat"), "2");

    ASSERT_TRUE(ns.setPeer(false));
    ASSERT_TRUE(agent->waitForOutput("[INFO] [hmi/mgr] Ethernet link is now DOWN"));
    // The trigger is written before the brightness: both are waited for.
    EXPECT_TRUE(waitFor([&] {
        return led("g:white:eth", "trigger") == "none" && led("g:white:eth", "brightness") == "0";
    })) << led("g:white:eth", "trigger")
        << " " << led("g:white:eth", "brightness");

    EXPECT_TRUE(stop());
}

TEST_F(HmiAgentInNamespace, ALinkAlreadyUpAtStartIsReportedOnce) {
    // Raised before the agent starts, so no later change of the link can bring the report: it has
    // to come from the state found at the start.
    ASSERT_TRUE(ns.setPeer(true));
    ASSERT_NO_FATAL_FAILURE(startAgent(ns.exec()));
    ASSERT_TRUE(agent->waitForOutput("[INFO] [hmi/mgr] Ethernet link is now UP"));
    ASSERT_TRUE(waitFor([&] { return led("g:white:eth", "trigger") == "pattern"; }));
    ASSERT_TRUE(agent->waitForOutput("[INFO] [mqtt] MQTT connection event with 127.0.0.1 = 0"));
    ASSERT_TRUE(waitUntilStoppable());
    EXPECT_TRUE(stop());
    // Counted after the agent has ended, so that a second report at any time in the run would
    // show.
    EXPECT_EQ(Occurrences(output(), "Ethernet link is now UP"), 1);
}

}  // namespace
}  // namespace qim::hmi::testing
