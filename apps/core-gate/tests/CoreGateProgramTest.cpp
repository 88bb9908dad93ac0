// The program core-gate itself, started as the service manager starts it, against a real broker and the
// stand-in ChirpStack on a fresh root.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "apps/core-gate/tests/CoreGateFixture.h"
#include "bridge/core/BridgeEventManager.h"
#include "foundation/base/Constants.h"
#include "testing/TextSearch.h"
#include "testing/WaitFor.h"

namespace qim::app::testing {
namespace {

using qim::testing::waitFor;
using std::chrono::seconds;

constexpr const char* kSensorA = "70b3d57ed0000a01";
constexpr const char* kSensorB = "70b3d57ed0000a02";
constexpr const char* kStranger = "70b3d57ed000ffff";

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

    ASSERT_TRUE(waitFor([&] { return registerValue(kSensorA, "temperature") == "21.5"; }))
        << registerValue(kSensorA, "temperature");
    EXPECT_EQ(registerValue(kSensorA, "open"), "1");
    EXPECT_EQ(registerValue(kSensorA, "rssi"), "-71.0");
    EXPECT_EQ(dbInt("SELECT rssi FROM devices WHERE dev_eui = '" + std::string(kSensorA) + "'"), -71);
    EXPECT_EQ(registerValue(kSensorB, "temperature"), otherBefore);
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") > rxBefore; }));
    ASSERT_TRUE(waitFor([&] {
        for (const auto& m : bus.on("bridge/regs/updated")) {
            if (HasId(m, temperatureId) && HasId(m, openId)) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_TRUE(coreGate->waitForOutput("Uplink event received devEui:" + std::string(kSensorA) +
                                        ", fPort:2, confirmed:0, payloadSize:3B"))
        << coreGate->output();
    // The store and its journal files are the gateway's own: readable by no other user.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        const auto file = std::filesystem::path(foundation::constants::BridgeDbFolder()) /
                          (std::string("core-gate.db") + suffix);
        ASSERT_TRUE(std::filesystem::exists(file));
        EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

TEST_F(CoreGateProgram, GarbageAndUplinksOfUnknownSensorsAreLoggedAndChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(startWithSensors());
    const std::string valueBefore = registerValue(kSensorA, "temperature");
    const std::string garbageTopic = "application/any/device/" + std::string(kSensorA) + "/event/up";
    publish(garbageTopic, std::string("\xff\xff\xff\xff not protobuf", 17));
    publishUplink(uplink(kStranger, R"({"temperature": 99.0})"));
    // Events are handled one after another: once this one is stored, the two before it are done.
    publishUplink(uplink(kSensorB, R"({"temperature": 18.0})"));
    ASSERT_TRUE(waitFor([&] { return registerValue(kSensorB, "temperature") == "18.0"; }))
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
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") >= 2; }));
    EXPECT_EQ(bus.count("bridge/lora/rx"), 2U);
    EXPECT_EQ(bus.count("bridge/regs/updated"), 1U);
}

TEST_F(CoreGateProgram, UplinksWhoseTopicAndPayloadDoNotNameOneSensorAreRefusedWithOneLine) {
    ASSERT_NO_FATAL_FAILURE(startWithSensors());
    const std::string topicOfA = "application/any/device/" + std::string(kSensorA) + "/event/up";
    struct Case {
        const char* name;
        std::string payload;
        std::string line;
    };
    const Case kCases[] = {
        {"empty payload", "", "[WARN] [chirp/evts] Uplink event without DevEUI refused, topic: " + topicOfA},
        {"payload of another sensor", uplink(kSensorB, R"({"temperature": 55.0})").SerializeAsString(),
         "[WARN] [chirp/evts] Uplink event refused: its DevEUI " + std::string(kSensorB) +
             " is not the DevEUI " + kSensorA + " of its topic " + topicOfA},
    };
    const std::string valueOfA = registerValue(kSensorA, "temperature");
    const std::string valueOfB = registerValue(kSensorB, "temperature");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        publish(topicOfA, c.payload);
    }
    // Events are handled one after another: once this one is stored, the ones before it are done.
    publishUplink(uplink(kSensorB, R"({"temperature": 18.0})"));
    ASSERT_TRUE(waitFor([&] { return registerValue(kSensorB, "temperature") == "18.0"; }))
        << coreGate->output();
    // The program writes its lines from a thread of its own, a little after the events are handled.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(coreGate->waitForOutput(c.line)) << coreGate->output();
        EXPECT_EQ(qim::testing::Occurrences(coreGate->output(), c.line), 1) << coreGate->output();
    }
    EXPECT_EQ(registerValue(kSensorA, "temperature"), valueOfA);
    EXPECT_NE(valueOfB, "55.0");
    const std::string receivedB = "Uplink event received devEui:" + std::string(kSensorB);
    EXPECT_TRUE(coreGate->waitForOutput(receivedB)) << coreGate->output();
    EXPECT_EQ(qim::testing::Occurrences(coreGate->output(), receivedB), 1);
}

// protobuf's own report of a payload it refuses comes out as a line of the program's logger, not as a
// "[libprotobuf ..." line of its own.
TEST_F(CoreGateProgram, ProtobufsComplaintAboutABadPayloadIsAWarnLineOfTheLogger) {
    ASSERT_NO_FATAL_FAILURE(startWithSensors());
    const std::string topicOfA = "application/any/device/" + std::string(kSensorA) + "/event/up";
    // Field 1 (the deduplication id, a string) holding bytes that are not UTF-8.
    publish(topicOfA, std::string("\x0a\x02\xc3\x28", 4));
    publishUplink(uplink(kSensorB, R"({"temperature": 18.0})"));
    ASSERT_TRUE(waitFor([&] { return registerValue(kSensorB, "temperature") == "18.0"; }))
        << coreGate->output();
    const std::string complaint =
        "[WARN] [protobuf] String field 'integration.UplinkEvent.deduplication_id' contains invalid UTF-8 "
        "data";
    EXPECT_TRUE(coreGate->waitForOutput(complaint)) << coreGate->output();
    const std::string out = coreGate->output();
    EXPECT_EQ(qim::testing::Occurrences(out, complaint), 1) << out;
    EXPECT_EQ(out.find("libprotobuf"), std::string::npos) << out;
    EXPECT_TRUE(
        coreGate->waitForOutput("Failed to parse event from MQTT message payload of topic: " + topicOfA))
        << out;
}

TEST_F(CoreGateProgram, ASensorGivenInUpperCaseReceivesItsUplinksInEitherCase) {
    ASSERT_NO_FATAL_FAILURE(startBridge());
    const std::string profile = addProfile("door-sensor", kSensorMapping);
    ASSERT_NO_FATAL_FAILURE(createSensor("A84041000000AB01", profile));
    startCoreGate();
    ASSERT_TRUE(waitForCoreGateSubscription()) << coreGate->output();
    const std::string stored = "a84041000000ab01";
    EXPECT_EQ(dbInt("SELECT COUNT(*) FROM devices WHERE dev_eui = '" + stored + "'"), 1);

    // ChirpStack names its devices in lower case; another integration may not.
    publishUplink(uplink(stored, R"({"temperature": 19.5})"));
    EXPECT_TRUE(waitFor([&] { return registerValue(stored, "temperature") == "19.5"; }))
        << coreGate->output();
    publishUplink(uplink("A84041000000AB01", R"({"temperature": 20.5})"));
    EXPECT_TRUE(waitFor([&] { return registerValue(stored, "temperature") == "20.5"; }))
        << coreGate->output();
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
    // The client's threads may log (a connection made just now) between the two lines.
    EXPECT_TRUE(
        qim::testing::InOrder(out, {"[INFO] \nCtrl+C received, gracefully stopping... Press again to kill.\n",
                                    "[INFO] Core-gate app closing...\n"}))
        << out;
}

// What a run must never log: SQL texts or objects destroyed under a running thread, sanitizer reports.
void ExpectNoBrokenShutdown(const std::string& out) {
    for (const char* sign : {"unrecognized token", "syntax error", "SQLITE_MISUSE", "AddressSanitizer",
                             "LeakSanitizer", "runtime error:", "terminate called"}) {
        EXPECT_EQ(out.find(sign), std::string::npos) << sign << "\n" << out;
    }
}

TEST_F(CoreGateProgram, StopSignalsUnderAFloodOfUplinksEndItInOrderWithStatusZero) {
    ASSERT_NO_FATAL_FAILURE(startWithSensors());
    const auto event = uplink(kSensorA, R"({"temperature": 21.5, "open": true})");
    for (const int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signalNumber);
        if (!coreGate->running()) {
            startCoreGate("core-gate-" + std::to_string(signalNumber) + ".log");
            ASSERT_TRUE(coreGate->waitForOutput("MQTT connection event with 127.0.0.1 = 0"));
        }
        // Far more than core-gate stores in the time its stop may take; what it leaves stays with the
        // broker for its session (and is what the next round's start drains first).
        const std::size_t rxBefore = bus.count("bridge/lora/rx");
        integration::UplinkEvent next = event;
        for (int i = 0; i < 1500; ++i) {
            next.mutable_object()->mutable_fields()->at("temperature").set_number_value(i % 500);
            publishUplink(next);
        }
        // Stopped in the middle of its work, not before it.
        EXPECT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") > rxBefore + 20; }));
        coreGate->signal(signalNumber);
        // Bounded well below the time the held flood would take: the stop does not drain it.
        const auto status = coreGate->waitExit(seconds(10));
        const std::string out = coreGate->output();
        ASSERT_TRUE(status.has_value()) << out;
        ASSERT_TRUE(WIFEXITED(*status)) << out;
        EXPECT_EQ(WEXITSTATUS(*status), 0) << out;
        EXPECT_NE(out.find("[INFO] Core-gate app closing...\n"), std::string::npos) << out;
        // What was queued for the store at the stop is stored before the MQTT client goes.
        const auto stopping = out.find("[INFO] [chirp/evts/store] Uplink store stopping: ");
        const auto stopped = out.find("[INFO] [chirp/evts/store] Uplink store stopped: ");
        EXPECT_NE(stopping, std::string::npos) << out;
        ASSERT_NE(stopped, std::string::npos) << out;
        EXPECT_LT(stopping, stopped) << out;
        const std::string line = out.substr(stopped, out.find('\n', stopped) - stopped);
        EXPECT_TRUE(line.ends_with(" stored, 0 not stored")) << line;
        ExpectNoBrokenShutdown(out);
    }
}

// The last line tells what the run stored, not only what the stop itself had left to store.
TEST_F(CoreGateProgram, TheStoreStopLineGivesTheUplinksStoredSinceTheStart) {
    ASSERT_NO_FATAL_FAILURE(startWithSensors());
    const std::size_t rxBefore = bus.count("bridge/lora/rx");
    for (const char* sensor : {kSensorA, kSensorB, kSensorA}) {
        publishUplink(uplink(sensor, R"({"temperature": 17.0})"));
    }
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") == rxBefore + 3; })) << coreGate->output();
    coreGate->signal(SIGINT);
    const auto status = coreGate->waitExit();
    const std::string out = coreGate->output();
    ASSERT_TRUE(status.has_value()) << out;
    const auto at = out.find("[INFO] [chirp/evts/store] Uplink store stopped: ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    // The last uplink's batch may still be finishing when the stop comes: then it counts as waiting.
    EXPECT_TRUE(
        line.starts_with("[INFO] [chirp/evts/store] Uplink store stopped: 3 stored since the start, "
                         "0 not stored; of the "))
        << line;
    EXPECT_TRUE(line.ends_with(" of the 0 waiting at the stop, 0 stored, 0 not stored") ||
                line.ends_with(" of the 1 waiting at the stop, 1 stored, 0 not stored"))
        << line;
}

TEST_F(CoreGateProgram, SigtermStopsItAsAnInterruptDoes) {
    ASSERT_NO_FATAL_FAILURE(startWithSensors());
    coreGate->signal(SIGTERM);
    const auto status = coreGate->waitExit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << coreGate->output();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // The broker's connection may be told between the two lines when the signal comes early.
    EXPECT_TRUE(qim::testing::InOrder(coreGate->output(),
                                      {"[INFO] Received signal " + std::to_string(SIGTERM) +
                                           ", shutting down... Press again to force immediate exit\n",
                                       "[INFO] Core-gate app closing...\n"}))
        << coreGate->output();
}

// Uplinks published at QoS 1 while core-gate is away, or while the broker is back from a restart before
// core-gate has found it again, wait in core-gate's session at the broker: each one is stored once
// core-gate is connected, each changing the value, so each announces its change.
TEST_F(CoreGateProgram, UplinksHeldForItsSessionAreAllStored) {
    struct Case {
        const char* name;
        int stopSignal;  // 0: core-gate runs on while the broker restarts
    };
    const Case kCases[] = {
        {"core-gate stopped by SIGINT", SIGINT},
        {"core-gate killed", SIGKILL},
        {"broker restarted", 0},
    };
    ASSERT_NO_FATAL_FAILURE(startWithSensors());
    const std::int64_t temperatureId = registerId(kSensorA, "temperature");
    const std::string received = "Uplink event received devEui:" + std::string(kSensorA);
    auto updates = [&] {
        std::size_t n = 0;
        for (const auto& m : bus.on("bridge/regs/updated")) {
            n += HasId(m, temperatureId) ? 1 : 0;
        }
        return n;
    };
    int run = 0;
    double temperature = 0.0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ++run;
        if (c.stopSignal != 0) {
            coreGate->signal(c.stopSignal);
            ASSERT_TRUE(coreGate->waitExit().has_value());
        } else {
            ASSERT_TRUE(broker->restart());
            // The sessions were saved at the stop: the broker holds core-gate's uplinks while it is away.
            EXPECT_EQ(broker->logText().find("Error saving in-memory database"), std::string::npos)
                << broker->logText();
        }
        const std::size_t updatesBefore = updates();
        const int receivedBefore =
            c.stopSignal != 0 ? 0 : qim::testing::Occurrences(coreGate->output(), received);
        constexpr int kHeld = 10;
        for (int i = 0; i < kHeld; ++i) {
            temperature += 1.0;
            auto event = uplink(kSensorA, R"({"temperature": 0.0, "open": true})");
            event.mutable_object()->mutable_fields()->at("temperature").set_number_value(temperature);
            publishUplink(event);
        }
        if (c.stopSignal != 0) {
            startCoreGate("core-gate-" + std::to_string(run) + ".log");
        }
        EXPECT_TRUE(waitFor([&] { return updates() >= updatesBefore + kHeld; }))
            << updates() - updatesBefore << "\n"
            << coreGate->output();
        const std::string stored = registerValue(kSensorA, "temperature");
        if (c.stopSignal != 0) {
            // One publisher on one connection: the broker hands them over in order, the last one stays.
            EXPECT_EQ(stored, std::to_string(static_cast<int>(temperature)) + ".0") << coreGate->output();
        } else {
            // The publisher itself lost its connection too: what it sends again after reconnecting may
            // come after its newer messages, so the value left is one of the ten, not always the last.
            EXPECT_GE(std::stod(stored), temperature - kHeld + 1) << stored;
            EXPECT_LE(std::stod(stored), temperature) << stored;
        }
        // A message delivered again after a kill is applied again, harmlessly: at least every one (the
        // lines come a little after the values, from the program's writer thread).
        EXPECT_TRUE(waitFor([&] {
            return qim::testing::Occurrences(coreGate->output(), received) - receivedBefore >= kHeld;
        })) << coreGate->output();
        ExpectNoBrokenShutdown(coreGate->output());
    }
}

// The settings are read once at the start: without them nothing can ever be asked of ChirpStack.
TEST_F(CoreGateProgram, ChirpStackNotConfiguredEndsTheStartWithStatusOne) {
    struct Case {
        const char* name;
        std::string uri;
        std::string token;
        const char* firstLine;
        const char* lastLine;
    };
    const Case cases[] = {
        {"no URI", "", kToken, "[FATAL] [chirp] ChirpStack gRPC URI is not set.",
         "[FATAL] Core-gate app cannot start: ChirpStack gRPC URI is not set."},
        {"no token", standIn->target(), "", "[FATAL] [chirp] ChirpStack API token is not set.",
         "[FATAL] Core-gate app cannot start: ChirpStack API token is not set."},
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

// ChirpStack away or refusing the token at the start: the uplinks are stored all the same, what it
// waits for is said once, and it goes on when ChirpStack answers.
TEST_F(CoreGateProgram, ChirpStackAbsentAtTheStartStopsNoUplink) {
    ASSERT_NO_FATAL_FAILURE(startBridge());
    const std::string profile = addProfile("door-sensor", kSensorMapping);
    ASSERT_NO_FATAL_FAILURE(createSensor(kSensorA, profile));
    struct Case {
        const char* name;
        std::function<void()> away;
        std::function<void()> back;
        const char* waiting;
        const char* temperature;
    };
    const Case cases[] = {
        {"away", [&] { standIn->stop(); }, [&] { ASSERT_TRUE(standIn->start()); },
         "[WARN] [chirp] Waiting for ChirpStack: ChirpStack could not be reached at ", "24.5"},
        {"token refused", [&] { standIn->setToken("another-token"); }, [&] { standIn->setToken(kToken); },
         "[WARN] [chirp] Waiting for ChirpStack: ChirpStack refused to list its tenants [gRPC status: 16]",
         "25.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.away();
        startCoreGate(std::string(c.name) + ".log");
        ASSERT_TRUE(coreGate->waitForOutput(c.waiting)) << coreGate->output();
        ASSERT_TRUE(waitForCoreGateSubscription()) << coreGate->output();
        publishUplink(uplink(kSensorA, std::string(R"({"temperature": )") + c.temperature + "}"));
        EXPECT_TRUE(waitFor([&] { return registerValue(kSensorA, "temperature") == c.temperature; }))
            << coreGate->output();
        c.back();
        // The lookup's pause grows to 30 s, the channel's to 5 s: well within the wait.
        EXPECT_TRUE(coreGate->waitForOutput("[INFO] [chirp] ChirpStack answers", seconds(120)))
            << coreGate->output();
        EXPECT_TRUE(coreGate->running());
        const std::string out = coreGate->output();
        EXPECT_EQ(out.find("[FATAL]"), std::string::npos) << out;
        EXPECT_EQ(qim::testing::Occurrences(out, "Waiting for ChirpStack"), 1) << out;
        EXPECT_EQ(out.find(kToken), std::string::npos) << "the token reached the log";
        coreGate->signal(SIGTERM);
        const auto status = coreGate->waitExit(seconds(40));
        ASSERT_TRUE(status.has_value()) << out;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << coreGate->output();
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
    ASSERT_TRUE(waitFor([&] { return standIn->callCount("/api.TenantService/List") > tenantCalls; }))
        << coreGate->output();
    ASSERT_TRUE(broker->restart());
    ASSERT_TRUE(waitForCoreGateSubscription()) << coreGate->output();
    ASSERT_TRUE(coreGate->running());
    // The observer reconnects on its own schedule; its publication is sent once it is back.
    ASSERT_TRUE(waitFor([&] { return broker->subscribeCount("core-gate-test-observer", "bridge/#") > 1; },
                        seconds(60)));
    publishUplink(uplink(kSensorA, R"({"temperature": 23.0, "open": false})"));
    EXPECT_TRUE(waitFor([&] { return registerValue(kSensorA, "temperature") == "23.0"; }))
        << coreGate->output();
}

}  // namespace
}  // namespace qim::app::testing
