#include "apps/bacnet-gate/tests/BacnetBridgeFixture.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>

#include "apps/bacnet-gate/BacnetModeDeviceService.h"
#include "apps/bacnet-gate/DeviceIndexGuard.h"
#include "apps/bacnet-gate/tests/BacnetGateTestSupport.h"
#include "bacnet/stack/Stack.h"
#include "bridge/core/BridgeManager.h"
#include "bridge/db/BridgeDbManager.h"
#include "foundation/base/Constants.h"
#include "testing/WaitFor.h"

namespace qim::bacnetgate::testing {

using qim::testing::waitFor;

// Pairs data types with object types on purpose across the grain: a BOOL goes to an accumulator
// (pulses), an analogValue (flag) and an analogOutput (heater) as well as to binary objects. Only
// temperature and counter name a unit. The config fields are the writable ones, and each has a
// default value.
const char* const kOwnMapping = R"({
  "uplink": {"fields": [
    {"name": "temperature", "description": "Temperature", "data_type": "NUMBER", "numeric_type": "INT16",
     "access_mode": "R",
     "protocol_specific": {"bacnet": {"object_type": "analogInput", "bacnet_unit_type_id": 62}}},
    {"name": "open", "description": "Door open", "data_type": "BOOL", "access_mode": "R",
     "protocol_specific": {"bacnet": {"object_type": "binaryInput"}}},
    {"name": "counter", "description": "Pulses", "data_type": "NUMBER", "numeric_type": "UINT32",
     "access_mode": "R", "protocol_specific": {"bacnet": {"object_type": "accumulator", "bacnet_unit_type_id": 95}}},
    {"name": "pulses", "description": "Pulse seen", "data_type": "BOOL", "access_mode": "R",
     "protocol_specific": {"bacnet": {"object_type": "accumulator"}}},
    {"name": "flag", "description": "Flag", "data_type": "BOOL", "access_mode": "R",
     "protocol_specific": {"bacnet": {"object_type": "analogValue"}}}
  ]},
  "lns_metadata": {"fields": [
    {"name": "minutesSinceLastRx", "description": "Minutes since last uplink", "data_type": "NUMBER",
     "numeric_type": "UINT16", "access_mode": "R", "protocol_specific": {"bacnet": {"object_type": "analogInput"}}}
  ]},
  "config": {"fields": [
    {"name": "setpoint", "description": "Set point", "data_type": "NUMBER", "numeric_type": "INT16",
     "access_mode": "R/W", "default_value": 20, "protocol_specific": {"bacnet": {"object_type": "analogOutput"}}},
    {"name": "heater", "description": "Heater", "data_type": "BOOL", "access_mode": "R/W", "default_value": true,
     "protocol_specific": {"bacnet": {"object_type": "analogOutput"}}},
    {"name": "relay", "description": "Relay", "data_type": "BOOL", "access_mode": "R/W", "default_value": false,
     "protocol_specific": {"bacnet": {"object_type": "binaryOutput"}}},
    {"name": "enabled", "description": "Enabled", "data_type": "BOOL", "access_mode": "R/W",
     "default_value": false, "protocol_specific": {"bacnet": {"object_type": "binaryValue"}}},
    {"name": "mode", "description": "Mode", "data_type": "NUMBER", "numeric_type": "UINT16", "access_mode": "R/W",
     "default_value": 3, "protocol_specific": {"bacnet": {"object_type": "analogValue"}}},
    {"name": "label", "description": "Label", "data_type": "STRING", "access_mode": "R/W", "default_value": "room",
     "protocol_specific": {"bacnet": {"object_type": "characterstringValue"}}}
  ]}
})";

// Uplink fields only, so nothing here is writable, and no field names a unit. Temperature is a
// FLOAT, where the own-brand mapping has an INT16.
const char* const kThirdPartyMapping = R"({
  "uplink": {"fields": [
    {"name": "temperature", "description": "Temperature", "data_type": "NUMBER", "numeric_type": "FLOAT",
     "access_mode": "R", "protocol_specific": {"bacnet": {"object_type": "analogInput"}}},
    {"name": "alarm", "description": "Alarm", "data_type": "BOOL", "access_mode": "R",
     "protocol_specific": {"bacnet": {"object_type": "binaryInput"}}}
  ]}
})";

void BacnetBridgeTest::SetUp() {
    bacnet::StackContext::Instance().reset();
    // Swallows the library's debug text for the length of the test.
    bacnet::debug_sink_set([](std::string_view) {});
    root = std::make_unique<qim::testing::TempRoot>();
    logs = std::make_unique<qim::testing::RecordingLoggerManager>();
    broker = std::make_unique<qim::testing::MosquittoBroker>();
    standIn = std::make_unique<qim::testing::ChirpStackStandIn>(kToken);
    ASSERT_TRUE(standIn->start());
    api::Tenant tenant;
    tenant.set_name("ChirpStack");
    tenantId = standIn->addTenant(tenant);
    conf = std::make_unique<foundation::ConfManager>(logs->manager);
    ASSERT_TRUE(conf->init()) << logs->sink->all();
    ASSERT_TRUE(conf->db().setValue<int>("bacnet.gateway.network", 1));
    // chirpStackTimeoutMs is read here, so a test class has to set it before this SetUp runs.
    // gateChirpStackTimeoutMs and textsRetryMs are read later, in startManager, and can still be
    // set in the test body.
    stack = std::make_unique<qim::testing::BridgeStack>(
        logs->manager, qim::testing::BridgeStack::Settings{standIn->target(), kToken, broker->port(),
                                                           "bacnet-objects-test", chirpStackTimeoutMs});
    ASSERT_TRUE(stack->start()) << logs->sink->all();
    // createSensor chooses between this profile and the next by its ownBrand argument.
    ownProfile = standIn->addDeviceProfile(
        qim::testing::SensorProfile(tenantId, "QO-Test", kOwnMapping, true, "FALSE"));
    thirdProfile = standIn->addDeviceProfile(
        qim::testing::SensorProfile(tenantId, "Other-Test", kThirdPartyMapping, false, "FALSE"));
}

// Stops everything that runs before destroying anything, and checks for null because SetUp may
// have ended early or the test may never have called startManager.
void BacnetBridgeTest::TearDown() {
    // The bus handlers reach the manager's services: the MQTT thread stops before they go.
    if (manager) {
        manager->stop();
    }
    if (worker) {
        worker->stop();
    }
    if (stack) {
        stack->stopMqtt();
    }
    // Users go before what they use: the manager was given references to conf, the stack's
    // services and the ChirpStack bridge, and a plain pointer to the worker. gateChirpBridge
    // likewise refers to gateChirp.
    manager.reset();
    worker.reset();
    gateChirpBridge.reset();
    gateChirp.reset();
    stack.reset();
    conf.reset();
    if (standIn) {
        standIn->stop();
    }
    // Comes after the manager is gone, so that nothing of it works on the context while it is
    // cleared.
    bacnet::StackContext::Instance().reset();
    bacnet::debug_sink_set({});
}

// A failed ASSERT returns from this helper only; the calling test goes on unless it checks
// HasFatalFailure(). The same holds for startManager.
void BacnetBridgeTest::createSensor(const std::string& devEui, bool ownBrand, std::optional<int> index) {
    ASSERT_EQ(stack->createSensor(*standIn, devEui, ownBrand ? ownProfile : thirdProfile, index),
              bridge::core::BridgeStatus::Success)
        << logs->sink->all();
}

// Starts the gateway's manager in one of the two modes and returns once it can hear the bridge's
// events. In device mode it also waits for the sensors, unless waitForSensors is false, which lets
// a test look at the time before they are loaded.
void BacnetBridgeTest::startManager(bool deviceMode, bool withWorker, bool waitForSensors) {
    // Exactly one of the two mode settings ends up as 1. They are written before the manager is
    // built on conf.
    ASSERT_TRUE(conf->db().setValue<int>("bacnet.object-mode", deviceMode ? 0 : 1));
    ASSERT_TRUE(conf->db().setValue<int>("bacnet.device-mode", deviceMode ? 1 : 0));
    auto& core = *stack->core;
    // Without a worker the manager is handed a null pointer further down.
    if (withWorker) {
        worker = std::make_unique<bridge::core::BridgeDownlinkWorker>(
            logs->manager, core.getBridgeDbManager(), core.getBridgeManager().getDownlinkService());
        ASSERT_TRUE(worker->start()) << logs->sink->all();
    }
    bridge::core::ChirpStackBridgeManager* chirpBridge = stack->chirpBridge.get();
    // Gives the manager a ChirpStack client of its own with its own time limit. The stack's client
    // keeps chirpStackTimeoutMs, so a short limit for the gateway does not touch the sensors a
    // test creates through the stack.
    if (gateChirpStackTimeoutMs) {
        bridge::core::ChirpStackSettings settings;
        settings.uri = standIn->target();
        settings.apiToken = kToken;
        settings.callTimeoutMs = *gateChirpStackTimeoutMs;
        gateChirp = std::make_unique<bridge::core::ChirpStackManager>(logs->manager, settings);
        ASSERT_NO_THROW(gateChirp->init());
        gateChirpBridge = std::make_unique<bridge::core::ChirpStackBridgeManager>(logs->manager, *gateChirp,
                                                                                  *stack->events);
        chirpBridge = gateChirpBridge.get();
    }
    manager = std::make_unique<BacnetManager>(*conf, core.getBridgeDbManager(), core.getBridgeManager(),
                                              *stack->events, *chirpBridge, logs->manager);
    // The peer's number, 2, is also the source MAC that subscribe() puts on its requests.
    auto [node, peer] = bacnet::MemoryDatalink::CreatePair(1, 2);
    client = peer;
    // The factory keeps its own copy of node, since it may be called after this function's local
    // is gone. Both factories and the worker are set before init().
    manager->setDatalinkFactory(
        [node = node](BacnetManager& m) { return std::make_unique<MemoryDatalinkService>(m, node); });
    manager->setDownlinkWorker(worker.get());
    // Replaces the device mode service only to shorten or lengthen its retry time. objService()
    // and txService() are dereferenced when the factory is called, so the manager must have made
    // both by then.
    if (deviceMode && textsRetryMs) {
        manager->setViewModeFactory([this](BacnetManager& m) {
            return std::make_unique<BacnetModeDeviceService>(m, m.chirpStackBridge(), *m.objService(),
                                                             *m.txService(), *textsRetryMs);
        });
    }
    ASSERT_TRUE(manager->init()) << logs->sink->all();
    ASSERT_TRUE(manager->start()) << logs->sink->all();
    // The bridge events reach the manager only once the broker holds its subscriptions.
    ASSERT_TRUE(waitFor([&] {
        // The client id is the one SetUp gave the bridge stack, because the manager listens
        // through the stack's own events object.
        return broker->subscribeCount("bacnet-objects-test", "bridge/sensors/created") > 0 &&
               broker->subscribeCount("bacnet-objects-test", "bridge/regs/updated") > 0 &&
               broker->subscribeCount("bacnet-objects-test", "bridge/sensors/deleted") > 0;
    }));
    if (deviceMode && waitForSensors) {
        // The cast is to a reference: a view mode service of another type throws std::bad_cast
        // here instead of giving null.
        auto& mode = dynamic_cast<BacnetModeDeviceService&>(*manager->viewModeService());
        ASSERT_TRUE(waitFor([&] { return mode.sensorsLoaded(); }, std::chrono::seconds(120)))
            << logs->sink->all();
    }
}

// Filters all registers of the sensor by exact codec key. A failed database read marks the test as
// failed and gives an empty list, which otherwise means that no register matched.
std::vector<bridge::model::BacnetRegModel> BacnetBridgeTest::bacnetRows(const std::string& devEui,
                                                                        const std::string& name) {
    std::vector<bridge::model::BacnetRegModel> rows;
    const auto all = stack->core->getBridgeDbManager().bacnetRegsService().getRegisters(devEui);
    EXPECT_TRUE(all.has_value());
    if (all) {
        std::copy_if(all->begin(), all->end(), std::back_inserter(rows),
                     [&](const auto& r) { return r.getCodecKey() == name; });
    }
    return rows;
}

// Takes the first register if several share the key. With none it records a failure and returns
// -1, so the test goes on with an id that should match nothing.
std::int64_t BacnetBridgeTest::registerId(const std::string& devEui, const std::string& codecKey) {
    const auto rows = bacnetRows(devEui, codecKey);
    EXPECT_FALSE(rows.empty()) << codecKey;
    return rows.empty() ? -1 : rows.front().getId();
}

// Reads the file over a connection of its own, so it shows what has really been written and not
// what the bridge holds in memory. A missing row and a NULL value both give nullopt. Only the
// first matching row counts, and SQLite converts it: a stored integer 1 comes back as 1.0.
std::optional<double> BacnetBridgeTest::storedValue(const std::string& devEui,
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

// Changes the store behind the bridge's back: no event is published, so a test that wants the
// gateway to notice has to publish one itself.
void BacnetBridgeTest::execSql(const std::string& sql) const {
    SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db", SQLite::OPEN_READWRITE);
    // The running bridge has the same file open; this waits up to 10 s for its lock, where the
    // statement would otherwise fail at once.
    db.setBusyTimeout(10000);
    db.exec(sql);
}

bool BacnetBridgeTest::logged(const std::string& plainLine) const { return loggedCount(plainLine) > 0; }

// Compares whole lines, so part of a line does not count.
int BacnetBridgeTest::loggedCount(const std::string& plainLine) const {
    const auto lines = logs->sink->plainLines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), plainLine));
}

namespace {
std::string hexOf(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        // High half first: 0x4b gives "4" (0x4b >> 4 = 4), then "b" (0x4b & 0xF = 11).
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}
}  // namespace

// Reads a property by calling the library directly, with no request on the datalink. On success it
// returns the encoded bytes and leaves error alone; on failure it returns nullopt and fills error.
std::optional<std::vector<std::uint8_t>> BacnetBridgeTest::readRaw(std::uint16_t device,
                                                                   bacnet::BACNET_OBJECT_TYPE type,
                                                                   std::uint32_t instance,
                                                                   bacnet::BACNET_PROPERTY_ID property,
                                                                   std::uint32_t index, std::string& error) {
    // Device_Read_Property takes no device argument: the guard selects the device and has to live
    // until the read is over.
    DeviceIndexGuard guard(*manager, device);
    EXPECT_TRUE(guard);
    std::vector<std::uint8_t> buffer(bacnet::MAX_APDU);
    bacnet::BACNET_READ_PROPERTY_DATA rp;
    rp.object_type = type;
    rp.object_instance = instance;
    rp.object_property = property;
    rp.array_index = index;
    rp.application_data = buffer.data();
    // Goes in as the room in the buffer; the length used comes back as the return value, negative
    // for an error.
    rp.application_data_len = static_cast<int>(buffer.size());
    const int length = bacnet::Device_Read_Property(&rp);
    if (length < 0) {
        // Class first, then code: an unknown property, 2 and 32 in BACnet, gives "error 2/32".
        error = "error " + std::to_string(rp.error_class) + "/" + std::to_string(rp.error_code);
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

// Puts the bytes or the error into one string, so a test can compare either with a literal. A Real
// of 20.0 reads as "4441a00000": tag byte 44, then the four bytes of the float.
std::string BacnetBridgeTest::read(std::uint16_t device, bacnet::BACNET_OBJECT_TYPE type,
                                   std::uint32_t instance, bacnet::BACNET_PROPERTY_ID property,
                                   std::uint32_t index) {
    std::string error;
    const auto bytes = readRaw(device, type, instance, property, index, error);
    return bytes ? hexOf(*bytes) : error;
}

// Gives "" for a failed read, for a value that is not a character string and for an empty text
// alike; read() tells them apart. Only the first value in the reply is decoded.
std::string BacnetBridgeTest::readText(std::uint16_t device, bacnet::BACNET_OBJECT_TYPE type,
                                       std::uint32_t instance, bacnet::BACNET_PROPERTY_ID property) {
    std::string error;
    const auto bytes = readRaw(device, type, instance, property, bacnet::BACNET_ARRAY_ALL, error);
    if (!bytes) {
        return "";
    }
    bacnet::Reader reader(*bytes);
    const auto value = bacnet::decodeAppValue(reader);
    const auto* text = value ? std::get_if<bacnet::CharacterString>(&*value) : nullptr;
    return text != nullptr ? text->value : "";
}

std::vector<bacnet::ObjectId> BacnetBridgeTest::objectList(std::uint16_t device) {
    DeviceIndexGuard guard(*manager, device);
    return bacnet::Device_Object_List();
}

std::string BacnetBridgeTest::objectName(std::uint16_t device, bacnet::BACNET_OBJECT_TYPE type,
                                         std::uint32_t instance) {
    DeviceIndexGuard guard(*manager, device);
    bacnet::BACNET_CHARACTER_STRING name;
    if (!bacnet::Device_Object_Name_Copy(type, instance, &name)) {
        return "<none>";
    }
    return name.value;
}

// Encodes a SubscribeCOV for an Analog Input and hands it straight to the library's handler, as if
// the peer on the datalink had sent it. The subscription is unconfirmed unless the data's defaults
// say otherwise, and lasts 600 seconds.
void BacnetBridgeTest::subscribe(std::uint16_t index, std::uint32_t instance, std::uint32_t process) {
    DeviceIndexGuard guard(*manager, index);
    std::uint8_t apdu[64];
    bacnet::Writer w(apdu);
    bacnet::BACNET_SUBSCRIBE_COV_DATA data;
    data.subscriberProcessIdentifier = process;
    data.monitoredObjectIdentifier = bacnet::ObjectId{bacnet::OBJECT_ANALOG_INPUT, instance};
    data.lifetime = 600;
    bacnet::encodeSubscribeCovRequest(w, 7, data);
    auto request = w.written();
    bacnet::BACNET_ADDRESS src;
    src.mac_len = 1;
    src.mac[0] = 2;
    bacnet::BACNET_CONFIRMED_SERVICE_DATA service;
    // The handler gets the header's fields apart from the body, so this repeats the invoke id
    // encoded above.
    service.invoke_id = 7;
    service.max_resp = 1476;
    // The confirmed-request header takes the first four bytes.
    bacnet::handler_cov_subscribe(const_cast<std::uint8_t*>(request.data()) + 4,
                                  static_cast<std::uint16_t>(request.size() - 4), &src, &service);
}

// Counts under the same guard that subscribe() uses, so pass the same index to both.
std::size_t BacnetBridgeTest::subscriptions(std::uint16_t index) {
    DeviceIndexGuard guard(*manager, index);
    return bacnet::handler_cov_subscriptions().size();
}

}  // namespace qim::bacnetgate::testing
