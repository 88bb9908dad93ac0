// The program core-gate itself, started as the service manager starts it, against a real broker and the
// stand-in ChirpStack on a fresh root.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "apps/core-gate/tests/CoreGateFixture.h"
#include "bridge/core/BridgeEventManager.h"
#include "foundation/base/Constants.h"
#include "testing/WaitFor.h"

namespace qim::app::testing {
namespace {

using qim::testing::waitFor;
using std::chrono::seconds;

constexpr const char* kSensorA = "70b3d57ed0000a01";
constexpr const char* kSensorB = "70b3d57ed0000a02";
constexpr const char* kStranger = "70b3d57ed000ffff";

// A loopback port on which nothing listens.
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool HasId(const BusRecorder::Message& message, std::int64_t id) {
    const auto ids = bridge::core::BridgeEventManager::DecodeRegisterIds(
        message.payload.data(), static_cast<int>(message.payload.size()));
    return ids && std::find(ids->begin(), ids->end(), id) != ids->end();
}

class CoreGateProgram : public CoreGateTest {
protected:
    // Two sensors stored through the bridge, then core-gate started and subscribed.
    void startWithSensors() {
        ASSERT_NO_FATAL_FAILURE(startBridge());
        const std::string profile = addProfile("door-sensor", kSensorMapping);
        ASSERT_NO_FATAL_FAILURE(createSensor(kSensorA, profile));
        ASSERT_NO_FATAL_FAILURE(createSensor(kSensorB, profile));
        startCoreGate();
        ASSERT_TRUE(waitForCoreGateSubscription()) << coreGate->output();
    }
};

TEST_F(CoreGateProgram, UplinksBecomeRegisterValuesAndAreAnnouncedOnTheBus) {
    ASSERT_NO_FATAL_FAILURE(startWithSensors());
    const std::int64_t temperatureId = registerId(kSensorA, "temperature");
    const std::int64_t openId = registerId(kSensorA, "open");
    const std::size_t rxBefore = bus.count("bridge/lora/rx");
    const std::string otherBefore = registerValue(kSensorB, "temperature");

    publishUplink(uplink(kSensorA, R"({"temperature": 21.5, "open": true})"));

    ASSERT_TRUE(waitFor([&] { return registerValue(kSensorA, "temperature") == "21.5"; }, seconds(20)))
        << registerValue(kSensorA, "temperature");
    EXPECT_EQ(registerValue(kSensorA, "open"), "1");
    EXPECT_EQ(registerValue(kSensorA, "rssi"), "-71.0");
    EXPECT_EQ(dbInt("SELECT rssi FROM devices WHERE dev_eui = '" + std::string(kSensorA) + "'"), -71);
    EXPECT_EQ(registerValue(kSensorB, "temperature"), otherBefore);
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") > rxBefore; }, seconds(10)));
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& m : bus.on("bridge/regs/updated")) {
                if (HasId(m, temperatureId) && HasId(m, openId)) {
                    return true;
                }
            }
            return false;
        },
        seconds(10)));
    EXPECT_TRUE(coreGate->waitForOutput("Uplink event received devEui:" + std::string(kSensorA) +
                                        ", fPort:2, confirmed:0, payloadSize:3B"))
        << coreGate->output();
}

TEST_F(CoreGateProgram, GarbageAndUplinksOfUnknownSensorsAreLoggedAndChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(startWithSensors());
    const std::string valueBefore = registerValue(kSensorA, "temperature");
    const std::string garbageTopic = "application/any/device/" + std::string(kSensorA) + "/event/up";
    publish(garbageTopic, std::string("\xff\xff\xff\xff not protobuf", 17));
    publishUplink(uplink(kStranger, R"({"temperature": 99.0})"));
    // Events are handled one after another: once this one is stored, the two before it are done.
    publishUplink(uplink(kSensorB, R"({"temperature": 18.0})"));
    ASSERT_TRUE(waitFor([&] { return registerValue(kSensorB, "temperature") == "18.0"; }, seconds(20)))
        << coreGate->output();

    EXPECT_TRUE(
        coreGate->waitForOutput("Failed to parse event from MQTT message payload of topic: " + garbageTopic))
        << coreGate->output();
    EXPECT_TRUE(coreGate->waitForOutput("Uplink event received devEui:" + std::string(kStranger)))
        << coreGate->output();
    EXPECT_EQ(registerValue(kSensorA, "temperature"), valueBefore);
    EXPECT_EQ(dbInt("SELECT COUNT(*) FROM regs WHERE dev_eui = '" + std::string(kStranger) + "'"), 0);
    EXPECT_EQ(dbInt("SELECT COUNT(*) FROM devices"), 2);
    // Only the one stored uplink changed values; the unknown sensor's uplink still counts as received.
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") >= 2; }, seconds(10)));
    EXPECT_EQ(bus.count("bridge/lora/rx"), 2U);
    EXPECT_EQ(bus.count("bridge/regs/updated"), 1U);
}

TEST_F(CoreGateProgram, OneInterruptStopsWithTheClosingLinesAndStatusZero) {
    ASSERT_NO_FATAL_FAILURE(startWithSensors());
    coreGate->signal(SIGINT);
    const auto status = coreGate->waitExit();
    ASSERT_TRUE(status.has_value()) << coreGate->output();
    ASSERT_TRUE(WIFEXITED(*status)) << coreGate->output();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string out = coreGate->output();
    EXPECT_NE(out.find("[INFO] Core-gate app starting...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[INFO] \nCtrl+C received, gracefully stopping... Press again to kill.\n"
                       "[INFO] Core-gate app closing...\n"),
              std::string::npos)
        << out;
}

TEST_F(CoreGateProgram, SigtermEndsItByTheDefaultActionWithoutTheClosingLine) {
    ASSERT_NO_FATAL_FAILURE(startWithSensors());
    coreGate->signal(SIGTERM);
    const auto status = coreGate->waitExit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status)) << coreGate->output();
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_EQ(coreGate->output().find("Core-gate app closing..."), std::string::npos);
}

TEST_F(CoreGateProgram, ChirpStackThatCannotBeUsedEndsTheStartWithStatusOne) {
    struct Case {
        const char* name;
        std::string uri;
        std::string token;
        const char* firstLine;
        const char* lastLine;
    };
    const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
    const Case cases[] = {
        {"no URI", "", kToken, "[FATAL] [chirp] ChirpStack gRPC URI is not set.",
         "[FATAL] Core-gate app cannot start: ChirpStack gRPC URI is not set."},
        {"no token", standIn->target(), "", "[FATAL] [chirp] ChirpStack API token is not set.",
         "[FATAL] Core-gate app cannot start: ChirpStack API token is not set."},
        {"unreachable", closed, kToken, "[FATAL] [chirp] ChirpStack could not be reached at ",
         "[FATAL] ChirpStack could not be reached, core-gate cannot start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setConf("chirpstack.grpc.uri", c.uri);
        setConf("chirpstack.api.token", c.token);
        qim::testing::ChildProcess process(std::vector<std::string>{CORE_GATE_BIN},
                                           root->path() / (std::string(c.name) + ".log"));
        const auto status = process.waitExit(seconds(40));
        const std::string out = process.output();
        ASSERT_TRUE(status.has_value()) << out;
        ASSERT_TRUE(WIFEXITED(*status)) << out;
        EXPECT_EQ(WEXITSTATUS(*status), 1) << out;
        // The step's own line, then the program's last word on it: the last FATAL line of the run.
        const auto first = out.find(c.firstLine);
        const auto last = out.rfind("[FATAL] ");
        ASSERT_NE(first, std::string::npos) << out;
        ASSERT_NE(last, std::string::npos) << out;
        EXPECT_LT(first, last) << out;
        // Standard error and standard output share the file: another thread's line may follow at once.
        EXPECT_EQ(out.substr(last, std::string(c.lastLine).size()), c.lastLine) << out;
        EXPECT_EQ(out.find(kToken), std::string::npos) << "the token reached the log";
    }
}

TEST_F(CoreGateProgram, WithoutItsRegisterStoreItEndsWithStatusOne) {
    // A folder where the database file belongs: the store cannot be opened.
    std::filesystem::create_directories(std::filesystem::path(foundation::constants::BridgeDbFolder()) /
                                        "core-gate.db");
    startCoreGate();
    const auto status = coreGate->waitExit(seconds(40));
    const std::string out = coreGate->output();
    ASSERT_TRUE(status.has_value()) << out;
    ASSERT_TRUE(WIFEXITED(*status)) << out;
    EXPECT_EQ(WEXITSTATUS(*status), 1) << out;
    EXPECT_NE(out.find("[FATAL] Core-gate app cannot run, failed to initialize: bridge core manager\n"),
              std::string::npos)
        << out;
}

TEST_F(CoreGateProgram, StartsWithTheBrokerDownAndCatchesUpWhenItComes) {
    ASSERT_NO_FATAL_FAILURE(startBridge());
    const std::string profile = addProfile("door-sensor", kSensorMapping);
    ASSERT_NO_FATAL_FAILURE(createSensor(kSensorA, profile));
    const std::size_t tenantCalls = standIn->callCount("/api.TenantService/List");
    broker->stop();
    startCoreGate();
    // Its set-up has gone past the broker once it asks ChirpStack for the tenant.
    ASSERT_TRUE(
        waitFor([&] { return standIn->callCount("/api.TenantService/List") > tenantCalls; }, seconds(20)))
        << coreGate->output();
    ASSERT_TRUE(broker->restart());
    ASSERT_TRUE(waitForCoreGateSubscription()) << coreGate->output();
    ASSERT_TRUE(coreGate->running());
    // The observer reconnects on its own schedule; its publication is sent once it is back.
    ASSERT_TRUE(waitFor([&] { return broker->subscribeCount("core-gate-test-observer", "bridge/#") > 1; },
                        seconds(60)));
    publishUplink(uplink(kSensorA, R"({"temperature": 23.0, "open": false})"));
    EXPECT_TRUE(waitFor([&] { return registerValue(kSensorA, "temperature") == "23.0"; }, seconds(20)))
        << coreGate->output();
}

}  // namespace
}  // namespace qim::app::testing
