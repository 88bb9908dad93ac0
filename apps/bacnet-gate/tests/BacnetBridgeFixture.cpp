#include "apps/bacnet-gate/tests/BacnetBridgeFixture.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>

#include "apps/bacnet-gate/tests/BacnetGateTestSupport.h"
#include "bacnet/stack/Stack.h"
#include "bridge/core/BridgeManager.h"
#include "bridge/db/BridgeDbManager.h"
#include "foundation/base/Constants.h"
#include "testing/WaitFor.h"

namespace qim::bacnetgate::testing {

using qim::testing::waitFor;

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
    bacnet::debug_sink_set([](std::string_view) {});
    root = std::make_unique<qim::testing::TempRoot>();
    logs = std::make_unique<qim::testing::RecordingLoggerManager>();
    broker = std::make_unique<qim::testing::MosquittoBroker>();
    standIn = std::make_unique<qim::testing::ChirpStackStandIn>(kToken);
    ASSERT_TRUE(standIn->start());
    api::Tenant tenant;
    tenant.set_name("ChirpStack");
    const std::string tenantId = standIn->addTenant(tenant);
    conf = std::make_unique<foundation::ConfManager>(logs->manager);
    ASSERT_TRUE(conf->init()) << logs->sink->all();
    ASSERT_TRUE(conf->db().setValue<int>("bacnet.gateway.network", 1));
    stack = std::make_unique<qim::testing::BridgeStack>(
        logs->manager, qim::testing::BridgeStack::Settings{standIn->target(), kToken, broker->port(),
                                                           "bacnet-objects-test", std::nullopt});
    ASSERT_TRUE(stack->start()) << logs->sink->all();
    ownProfile = standIn->addDeviceProfile(
        qim::testing::SensorProfile(tenantId, "QO-Test", kOwnMapping, true, "FALSE"));
    thirdProfile = standIn->addDeviceProfile(
        qim::testing::SensorProfile(tenantId, "Other-Test", kThirdPartyMapping, false, "FALSE"));
}

void BacnetBridgeTest::TearDown() {
    if (manager) {
        manager->stop();
    }
    manager.reset();
    if (worker) {
        worker->stop();
    }
    worker.reset();
    if (stack) {
        stack->stopMqtt();
    }
    stack.reset();
    conf.reset();
    if (standIn) {
        standIn->stop();
    }
    bacnet::StackContext::Instance().reset();
    bacnet::debug_sink_set({});
}

void BacnetBridgeTest::createSensor(const std::string& devEui, bool ownBrand, std::optional<int> index) {
    ASSERT_EQ(stack->createSensor(*standIn, devEui, ownBrand ? ownProfile : thirdProfile, index),
              bridge::core::BridgeStatus::Success)
        << logs->sink->all();
}

void BacnetBridgeTest::startManager(bool deviceMode, bool withWorker) {
    ASSERT_TRUE(conf->db().setValue<int>(deviceMode ? "bacnet.device-mode" : "bacnet.object-mode", 1));
    auto& core = *stack->core;
    if (withWorker) {
        worker = std::make_unique<bridge::core::BridgeDownlinkWorker>(
            logs->manager, core.getBridgeDbManager(), core.getBridgeManager().getDownlinkService());
        ASSERT_TRUE(worker->start()) << logs->sink->all();
    }
    manager = std::make_unique<BacnetManager>(*conf, core.getBridgeDbManager(), core.getBridgeManager(),
                                              *stack->events, *stack->chirpBridge, logs->manager);
    auto [node, peer] = bacnet::MemoryDatalink::CreatePair(1, 2);
    client = peer;
    manager->setDatalinkFactory(
        [node = node](BacnetManager& m) { return std::make_unique<MemoryDatalinkService>(m, node); });
    manager->setDownlinkWorker(worker.get());
    ASSERT_TRUE(manager->init()) << logs->sink->all();
    ASSERT_TRUE(manager->start()) << logs->sink->all();
    // The bridge events reach the manager only once the broker holds its subscriptions.
    ASSERT_TRUE(waitFor(
        [&] {
            return broker->subscribeCount("bacnet-objects-test", "bridge/sensors/created") > 0 &&
                   broker->subscribeCount("bacnet-objects-test", "bridge/regs/updated") > 0 &&
                   broker->subscribeCount("bacnet-objects-test", "bridge/sensors/deleted") > 0;
        },
        std::chrono::seconds(20)));
}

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

std::int64_t BacnetBridgeTest::registerId(const std::string& devEui, const std::string& codecKey) {
    const auto rows = bacnetRows(devEui, codecKey);
    EXPECT_FALSE(rows.empty()) << codecKey;
    return rows.empty() ? -1 : rows.front().getId();
}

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

void BacnetBridgeTest::execSql(const std::string& sql) const {
    SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db", SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    db.exec(sql);
}

bool BacnetBridgeTest::logged(const std::string& plainLine) const { return loggedCount(plainLine) > 0; }

int BacnetBridgeTest::loggedCount(const std::string& plainLine) const {
    const auto lines = logs->sink->plainLines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), plainLine));
}

}  // namespace qim::bacnetgate::testing
