#include "apps/modbus-gate/tests/ModbusGateFixture.h"

#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "bridge/core/BridgeUplinkService.h"
#include "foundation/base/Constants.h"
#include "testing/WaitFor.h"

namespace qim::modbusgate::testing {

using qim::testing::waitFor;

// The factor scales the value into its register word: temperature -12.3 with factor 10 is served
// as -123 (0xFF85), and the setpoint default 20 as 200. No field uses offset 4, so a read of 1 to
// 10 meets an address without a register, which reads 0. A sensor with index 1 has its blocks 25
// addresses further on, at 26 and 45026.
const char* const kSensorMapping = R"({
  "uplink": {"fields": [
    {"name": "temperature", "description": "Temperature", "data_type": "NUMBER", "numeric_type": "INT16",
     "access_mode": "R", "protocol_specific": {"modbus": {"register_type": "input", "offset": 1, "factor": 10}}},
    {"name": "humidity", "description": "Humidity", "data_type": "NUMBER", "numeric_type": "UINT16",
     "access_mode": "R", "protocol_specific": {"modbus": {"register_type": "input", "offset": 2}}},
    {"name": "open", "description": "Door open", "data_type": "BOOL", "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 3}}},
    {"name": "counter", "description": "Pulses", "data_type": "NUMBER", "numeric_type": "UINT32",
     "access_mode": "R", "protocol_specific": {"modbus": {"register_type": "input", "offset": 5}}},
    {"name": "energy", "description": "Energy", "data_type": "NUMBER", "numeric_type": "FLOAT",
     "access_mode": "R", "protocol_specific": {"modbus": {"register_type": "input", "offset": 7}}},
    {"name": "delta", "description": "Delta", "data_type": "NUMBER", "numeric_type": "INT32",
     "access_mode": "R", "protocol_specific": {"modbus": {"register_type": "input", "offset": 9}}}
  ]},
  "lns_metadata": {"fields": [
    {"name": "rssi", "description": "RSSI", "data_type": "NUMBER", "numeric_type": "INT16", "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 20}}},
    {"name": "minutesSinceLastRx", "description": "Minutes since last uplink", "data_type": "NUMBER",
     "numeric_type": "UINT16", "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 21}}}
  ]},
  "config": {"fields": [
    {"name": "tx_period", "description": "Transmission period", "data_type": "NUMBER", "numeric_type": "UINT16",
     "access_mode": "R/W", "default_value": 15,
     "protocol_specific": {"modbus": {"register_type": "holding", "offset": 1}}},
    {"name": "led", "description": "LED", "data_type": "BOOL", "access_mode": "R/W", "default_value": false,
     "protocol_specific": {"modbus": {"register_type": "holding", "offset": 2}}},
    {"name": "setpoint", "description": "Set point", "data_type": "NUMBER", "numeric_type": "INT16",
     "access_mode": "R/W", "default_value": 20,
     "protocol_specific": {"modbus": {"register_type": "holding", "offset": 3, "factor": 10}}}
  ]}
})";

PtyPair::PtyPair(const qim::testing::TempRoot& root) {
    (void)root;
    const std::filesystem::path device = foundation::constants::SerialDevice();
    std::filesystem::create_directories(device.parent_path());
    clientPath_ = (root.path() / "client-tty").string();
    // Raw mode without echo passes binary frames unchanged and keeps a sender from reading back
    // its own bytes.
    socat_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/socat", "pty,raw,echo=0,link=" + device.string(),
                                 "pty,raw,echo=0,link=" + clientPath_},
        root.path() / "socat.log");
    // The links appear some time after socat has started; a program opening the device earlier
    // would find nothing there. A failure is recorded, but the constructor still completes.
    EXPECT_TRUE(waitFor([&] {
        return std::filesystem::exists(device) && std::filesystem::exists(clientPath_);
    })) << socat_->output();
}

PtyPair::~PtyPair() {
    socat_->signal(SIGTERM);
    // Waiting for the exit matters where a test makes one pair after another: each new socat links
    // at the same device path.
    socat_->waitExit(std::chrono::seconds(5));
}

// A failed ASSERT here ends SetUp early. GoogleTest then skips the test body but still runs
// TearDown, which is why the pointers are checked for null there.
void ModbusGateTest::SetUp() {
    root = std::make_unique<qim::testing::TempRoot>();
    logs = std::make_unique<qim::testing::RecordingLoggerManager>();
    // As the appliance's broker, it keeps the sessions of its clients across its restarts.
    broker = std::make_unique<qim::testing::MosquittoBroker>(
        qim::testing::MosquittoBroker::Sessions::KeptAcrossRestarts);
    standIn = std::make_unique<qim::testing::ChirpStackStandIn>(kToken);
    ASSERT_TRUE(standIn->start());
    api::Tenant tenant;
    tenant.set_name("ChirpStack");
    const std::string tenantId = standIn->addTenant(tenant);

    conf = std::make_unique<foundation::ConfManager>(logs->manager);
    ASSERT_TRUE(conf->init()) << logs->sink->all();
    ASSERT_TRUE(conf->db().setValue<std::string>("chirpstack.grpc.uri", standIn->target()));
    ASSERT_TRUE(conf->db().setValue<std::string>("chirpstack.api.token", kToken));
    ASSERT_TRUE(conf->db().setValue<std::string>("chirpstack.mqtt.host", "127.0.0.1"));
    ASSERT_TRUE(conf->db().setValue<int>("chirpstack.mqtt.port", broker->port()));
    ASSERT_TRUE(conf->db().setValue<std::string>("modbus.tcp-ip.host", "127.0.0.1"));
    // Taken before the port number is written, so the configuration names a port that is already
    // held.
    tcpPortHold = std::make_unique<qim::testing::LoopbackPort>();
    tcpPort = tcpPortHold->port();
    ASSERT_TRUE(conf->db().setValue<int>("modbus.tcp-ip.port", tcpPort));
    // Only RTU is switched off here; the TCP switch is left to setTcp.
    ASSERT_TRUE(conf->db().setValue<int>("modbus.rtu-rs485.enabled", 0));
    ASSERT_TRUE(conf->db().setValue<int>("product.variant", 0));
    // TRACE lines show each request's way through the program.
    ASSERT_TRUE(conf->db().setValue<int>("logs.console.verbosity", 0));

    stack = std::make_unique<qim::testing::BridgeStack>(
        logs->manager, qim::testing::BridgeStack::Settings{standIn->target(), kToken, broker->port(),
                                                           "modbus-gate-test-bridge", std::nullopt});
    // The raw pointers are borrowed from the stack and dangle once TearDown resets it.
    ASSERT_TRUE(stack->start([this] {
        chirp = stack->chirp.get();
        mqtt = stack->mqtt.get();
        events = stack->events.get();
        chirpBridge = stack->chirpBridge.get();
        core = stack->core.get();
    })) << logs->sink->all();

    const foundation::MqttSettings mqttSettings{"127.0.0.1", broker->port(), 2};
    observer = std::make_unique<foundation::MqttManager>(mqttSettings, logs->manager, "modbus-gate-observer");
    ASSERT_TRUE(observer->init());
    ASSERT_TRUE(observer->subscribe("bridge/#", [this](const char* topic, const void* payload, int length) {
        bus.record(topic, payload, length);
    })) << logs->sink->all();
    ASSERT_TRUE(observer->start());
    // Waits until the broker has seen the subscription, since messages published before that would
    // be missing from the bus record.
    ASSERT_TRUE(waitFor([&] { return broker->subscribeCount("modbus-gate-observer", "bridge/#") > 0; }));

    // Has to be set before addProfile, which reads it.
    tenantId_ = tenantId;
    profileId = addProfile("modbus sensor", kSensorMapping, true);
}

std::string ModbusGateTest::addProfile(const std::string& name, const std::string& mapping, bool ownBrand) {
    return standIn->addDeviceProfile(
        qim::testing::SensorProfile(tenantId_, name, mapping, ownBrand, "FALSE"));
}

void ModbusGateTest::TearDown() {
    if (gate && gate->running()) {
        // Leaves no child behind when a test ended early; a clean stop is no longer of interest
        // here.
        stopGate(SIGKILL);
    }
    if (HasFailure() && gate) {
        std::cerr << "---- modbus-gate output ----\n" << gate->output() << std::endl;
    }
    // The observer's callback writes into bus, which is declared after it and so destroyed before
    // it. Ending the observer here keeps a late message from reaching a dead recorder.
    if (observer) {
        observer->stop();
    }
    if (stack) {
        stack->stopMqtt();
    }
    observer.reset();
    stack.reset();
    conf.reset();
    if (standIn) {
        standIn->stop();
    }
}

// The ASSERTs leave only this helper, not the calling test, which goes on with the failure
// recorded.
void ModbusGateTest::createSensor(const std::string& devEui, int index, const std::string& profileOfSensor) {
    const std::string useProfile = profileOfSensor.empty() ? profileId : profileOfSensor;
    ASSERT_TRUE(standIn->deviceProfile(useProfile).has_value());
    ASSERT_EQ(stack->createSensor(*standIn, devEui, useProfile, index), bridge::core::BridgeStatus::Success)
        << logs->sink->all();
}

// Hands the event straight to the uplink service without the broker, so the values can be read as
// soon as this returns.
void ModbusGateTest::feedUplink(const std::string& devEui, const std::string& objectJson) {
    integration::UplinkEvent event;
    event.mutable_device_info()->set_dev_eui(devEui);
    event.mutable_device_info()->set_application_id(chirp->getApplicationId());
    event.set_f_port(2);
    event.set_f_cnt(1);
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(objectJson, event.mutable_object()).ok());
    ASSERT_TRUE(core->getBridgeManager().getUplinkService().processUplinkEvent(event)) << logs->sink->all();
}

// NULL reads as 0, as with MIN over no rows, so callers check that an address is plausible. A
// query that gives no row is recorded with its text, and getColumn then throws.
std::int64_t ModbusGateTest::queryInt(const std::string& sql) const {
    SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db", SQLite::OPEN_READONLY);
    SQLite::Statement query(db, sql);
    EXPECT_TRUE(query.executeStep()) << sql;
    return query.getColumn(0).getInt64();
}

void ModbusGateTest::execSql(const std::string& sql) const {
    SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db", SQLite::OPEN_READWRITE);
    // Other connections write to the same file; without the timeout a held lock would make exec
    // throw at once.
    db.setBusyTimeout(10000);
    db.exec(sql);
}

// An unknown sensor or key and a NULL value both give nullopt. The number is the unscaled one: 250
// written to the setpoint register is stored as 25.0.
std::optional<double> ModbusGateTest::storedValue(const std::string& devEui,
                                                  const std::string& codecKey) const {
    SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db", SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT value FROM regs WHERE dev_eui = ? AND codec_key = ?");
    query.bind(1, devEui);
    query.bind(2, codecKey);
    if (!query.executeStep() || query.getColumn(0).isNull()) {
        return std::nullopt;
    }
    return query.getColumn(0).getDouble();
}

void ModbusGateTest::setTcp(bool enabled) {
    ASSERT_TRUE(conf->db().setValue<int>("modbus.tcp-ip.enabled", enabled ? 1 : 0));
}

// The slave id is written even when RTU is being disabled.
void ModbusGateTest::setRtu(bool enabled, int slaveId) {
    ASSERT_TRUE(conf->db().setValue<int>("modbus.rtu-rs485.enabled", enabled ? 1 : 0));
    ASSERT_TRUE(conf->db().setValue<int>("modbus.id", slaveId));
}

void ModbusGateTest::setVariant(int variant) {
    ASSERT_TRUE(conf->db().setValue<int>("product.variant", variant));
}

// Returns once the process exists, not once it serves, so tests wait for a line of its output.
// Stop an earlier gate first: the new process is created before the old handle is released.
void ModbusGateTest::startGate() {
    gate = std::make_unique<ChildProcess>(std::vector<std::string>{MODBUS_GATE_BIN},
                                          root->path() / "modbus-gate.log");
    ASSERT_TRUE(gate->started());
}

// A death by signal is given as 128 plus its number, as shells do: SIGKILL (9) gives 137, a clean
// stop 0. nullopt means no exit was seen within the wait.
std::optional<int> ModbusGateTest::stopGate(int signalNumber) {
    gate->signal(signalNumber);
    const auto status = gate->waitExit();
    if (!status) {
        return std::nullopt;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

}  // namespace qim::modbusgate::testing
