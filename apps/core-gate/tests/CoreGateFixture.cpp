#include "apps/core-gate/tests/CoreGateFixture.h"

#include <google/protobuf/util/json_util.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "foundation/base/Constants.h"
#include "testing/WaitFor.h"

namespace qim::app::testing {

using qim::testing::waitFor;

// The field names come back as codec_key in the regs table, so renaming one here breaks the
// lookups by name in the tests. Input offsets 1, 2, 10 and 11 are distinct; tx_period can use
// offset 1 again because holding registers are a separate Modbus table.
const char* const kSensorMapping = R"({
  "uplink": {"fields": [
    {"name": "temperature", "description": "Temperature", "data_type": "NUMBER", "numeric_type": "INT16",
     "access_mode": "R", "unit": "C",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 1, "factor": 10},
                           "bacnet": {"object_type": "analogInput", "bacnet_unit_type_id": 62}}},
    {"name": "open", "description": "Door open", "data_type": "BOOL", "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 2},
                           "bacnet": {"object_type": "binaryInput"}}}
  ]},
  "lns_metadata": {"fields": [
    {"name": "rssi", "description": "RSSI", "data_type": "NUMBER", "numeric_type": "INT16", "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 10}}},
    {"name": "snr", "description": "SNR", "data_type": "NUMBER", "numeric_type": "INT16", "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 11}}}
  ]},
  "config": {"fields": [
    {"name": "tx_period", "description": "Transmission period", "data_type": "NUMBER", "numeric_type": "UINT16",
     "access_mode": "R/W", "default_value": 15,
     "protocol_specific": {"modbus": {"register_type": "holding", "offset": 1},
                           "bacnet": {"object_type": "analogValue"}}}
  ]}
})";

void CoreGateTest::SetUp() {
    root = std::make_unique<qim::testing::TempRoot>();
    logs = std::make_unique<qim::testing::RecordingLoggerManager>();
    // As the appliance's broker, which keeps core-gate's session across its own restarts.
    broker = std::make_unique<qim::testing::MosquittoBroker>(
        qim::testing::MosquittoBroker::Sessions::KeptAcrossRestarts);
    standIn = std::make_unique<qim::testing::ChirpStackStandIn>(kToken);
    ASSERT_TRUE(standIn->start());
    api::Tenant tenant;
    tenant.set_name("ChirpStack");
    tenantId = standIn->addTenant(tenant);

    conf = std::make_unique<foundation::ConfManager>(logs->manager);
    ASSERT_TRUE(conf->init());
    setConf("chirpstack.grpc.uri", standIn->target());
    setConf("chirpstack.api.token", kToken);
    setConf("chirpstack.mqtt.host", "127.0.0.1");
    setConf("chirpstack.mqtt.port", broker->port());

    const foundation::MqttSettings mqttSettings{"127.0.0.1", broker->port(), 2};
    observer =
        std::make_unique<foundation::MqttManager>(mqttSettings, logs->manager, "core-gate-test-observer");
    // Subscriptions are taken once the client's network thread runs.
    ASSERT_TRUE(observer->init() && observer->start());
    // The callback writes into bus through this. bus is declared after observer and so would be
    // destroyed before it, which is why TearDown stops and resets the observer explicitly.
    ASSERT_TRUE(observer->subscribe("bridge/#", [this](const char* topic, const void* payload, int length) {
        bus.record(topic, payload, length);
    }));
    // Waits until the broker itself has seen the subscription: a message published earlier would
    // not reach the observer, and counts taken from bus would be short.
    ASSERT_TRUE(waitFor([&] { return broker->subscribeCount("core-gate-test-observer", "bridge/#") > 0; }));
}

// googletest runs this even when SetUp stopped at a failed assertion, so members created late may
// still be null and are tested first.
void CoreGateTest::TearDown() {
    if (HasFailure() && coreGate) {
        std::cerr << "core-gate said:\n" << coreGate->output() << std::endl;
        std::cerr << "the test's bridge said:\n" << logs->sink->all() << std::endl;
        std::cerr << "the broker said:\n" << broker->logText() << std::endl;
    }
    coreGate.reset();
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

void CoreGateTest::setConf(const std::string& key, const std::string& value) const {
    ASSERT_TRUE(conf->db().setValue<std::string>(key, value)) << key;
}

void CoreGateTest::setConf(const std::string& key, int value) const {
    ASSERT_TRUE(conf->db().setValue<int>(key, value)) << key;
}

// Success means only that the process was launched; call waitForCoreGateSubscription before
// publishing to it. A failed assertion in here returns from this helper alone, so a caller that
// must stop wraps the call in ASSERT_NO_FATAL_FAILURE.
void CoreGateTest::startCoreGate(const std::string& logName) {
    coreGate = std::make_unique<qim::testing::ChildProcess>(std::vector<std::string>{CORE_GATE_BIN},
                                                            root->path() / logName);
    ASSERT_TRUE(coreGate->started());
}

void CoreGateTest::startBridge() {
    stack = std::make_unique<qim::testing::BridgeStack>(
        logs->manager, qim::testing::BridgeStack::Settings{standIn->target(), kToken, broker->port(),
                                                           "core-gate-test-bridge", std::nullopt});
    // These raw pointers are borrowed from stack and are valid only while it lives.
    ASSERT_TRUE(stack->start([this] {
        chirp = stack->chirp.get();
        mqtt = stack->mqtt.get();
        events = stack->events.get();
        chirpBridge = stack->chirpBridge.get();
        core = stack->core.get();
    })) << logs->sink->all();
}

std::string CoreGateTest::addProfile(const std::string& name, const std::string& mapping) {
    return standIn->addDeviceProfile(qim::testing::SensorProfile(tenantId, name, mapping, true, "FALSE"));
}

// Needs startBridge first, since stack is dereferenced. The profile is checked beforehand so that
// a wrong id fails here and not as an unclear bridge status.
void CoreGateTest::createSensor(const std::string& devEui, const std::string& profileId) {
    ASSERT_TRUE(standIn->deviceProfile(profileId).has_value());
    ASSERT_EQ(stack->createSensor(*standIn, devEui, profileId), bridge::core::BridgeStatus::Success)
        << logs->sink->all();
}

integration::UplinkEvent CoreGateTest::uplink(const std::string& devEui,
                                              const std::string& objectJson) const {
    integration::UplinkEvent event;
    event.mutable_device_info()->set_dev_eui(devEui);
    // Without a bridge there is no application id to ask for, so "app" stands in; the uplink
    // filter has a wildcard at that level.
    event.mutable_device_info()->set_application_id(chirp ? chirp->getApplicationId() : "app");
    event.set_f_port(2);
    event.set_f_cnt(7);
    // Three bytes on port 2 are what the test of the log line expects as "fPort:2" and
    // "payloadSize:3B".
    event.set_data(std::string("\x01\x02\x03", 3));
    event.mutable_time()->set_seconds(1765000000);
    auto* rx = event.add_rx_info();
    rx->set_gateway_id("0016c001ff10a235");
    rx->set_rssi(-71);
    rx->set_snr(7.0F);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(objectJson, event.mutable_object()).ok());
    return event;
}

void CoreGateTest::publish(const std::string& topic, const std::string& payload) const {
    // Not checked: while the observer is reconnecting the client reports "no connection" yet keeps the
    // message and sends it once it is back. What arrives is what the tests look at.
    observer->publish(topic, payload.data(), static_cast<int>(payload.size()));
}

// The topic is built from the event itself, so both name the same DevEUI, in the same letter case.
// Tests that need them to disagree call publish directly.
void CoreGateTest::publishUplink(const integration::UplinkEvent& event) const {
    publish("application/" + event.device_info().application_id() + "/device/" +
                event.device_info().dev_eui() + "/event/up",
            event.SerializeAsString());
}

bool CoreGateTest::waitForCoreGateSubscription() const {
    return waitFor([&] { return broker->subscribeCount(kClientId, kUplinkFilter) > 0; });
}

// Gives the first column of the first row as text. Each call opens its own read-only connection,
// so it sees what core-gate has committed so far and can be polled from waitFor; the timeout lets
// it wait up to 10 s for a lock.
std::string CoreGateTest::dbText(const std::string& sql) const {
    SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db", SQLite::OPEN_READONLY);
    db.setBusyTimeout(10000);
    SQLite::Statement query(db, sql);
    if (!query.executeStep()) {
        return "<no row>";
    }
    return query.getColumn(0).isNull() ? "<null>" : query.getColumn(0).getString();
}

// For queries sure to give a number: "-71" becomes -71, while "<no row>" or "<null>" makes stoll
// throw.
std::int64_t CoreGateTest::dbInt(const std::string& sql) const { return std::stoll(dbText(sql)); }

// Compares as stored text, so 21.5 reads "21.5" and a true BOOL reads "1". The DevEUI must be in
// the stored lower case, and is_config = 0 leaves out configuration registers such as tx_period.
std::string CoreGateTest::registerValue(const std::string& devEui, const std::string& codecKey) const {
    return dbText("SELECT value FROM regs WHERE dev_eui = '" + devEui + "' AND codec_key = '" + codecKey +
                  "' AND is_config = 0");
}

std::int64_t CoreGateTest::registerId(const std::string& devEui, const std::string& codecKey) const {
    return dbInt("SELECT id FROM regs WHERE dev_eui = '" + devEui + "' AND codec_key = '" + codecKey +
                 "' AND is_config = 0");
}

}  // namespace qim::app::testing
