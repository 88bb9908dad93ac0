#include "bridge/core/tests/BridgeCoreFixture.h"

#include <google/protobuf/util/json_util.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "bridge/core/BridgeUplinkService.h"
#include "foundation/base/Constants.h"
#include "testing/WaitFor.h"

namespace qim::bridge::core::testing {

using qim::testing::waitFor;

// The field names are the codec keys that tests pass to reg(), such as "tx_period" among the
// configuration fields. The metadata fields have no bacnet entry and "label" has no modbus entry,
// so the mapping also covers fields present in only one protocol.
const char* const kOwnBrandMapping = R"({
  "uplink": {"fields": [
    {"name": "temperature", "description": "Temperature", "data_type": "NUMBER", "numeric_type": "INT16",
     "access_mode": "R", "unit": "C",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 1, "factor": 10},
                           "bacnet": {"object_type": "analogInput", "bacnet_unit_type_id": 62}}},
    {"name": "humidity", "description": "Humidity", "data_type": "NUMBER", "numeric_type": "UINT16",
     "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 2},
                           "bacnet": {"object_type": "analogInput"}}},
    {"name": "open", "description": "Door open", "data_type": "BOOL", "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 3},
                           "bacnet": {"object_type": "binaryInput"}}},
    {"name": "counter", "description": "Pulses", "data_type": "NUMBER", "numeric_type": "UINT32",
     "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 5},
                           "bacnet": {"object_type": "accumulator"}}}
  ]},
  "lns_metadata": {"fields": [
    {"name": "rssi", "description": "RSSI", "data_type": "NUMBER", "numeric_type": "INT16", "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 10}}},
    {"name": "snr", "description": "SNR", "data_type": "NUMBER", "numeric_type": "INT16", "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 11}}},
    {"name": "minutesSinceLastRx", "description": "Minutes since last uplink", "data_type": "NUMBER",
     "numeric_type": "UINT16", "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 12}}}
  ]},
  "config": {"fields": [
    {"name": "tx_period", "description": "Transmission period", "data_type": "NUMBER", "numeric_type": "UINT16",
     "access_mode": "R/W", "default_value": 15,
     "protocol_specific": {"modbus": {"register_type": "holding", "offset": 1},
                           "bacnet": {"object_type": "analogValue"}}},
    {"name": "led", "description": "LED", "data_type": "BOOL", "access_mode": "R/W", "default_value": false,
     "protocol_specific": {"modbus": {"register_type": "holding", "offset": 2},
                           "bacnet": {"object_type": "binaryValue"}}},
    {"name": "label", "description": "Label", "data_type": "STRING", "access_mode": "R/W",
     "default_value": "room",
     "protocol_specific": {"bacnet": {"object_type": "characterstringValue"}}}
  ]}
})";

// Unlike the own-brand mapping, no modbus entry here names an offset, and there is no metadata
// section.
const char* const kThirdPartyMapping = R"({
  "uplink": {"fields": [
    {"name": "temperature", "description": "Temperature", "data_type": "NUMBER", "numeric_type": "FLOAT",
     "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input"}, "bacnet": {"object_type": "analogInput"}}},
    {"name": "alarm", "description": "Alarm", "data_type": "BOOL", "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input"}, "bacnet": {"object_type": "binaryInput"}}}
  ]},
  "config": {"fields": [
    {"name": "period", "description": "Period", "data_type": "NUMBER", "numeric_type": "UINT16",
     "access_mode": "R/W", "default_value": 10,
     "protocol_specific": {"modbus": {"register_type": "holding"}, "bacnet": {"object_type": "analogValue"}}}
  ]}
})";

// Lowest byte first, whatever the host's byte order: id 258 (0x0102) gives 02 01 and six zero
// bytes. Ids follow each other without separator or count, so n ids give 8n bytes and an empty
// list an empty string.
std::string IdBytes(const std::vector<int64_t>& ids) {
    std::string out;
    for (const int64_t id : ids) {
        // Unsigned, so the shift brings in zeros from the left; a negative id keeps its two's
        // complement bits, and -1 gives eight 0xFF bytes.
        auto bits = static_cast<uint64_t>(id);
        for (int i = 0; i < 8; ++i) {
            out.push_back(static_cast<char>(bits & 0xFF));
            bits >>= 8;
        }
    }
    return out;
}

void BridgeCoreTest::SetUp() {
    root = std::make_unique<qim::testing::TempRoot>();
    logs = std::make_unique<qim::testing::RecordingLoggerManager>();
    broker = std::make_unique<qim::testing::MosquittoBroker>();
    standIn = std::make_unique<qim::testing::ChirpStackStandIn>(kBridgeToken);
    // A fatal failure here or below skips the test body, but TearDown still runs, with the later
    // members null.
    ASSERT_TRUE(standIn->start());
    api::Tenant tenant;
    tenant.set_name("ChirpStack");
    tenantId = standIn->addTenant(tenant);

    // callTimeoutMs is read here, after the constructors have run, which is why a derived fixture
    // has to set it in its constructor.
    stack = std::make_unique<qim::testing::BridgeStack>(
        logs->manager, qim::testing::BridgeStack::Settings{standIn->target(), kBridgeToken, broker->port(),
                                                           "bridge-core-test", callTimeoutMs});
    // The part pointers are set inside the callback, not after start(), so that an override of
    // beforeCoreInit can already use them.
    const bool started = stack->start([this] {
        chirp = stack->chirp.get();
        mqtt = stack->mqtt.get();
        chirpMqtt = stack->chirpMqtt.get();
        events = stack->events.get();
        chirpBridge = stack->chirpBridge.get();
        core = stack->core.get();
        beforeCoreInit();
    });
    ASSERT_TRUE(started) << logs->sink->all();

    // Subscriptions are made once the clients are connected.
    const foundation::MqttSettings mqttSettings{"127.0.0.1", broker->port(), 2};
    // The client id differs from the stack's, because a broker drops an existing connection when
    // another arrives with the same id.
    observer = std::make_unique<foundation::MqttManager>(mqttSettings, logs->manager, "bridge-core-observer");
    ASSERT_TRUE(observer->init() && observer->start());
    // Both clients log through the same manager, so two connection lines mean that both are
    // connected.
    ASSERT_TRUE(waitFor([&] { return logs->sink->count(kMqttConnected) >= 2; })) << logs->sink->all();
    auto& uplinkService = core->getBridgeManager().getUplinkService();
    ASSERT_TRUE(chirpMqtt->subscribeToEventTopic<integration::UplinkEvent>(
        "application/+/device/+/event/up", [&uplinkService](const integration::UplinkEvent& event) {
            // Processed within the MQTT callback, with no queue in between. The captured service
            // belongs to the stack, so no callback may run once the stack is gone.
            uplinkService.processUplinkEvent(event);
        }));
    ASSERT_TRUE(observer->subscribe("bridge/#", [this](const char* topic, const void* payload, int length) {
        bus.record(topic, payload, length);
    }));
    // A broker does not hand a message that is not retained to a later subscriber, so a test
    // publishing before this point could lose its uplink or the bridge's reply.
    ASSERT_TRUE(waitFor([&] {
        return broker->subscribeCount("bridge-core-observer", "bridge/#") > 0 &&
               broker->subscribeCount("bridge-core-test", "application/+/device/+/event/up") > 0;
    })) << logs->sink->all();
}

void BridgeCoreTest::TearDown() {
    if (HasFailure()) {
        std::cerr << logs->sink->all() << std::endl;
    }
    // These members are null if SetUp ended early.
    if (observer) {
        observer->stop();
    }
    if (stack) {
        stack->stopMqtt();
    }
    observer.reset();
    stack.reset();
    if (standIn) {
        standIn->stop();
    }
}

std::string BridgeCoreTest::addProfile(const std::string& name, const std::string& mapping, bool ownBrand,
                                       const std::string& confirm, bool withCodec) {
    return standIn->addDeviceProfile(
        qim::testing::SensorProfile(tenantId, name, mapping, ownBrand, confirm, withCodec));
}

api::Device BridgeCoreTest::device(const std::string& devEui, const std::string& profileId) const {
    return stack->device(devEui, profileId);
}

api::DeviceKeys BridgeCoreTest::keys(const std::string& devEui) const {
    return qim::testing::BridgeStack::Keys(devEui);
}

BridgeStatus BridgeCoreTest::createSensor(const std::string& devEui, const std::string& profileId,
                                          std::optional<int32_t> index) {
    // An unknown profile is recorded as a failure and the call goes on, as a fatal assertion
    // cannot be used in a function that returns a value.
    EXPECT_TRUE(standIn->deviceProfile(profileId).has_value());
    return stack->createSensor(*standIn, devEui, profileId, index);
}

integration::UplinkEvent BridgeCoreTest::uplink(const std::string& devEui, const std::string& objectJson,
                                                std::optional<int64_t> timeSeconds) const {
    integration::UplinkEvent event;
    event.mutable_device_info()->set_dev_eui(devEui);
    event.mutable_device_info()->set_application_id(chirp->getApplicationId());
    event.set_f_port(2);
    event.set_f_cnt(1);
    // mutable_object() would make the field present, so an empty string leaves the event with no
    // decoded object at all.
    if (!objectJson.empty()) {
        EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(objectJson, event.mutable_object()).ok());
    }
    // Without a time the field stays absent, which differs from a time of 0 seconds.
    if (timeSeconds) {
        event.mutable_time()->set_seconds(*timeSeconds);
    }
    return event;
}

// Returns once the message is given to the client, before the bridge has processed it, so a test
// has to wait for the effect. A failed assertion ends only this function, not the calling test.
void BridgeCoreTest::publishUplink(const integration::UplinkEvent& event) {
    const std::string bytes = event.SerializeAsString();
    const std::string topic =
        "application/" + chirp->getApplicationId() + "/device/" + event.device_info().dev_eui() + "/event/up";
    ASSERT_TRUE(observer->publish(topic, bytes.data(), static_cast<int>(bytes.size())));
}

// Returns the first column of the first row, as for a COUNT(*). With no row the expectation fails
// and getColumn then throws; a NULL reads as 0.
std::int64_t BridgeCoreTest::queryInt(const std::string& sql) const {
    SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db", SQLite::OPEN_READONLY);
    SQLite::Statement query(db, sql);
    EXPECT_TRUE(query.executeStep()) << sql;
    return query.getColumn(0).getInt64();
}

std::string BridgeCoreTest::queryText(const std::string& sql) const {
    SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db", SQLite::OPEN_READONLY);
    SQLite::Statement query(db, sql);
    EXPECT_TRUE(query.executeStep()) << sql;
    // The marker keeps NULL apart from an empty text.
    return query.getColumn(0).isNull() ? "<null>" : query.getColumn(0).getString();
}

// Gives nullopt both when the store cannot be read and when no register matches, so a caller that
// dereferences the result directly needs the sensor to exist. The result is a copy and does not
// follow later writes.
std::optional<model::RegisterModel> BridgeCoreTest::reg(const std::string& devEui,
                                                        const std::string& codecKey, bool isConfig) const {
    const auto all = core->getBridgeDbManager().regsService().getRegisters({devEui}, {});
    if (!all) {
        return std::nullopt;
    }
    for (const auto& r : *all) {
        if (r.getCodecKey() == codecKey && r.getIsConfig() == isConfig) {
            return r;
        }
    }
    return std::nullopt;
}

}  // namespace qim::bridge::core::testing
