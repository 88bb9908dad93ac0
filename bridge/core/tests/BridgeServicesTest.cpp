#include <gtest/gtest.h>

#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/BridgeUplinkQueue.h"
#include "bridge/core/BridgeUplinkService.h"
#include "bridge/core/tests/BridgeCoreFixture.h"
#include "foundation/base/Constants.h"
#include "testing/TempRoot.h"
#include "testing/WaitFor.h"

#include <SQLiteCpp/Database.h>

namespace qim::bridge::core::testing {
namespace {

using qim::testing::waitFor;

const std::string kEuiA = "0011223344556601";
const std::string kEuiB = "0011223344556602";
const std::string kEuiC = "0011223344556603";

struct ModbusRow {
    std::string key;
    int address;
    int wordIndex;
    int numericType;
    bool operator==(const ModbusRow&) const = default;
};
struct BacnetRow {
    std::string key;
    int type;
    int inDevice;
    int global;
    int wordIndex;  // -1: none
    bool operator==(const BacnetRow&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ModbusRow& r) {
    return os << r.key << "@" << r.address << "/w" << r.wordIndex << "/t" << r.numericType;
}
std::ostream& operator<<(std::ostream& os, const BacnetRow& r) {
    return os << r.key << " type " << r.type << " #" << r.inDevice << " global " << r.global << " w"
              << r.wordIndex;
}

class BridgeServicesTest : public BridgeCoreTest {
protected:
    std::vector<ModbusRow> modbusRows(const std::string& devEui) {
        const auto models = store().modbusRegsService().getRegModels({devEui}, {});
        EXPECT_TRUE(models.has_value());
        std::vector<ModbusRow> rows;
        for (const auto& m : models.value_or(std::vector<model::ModbusRegModel>{})) {
            rows.push_back({m.getCodecKey(), m.getModbusRegAddr(), m.getWordIndex().number(),
                            m.getNumericType().number()});
        }
        return rows;
    }
    std::vector<BacnetRow> bacnetRows(const std::string& devEui) {
        const auto models = store().bacnetRegsService().getRegisters(devEui);
        EXPECT_TRUE(models.has_value());
        std::vector<BacnetRow> rows;
        for (const auto& m : models.value_or(std::vector<model::BacnetRegModel>{})) {
            const model::BacnetRegDescription& d = m;
            rows.push_back({m.getCodecKey(), d.getObjectType().number(), d.getObjectIndexInDevice(),
                            d.getObjectIndexGlobal(), d.getWordIndex() ? d.getWordIndex()->number() : -1});
        }
        return rows;
    }
    std::string latestDownlink(const std::string& devEui, const std::string& key, bool isConfig) {
        const auto r = reg(devEui, key, isConfig);
        EXPECT_TRUE(r.has_value()) << key;
        return r && r->getLatestDownlinkUuid() ? *r->getLatestDownlinkUuid() : "<none>";
    }
    std::string ownProfile() { return addProfile("own", kOwnBrandMapping, true); }
};

TEST_F(BridgeServicesTest, OwnBrandSensorGetsItsRowsKeysAnnouncementAndFirstDownlink) {
    const std::string profile = ownProfile();
    ASSERT_EQ(createSensor(kEuiA, profile), BridgeStatus::Success);
    ASSERT_EQ(createSensor(kEuiB, profile), BridgeStatus::Success);

    ASSERT_TRUE(standIn->device(kEuiA).has_value());
    ASSERT_TRUE(standIn->deviceKeys(kEuiA).has_value());
    EXPECT_EQ(standIn->deviceKeys(kEuiA)->nwk_key(), "00112233445566778899aabbccddeeff");

    // Index 0: uplink block from 1, configuration block from 45001; the 32-bit counter at offset 5 takes
    // 5 (high word) and 6 (low word). Numeric types: 1 UINT16, 2 UINT32, 4 INT16.
    const std::vector<ModbusRow> wantA = {{"temperature", 1, 0, 4},   {"humidity", 2, 0, 1},
                                          {"open", 3, 0, 1},          {"counter", 5, 1, 2},
                                          {"counter", 6, 0, 2},       {"rssi", 10, 0, 4},
                                          {"snr", 11, 0, 4},          {"minutesSinceLastRx", 12, 0, 1},
                                          {"tx_period", 45001, 0, 1}, {"led", 45002, 0, 1}};
    EXPECT_EQ(modbusRows(kEuiA), wantA);
    // Index 1: 25 further on.
    const auto rowsB = modbusRows(kEuiB);
    ASSERT_EQ(rowsB.size(), wantA.size());
    EXPECT_EQ(rowsB.front(), (ModbusRow{"temperature", 26, 0, 4}));
    EXPECT_EQ(rowsB.back(), (ModbusRow{"led", 45027, 0, 1}));

    // Ordered by object type, then index in device. The accumulator's halves follow the two analog
    // inputs of the device: 2 for the high word, 3 for the low word.
    const std::vector<BacnetRow> wantBacnetA = {
        {"temperature", 0, 0, 1000, -1}, {"humidity", 0, 1, 1001, -1},  {"counter", 0, 2, 1002, 1},
        {"counter", 0, 3, 1003, 0},      {"tx_period", 2, 0, 1000, -1}, {"open", 3, 0, 1000, -1},
        {"led", 5, 0, 1000, -1},         {"counter", 23, 0, 1000, -1},  {"label", 40, 0, 1000, -1}};
    EXPECT_EQ(bacnetRows(kEuiA), wantBacnetA);
    const auto bacnetB = bacnetRows(kEuiB);
    ASSERT_FALSE(bacnetB.empty());
    EXPECT_EQ(bacnetB.front(), (BacnetRow{"temperature", 0, 0, 2000, -1}));

    // Register rows: the BACnet unit, or 95 without a BACnet part; values from the mapping's defaults.
    EXPECT_EQ(reg(kEuiA, "temperature", false)->getUnit().getCode(), 62);
    EXPECT_EQ(reg(kEuiA, "rssi", false)->getUnit().getCode(), 95);
    EXPECT_EQ(reg(kEuiA, "tx_period", true)->getValue().asDouble(), 15.0);

    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/sensors/created") == 2; }));
    EXPECT_EQ(bus.on("bridge/sensors/created")[0].payload, kEuiA);

    // The first configuration downlink: all configuration registers, typed, f_port 1, confirmed by the tag.
    const auto queue = standIn->queue(kEuiA);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].f_port(), 1u);
    EXPECT_TRUE(queue[0].confirmed());
    const auto& fields = queue[0].object().fields();
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields.at("tx_period").kind_case(), google::protobuf::Value::kNumberValue);
    EXPECT_EQ(fields.at("tx_period").number_value(), 15.0);
    EXPECT_EQ(fields.at("led").kind_case(), google::protobuf::Value::kBoolValue);
    EXPECT_FALSE(fields.at("led").bool_value());
    EXPECT_EQ(fields.at("label").kind_case(), google::protobuf::Value::kStringValue);
    EXPECT_EQ(fields.at("label").string_value(), "room");
    // Its id lands on every register of the sensor and on the bus.
    EXPECT_EQ(latestDownlink(kEuiA, "temperature", false), queue[0].id());
    EXPECT_EQ(latestDownlink(kEuiA, "tx_period", true), queue[0].id());
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/downlink/queued") == 2; }));
    api::DeviceQueueItem announced;
    ASSERT_TRUE(announced.ParseFromString(bus.on("bridge/downlink/queued")[0].payload));
    EXPECT_EQ(announced.id(), queue[0].id());
    EXPECT_EQ(announced.dev_eui(), kEuiA);
    // A new sensor is announced as created, not as updated registers.
    EXPECT_EQ(bus.count("bridge/regs/updated"), 0u);
}

TEST_F(BridgeServicesTest, ThirdPartySensorsGetFirstFitBlocksAndTheirOwnObjectNumbers) {
    const std::string profile = addProfile("third", kThirdPartyMapping, false, "FALSE");
    ASSERT_EQ(createSensor(kEuiA, profile), BridgeStatus::Success);
    ASSERT_EQ(createSensor(kEuiB, profile), BridgeStatus::Success);
    // FLOAT at offsets 1-2, the alarm at 3, the period at 4: four registers from 13001, then from 13005.
    const std::vector<ModbusRow> wantA = {{"temperature", 13001, 1, 6},
                                          {"temperature", 13002, 0, 6},
                                          {"alarm", 13003, 0, 1},
                                          {"period", 13004, 0, 1}};
    EXPECT_EQ(modbusRows(kEuiA), wantA);
    EXPECT_EQ(modbusRows(kEuiB).front(), (ModbusRow{"temperature", 13005, 1, 6}));
    const std::vector<BacnetRow> wantBacnetA = {
        {"temperature", 0, 0, 501000, -1}, {"period", 2, 0, 501000, -1}, {"alarm", 3, 0, 501000, -1}};
    EXPECT_EQ(bacnetRows(kEuiA), wantBacnetA);
    EXPECT_EQ(bacnetRows(kEuiB).front(), (BacnetRow{"temperature", 0, 0, 502000, -1}));
    const auto queue = standIn->queue(kEuiA);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_FALSE(queue[0].confirmed());

    // A removed device's block is taken by the next one that fits.
    ASSERT_EQ(bridge().deleteDevice(kEuiA), BridgeStatus::Success);
    ASSERT_EQ(createSensor(kEuiC, profile), BridgeStatus::Success);
    EXPECT_EQ(modbusRows(kEuiC).front(), (ModbusRow{"temperature", 13001, 1, 6}));
}

TEST_F(BridgeServicesTest, ThirdPartyBlocksAreTheFirstGapThatFitsInTheirRange) {
    struct Case {
        std::string name;
        std::vector<std::pair<int, int>> used;  // inclusive address ranges already taken
        int needed;
        int want;
    };
    const std::vector<Case> cases = {
        {"empty range", {}, 10, 13001},
        {"after a first device", {{13001, 13020}}, 10, 13021},
        {"a gap that fits", {{13001, 13010}, {13021, 13030}}, 10, 13011},
        {"a gap too small", {{13001, 13010}, {13021, 13030}}, 11, 13031},
        {"a gap just below the end", {{13001, 25490}}, 10, 25491},
        {"a gap below a block that ends the range", {{13001, 25480}, {25491, 25500}}, 10, 25481},
        {"no room left", {{13001, 25495}}, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db",
                                SQLite::OPEN_READWRITE);
            db.exec("DELETE FROM modbus_regs; DELETE FROM regs;");
            db.exec("INSERT INTO regs (dev_eui, codec_key, value_type) VALUES ('" + kEuiA + "', 'k', 1);");
            for (const auto& [first, last] : c.used) {
                db.exec("WITH RECURSIVE a(n) AS (SELECT " + std::to_string(first) +
                        " UNION ALL SELECT n + 1 FROM a "
                        "WHERE n < " +
                        std::to_string(last) +
                        ") INSERT INTO modbus_regs (reg_id, modbus_reg_addr) "
                        "SELECT (SELECT MAX(id) FROM regs), n FROM a;");
            }
        }
        EXPECT_EQ(bridge().getRegistersService().findFreeThirdPartyBlock(static_cast<uint16_t>(c.needed)),
                  c.want);
    }
    EXPECT_TRUE(
        logs->sink->has("[ERROR] [bridge/regs] No available space for Third Party device requiring 10 "
                        "registers"));
}

TEST_F(BridgeServicesTest, AFailingCreationLeavesNothingBehind) {
    const std::string own = ownProfile();
    const std::string invalid = addProfile("invalid", "{\"uplink\": 3}", true);
    ASSERT_EQ(createSensor(kEuiA, own), BridgeStatus::Success);

    struct Case {
        std::string name;
        std::string profile;
        std::optional<int32_t> index;
        std::string failingMethod;
        BridgeStatus want;
    };
    const std::vector<Case> cases = {
        {"index already used", own, 0, "", BridgeStatus::Internal},
        {"mapping not valid", invalid, std::nullopt, "", BridgeStatus::InvalidProfileMapping},
        {"keys refused", own, std::nullopt, "/api.DeviceService/CreateKeys", BridgeStatus::InvalidArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.failingMethod.empty()) {
            standIn->injectStatus(c.failingMethod, grpc::StatusCode::INVALID_ARGUMENT, "refused", 1);
        }
        EXPECT_EQ(createSensor(kEuiB, c.profile, c.index), c.want);
        EXPECT_FALSE(standIn->device(kEuiB).has_value());
        EXPECT_EQ(queryInt("SELECT COUNT(*) FROM devices WHERE dev_eui = '" + kEuiB + "'"), 0);
        EXPECT_EQ(queryInt("SELECT COUNT(*) FROM regs WHERE dev_eui = '" + kEuiB + "'"), 0);
        standIn->clearInjections();
    }
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM modbus_regs"), 10);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM bacnet_regs"), 9);
    // Only the successful creation was announced.
    EXPECT_TRUE(waitFor([&] { return bus.count("bridge/sensors/created") == 1; }));
}

TEST_F(BridgeServicesTest, ASensorWithoutMappingLivesInChirpStackOnly) {
    const std::string bare = addProfile("bare", "", true);
    EXPECT_EQ(createSensor(kEuiA, bare, 7), BridgeStatus::Success);
    EXPECT_TRUE(standIn->device(kEuiA).has_value());
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM devices"), 0);
    EXPECT_TRUE(standIn->queue(kEuiA).empty());
    EXPECT_TRUE(logs->sink->has("[WARN] [bridge/device] Device " + kEuiA +
                                " has no mapping, hence no device index: the requested index 7 is ignored"));
}

TEST_F(BridgeServicesTest, AnUplinkUpdatesStatisticsAndChangedRegistersAndAnnouncesExactlyThoseIds) {
    ASSERT_EQ(createSensor(kEuiA, ownProfile()), BridgeStatus::Success);
    bus.clear();
    auto event =
        uplink(kEuiA, R"({"temperature": 21.5, "humidity": 0, "open": true, "counter": 70000})", 1700000000);
    auto* gw1 = event.add_rx_info();
    gw1->set_rssi(-97);
    gw1->set_snr(7.5);
    auto* gw2 = event.add_rx_info();
    gw2->set_rssi(-40);
    gw2->set_snr(12.0);
    publishUplink(event);
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") == 1; }));

    EXPECT_EQ(queryInt("SELECT rssi FROM devices WHERE dev_eui = '" + kEuiA + "'"), -97);
    EXPECT_EQ(queryInt("SELECT snr FROM devices WHERE dev_eui = '" + kEuiA + "'"), 8);
    EXPECT_EQ(queryInt("SELECT last_seen FROM devices WHERE dev_eui = '" + kEuiA + "'"), 1700000000);
    EXPECT_EQ(reg(kEuiA, "temperature", false)->getValue().asDouble(), 21.5);
    EXPECT_TRUE(reg(kEuiA, "open", false)->getValue().asBool());
    EXPECT_EQ(queryText("SELECT value FROM regs WHERE codec_key = 'minutesSinceLastRx'"), "1700000000.0");

    // humidity kept its value 0: not announced. Ids in register order.
    std::vector<int64_t> want;
    for (const auto* key : {"temperature", "open", "counter", "rssi", "snr", "minutesSinceLastRx"}) {
        want.push_back(reg(kEuiA, key, false)->getId());
    }
    std::sort(want.begin(), want.end());
    ASSERT_EQ(bus.count("bridge/regs/updated"), 1u);
    EXPECT_EQ(bus.on("bridge/regs/updated")[0].payload, IdBytes(want));
    // The last-seen register is compared and written in its stored form, so no age is computed here.
    EXPECT_EQ(logs->sink->all().find("Decoded lastSeen value"), std::string::npos) << logs->sink->all();

    // The same values at the same time: the last-seen register, too, stays as it is.
    bus.clear();
    auto sameTime =
        uplink(kEuiA, R"({"temperature": 21.5, "humidity": 0, "open": true, "counter": 70000})", 1700000000);
    *sameTime.add_rx_info() = *gw1;
    publishUplink(sameTime);
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") == 1; }));
    EXPECT_EQ(bus.count("bridge/regs/updated"), 0u);

    // The same values again, without time: nothing changes, only the radio frame is announced.
    bus.clear();
    auto again = uplink(kEuiA, R"({"temperature": 2.15e1, "humidity": 0.0, "open": 1, "counter": 70000})");
    *again.add_rx_info() = *gw1;
    publishUplink(again);
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") == 1; }));
    EXPECT_EQ(bus.count("bridge/regs/updated"), 0u);

    // fPort 0: statistics and metadata only.
    bus.clear();
    auto mac = uplink(kEuiA, R"({"temperature": 30})");
    mac.set_f_port(0);
    auto* gw3 = mac.add_rx_info();
    gw3->set_rssi(-80);
    gw3->set_snr(-7.5);
    publishUplink(mac);
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") == 1; }));
    EXPECT_EQ(reg(kEuiA, "temperature", false)->getValue().asDouble(), 21.5);
    EXPECT_EQ(queryInt("SELECT snr FROM devices WHERE dev_eui = '" + kEuiA + "'"), -8);
    ASSERT_EQ(bus.count("bridge/regs/updated"), 1u);
    EXPECT_EQ(bus.on("bridge/regs/updated")[0].payload,
              IdBytes({reg(kEuiA, "rssi", false)->getId(), reg(kEuiA, "snr", false)->getId()}));
}

TEST_F(BridgeServicesTest, AValueThatCannotBeReadSkipsOnlyItsRegister) {
    ASSERT_EQ(createSensor(kEuiA, ownProfile()), BridgeStatus::Success);
    bus.clear();
    // No rx_info and no time: the statistics keep their values, the metadata registers get none.
    publishUplink(uplink(kEuiA, R"({"temperature": {"nested": 1}, "humidity": 55})"));
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") == 1; }));
    EXPECT_EQ(reg(kEuiA, "humidity", false)->getValue().asDouble(), 55.0);
    EXPECT_EQ(reg(kEuiA, "temperature", false)->getValue().asDouble(), 0.0);
    // What the sensor's data lacks is told at WARN, tallied (one line of a kind per interval).
    const std::string tag = "[WARN] [bridge/up] ";
    EXPECT_TRUE(logs->sink->has(
        tag + "Could not extract value from uplink payload for key temperature for device " + kEuiA));
    EXPECT_TRUE(logs->sink->has(tag + "Could not extract metadata value for key rssi for device " + kEuiA));
    EXPECT_TRUE(logs->sink->has("[WARN] [bridge/up/devEui:" + kEuiA + "] Uplink event for device " + kEuiA +
                                " lacks (expected) rx_info field with gateway metadata"));
    EXPECT_EQ(queryText("SELECT COALESCE(rssi, 'none') FROM devices"), "none");
    ASSERT_EQ(bus.count("bridge/regs/updated"), 1u);
    EXPECT_EQ(bus.on("bridge/regs/updated")[0].payload, IdBytes({reg(kEuiA, "humidity", false)->getId()}));
}

// A decoder's NaN is no value, and neither is a gateway's SNR that is not a finite int: the registers and
// the statistics keep their last good values, which are neither rewritten nor announced.
TEST_F(BridgeServicesTest, ANaNValueOrAnUnusableSnrKeepsTheLastGoodValues) {
    ASSERT_EQ(createSensor(kEuiA, ownProfile()), BridgeStatus::Success);
    bus.clear();
    auto good = uplink(kEuiA, R"({"temperature": 21.5, "open": true})", 1700000000);
    auto* gw = good.add_rx_info();
    gw->set_rssi(-97);
    gw->set_snr(7.5);
    publishUplink(good);
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") == 1; }));

    const float kInf = std::numeric_limits<float>::infinity();
    const float kSnrs[] = {kInf, -kInf, std::numeric_limits<float>::quiet_NaN(), 3e38F};
    int rssi = -90;
    for (const float snr : kSnrs) {
        SCOPED_TRACE(snr);
        bus.clear();
        auto bad = uplink(kEuiA, R"({"humidity": 0})", 1700000000);
        auto& fields = *bad.mutable_object()->mutable_fields();
        fields["temperature"].set_number_value(std::numeric_limits<double>::quiet_NaN());
        fields["open"].set_number_value(std::numeric_limits<double>::quiet_NaN());
        auto* badGw = bad.add_rx_info();
        badGw->set_rssi(--rssi);
        badGw->set_snr(snr);
        publishUplink(bad);
        ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") == 1; }));

        EXPECT_EQ(reg(kEuiA, "temperature", false)->getValue().asDouble(), 21.5);
        EXPECT_EQ(queryText("SELECT typeof(value) FROM regs WHERE codec_key = 'temperature'"), "real");
        EXPECT_TRUE(reg(kEuiA, "open", false)->getValue().asBool());
        EXPECT_EQ(queryInt("SELECT snr FROM devices WHERE dev_eui = '" + kEuiA + "'"), 8);
        EXPECT_EQ(reg(kEuiA, "snr", false)->getValue().asDouble(), 8.0);
        EXPECT_EQ(queryInt("SELECT rssi FROM devices WHERE dev_eui = '" + kEuiA + "'"), rssi);
        // Only the RSSI moved.
        ASSERT_EQ(bus.count("bridge/regs/updated"), 1U);
        EXPECT_EQ(bus.on("bridge/regs/updated")[0].payload, IdBytes({reg(kEuiA, "rssi", false)->getId()}));
    }
    const std::string tag = "[WARN] [bridge/up/devEui:" + kEuiA + "] ";
    const int rounds = static_cast<int>(std::size(kSnrs));
    EXPECT_EQ(logs->sink->count(
                  tag + "NumberFromProtobufValue: key 'temperature' holds NaN, which is not a number"),
              rounds);
    EXPECT_EQ(logs->sink->count(tag + "BoolFromProtobufValue: key 'open' holds NaN, which is not a number"),
              rounds);
    for (const char* text : {"inf", "-inf", "nan", "3e+38"}) {
        EXPECT_TRUE(logs->sink->has(tag + "Uplink event for device " + kEuiA +
                                    " has an SNR that is not a usable number: " + text))
            << logs->sink->all();
    }
}

// The intake keeps what it read and wrote of a sensor between uplinks; a value written in between by
// anyone else must still be seen, so that an uplink that restores the old value stores and announces it.
TEST_F(BridgeServicesTest, AnUplinkComparesWithValuesWrittenMeanwhileByAnyone) {
    ASSERT_EQ(createSensor(kEuiA, ownProfile()), BridgeStatus::Success);
    const int64_t id = reg(kEuiA, "humidity", false)->getId();
    const std::string set = "UPDATE regs SET value = 99.0 WHERE id = " + std::to_string(id);
    const std::vector<std::pair<std::string, std::function<void()>>> writers = {
        {"another program's connection",
         [&] {
             SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db",
                                 SQLite::OPEN_READWRITE);
             db.setBusyTimeout(5000);
             db.exec(set);
         }},
        {"another request of the same connection",
         [&] {
             std::vector<int64_t> changed;
             ASSERT_TRUE(store().protectMultipleRequest(
                 [&](const db::BridgeDbTransaction& tx) {
                     return store().regsService().updateRegisterValue(tx, id, 99.0, changed);
                 },
                 "test"));
         }},
    };
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        bus.clear();
        publishUplink(uplink(kEuiA, R"({"humidity": 55})"));
        ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") == 1; }));
        write();
        ASSERT_EQ(reg(kEuiA, "humidity", false)->getValue().asDouble(), 99.0);

        bus.clear();
        publishUplink(uplink(kEuiA, R"({"humidity": 55})"));
        ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") == 1; }));
        EXPECT_EQ(reg(kEuiA, "humidity", false)->getValue().asDouble(), 55.0);
        ASSERT_EQ(bus.count("bridge/regs/updated"), 1u);
        EXPECT_EQ(bus.on("bridge/regs/updated")[0].payload, IdBytes({id}));
    }
}

TEST_F(BridgeServicesTest, AnUplinkOfAnUnknownSensorOnlyAnnouncesTheRadioFrame) {
    auto event = uplink("00000000000000ff", R"({"temperature": 1})", 1700000000);
    publishUplink(event);
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") == 1; }));
    EXPECT_EQ(bus.count("bridge/regs/updated"), 0u);
}

// The store's own connection to the file, as another program has it.
std::unique_ptr<SQLite::Database> otherConnection() {
    auto db = std::make_unique<SQLite::Database>(foundation::constants::BridgeDbFolder() + "/core-gate.db",
                                                 SQLite::OPEN_READWRITE);
    db->setBusyTimeout(5000);
    return db;
}

// The uplinks waiting for the store go in one transaction. A store error that ends it (SQLite rolls a
// transaction back by itself on a full disk or an I/O error; here a trigger's ROLLBACK) costs only the
// uplink that met it: the others of the batch are stored again, each on its own, and the failure is
// written once.
TEST_F(BridgeServicesTest, UplinksStoredTogetherLoseOnlyTheOneTheStoreFailed) {
    const std::string profile = ownProfile();
    for (const auto& devEui : {kEuiA, kEuiB, kEuiC}) {
        ASSERT_EQ(createSensor(devEui, profile), BridgeStatus::Success);
    }
    struct Step {
        std::string devEui;
        double temperature;
    };
    struct Case {
        const char* name;
        bool refuseB;
        std::vector<Step> steps;
        double wantA, wantB, wantC;
        std::size_t stored;
    };
    const Case kCases[] = {
        {"all stored",
         false,
         {{kEuiA, 11.5}, {kEuiB, 12.5}, {kEuiC, 13.5}, {kEuiA, 14.5}},
         14.5,
         12.5,
         13.5,
         4},
        {"one refused",
         true,
         {{kEuiA, 21.5}, {kEuiB, 22.5}, {kEuiC, 23.5}, {kEuiA, 24.5}},
         24.5,
         12.5,
         23.5,
         3},
    };
    const std::string failedB = "[ERROR] [core-gate-db/regs] Failed to update register with id " +
                                std::to_string(reg(kEuiB, "temperature", false)->getId()) +
                                ": refused for the test";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.refuseB) {
            otherConnection()->exec(
                "CREATE TRIGGER refuse_b BEFORE UPDATE OF value ON regs WHEN NEW.dev_eui = '" + kEuiB +
                "' BEGIN SELECT RAISE(ROLLBACK, 'refused for the test'); END;");
        }
        bus.clear();
        std::vector<integration::UplinkEvent> batch;
        for (const Step& step : c.steps) {
            batch.push_back(
                uplink(step.devEui, R"({"temperature": )" + std::to_string(step.temperature) + "}"));
        }
        EXPECT_EQ(bridge().getUplinkService().processUplinkEvents(batch), c.stored) << logs->sink->all();
        // A's second uplink was compared with its first, written earlier in the same transaction.
        EXPECT_EQ(reg(kEuiA, "temperature", false)->getValue().asDouble(), c.wantA);
        EXPECT_EQ(reg(kEuiB, "temperature", false)->getValue().asDouble(), c.wantB);
        EXPECT_EQ(reg(kEuiC, "temperature", false)->getValue().asDouble(), c.wantC);
        // Every uplink is a radio frame; each stored one changed its sensor's value.
        ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") == c.steps.size(); }))
            << logs->sink->all();
        ASSERT_TRUE(waitFor([&] { return bus.count("bridge/regs/updated") == c.stored; }))
            << logs->sink->all();
        // One failure, one line, where it was met.
        EXPECT_EQ(logs->sink->count(failedB), c.refuseB ? 1 : 0) << logs->sink->all();
        // ...and the refused uplink is lost with one line more; the others are not.
        const auto lines = logs->sink->lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.find("Failed to process uplink event") != std::string::npos;
                                }),
                  c.refuseB ? 1 : 0)
            << logs->sink->all();
        EXPECT_EQ(logs->sink->all().find("Failed to process uplink event and update registers, for device: " +
                                         kEuiB) != std::string::npos,
                  c.refuseB)
            << logs->sink->all();
    }
}

// A database error on the uplink path is written once, where it is met, naming the sensor and the
// reason; the intake acts on it (rolls the uplink back, or goes on without the statistics).
TEST_F(BridgeServicesTest, AStoreErrorOnTheUplinkPathIsWrittenOnceWithItsReason) {
    ASSERT_EQ(createSensor(kEuiA, ownProfile()), BridgeStatus::Success);
    struct Case {
        const char* name;
        std::string breakIt, mendIt;
        bool stored;
        std::string reason;  // SQLite's words, in the one line only
        std::string line;
    };
    const Case kCases[] = {
        {"registers not readable", "ALTER TABLE regs RENAME TO regs_away;",
         "ALTER TABLE regs_away RENAME TO regs;", false, "no such table",
         "[ERROR] [core-gate-db/regs] Failed to query uplink registers for device " + kEuiA +
             ": no such table"},
        {"statistics not written",
         "CREATE TRIGGER no_stats BEFORE UPDATE ON devices BEGIN SELECT RAISE(ABORT, 'no stats'); END;",
         "DROP TRIGGER no_stats;", true, "no stats",
         "[WARN] [core-gate-db/device] Failed to update device statistics, for device: " + kEuiA +
             ": no stats"},
    };
    double humidity = 10.0;
    int lost = 0;  // the log keeps the lines of the cases before
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        humidity += 1.0;
        // Warm: the intake holds what it read of the sensor, and must see that the file changed.
        ASSERT_TRUE(bridge().getUplinkService().processUplinkEvent(uplink(kEuiA, R"({"humidity": 1})")));
        otherConnection()->exec(c.breakIt);
        EXPECT_EQ(bridge().getUplinkService().processUplinkEvent(
                      uplink(kEuiA, R"({"humidity": )" + std::to_string(humidity) + "}")),
                  c.stored);
        otherConnection()->exec(c.mendIt);
        const auto lines = logs->sink->lines();
        const auto count = [&](auto&& pred) { return std::count_if(lines.begin(), lines.end(), pred); };
        EXPECT_EQ(count([&](const std::string& l) { return l.starts_with(c.line); }), 1) << logs->sink->all();
        EXPECT_EQ(count([&](const std::string& l) { return l.find(c.reason) != std::string::npos; }), 1)
            << logs->sink->all();
        // A lost uplink has one line more, with no reason repeated.
        lost += c.stored ? 0 : 1;
        EXPECT_EQ(count([&](const std::string& l) {
                      return l.find("Failed to process uplink event and update registers, for device: " +
                                    kEuiA) != std::string::npos;
                  }),
                  lost)
            << logs->sink->all();
        EXPECT_EQ(reg(kEuiA, "humidity", false)->getValue().asDouble(), c.stored ? humidity : 1.0);
    }
}

// The store thread takes what waits; a stop lets it store everything still queued before it ends, and
// while the queue is full the one who hands uplinks over waits instead of dropping any.
TEST_F(BridgeServicesTest, TheUplinkStoreThreadWaitsWhenFullAndStoresAllThatWaitsAtItsStop) {
    ASSERT_EQ(createSensor(kEuiA, ownProfile()), BridgeStatus::Success);
    const auto intakeLogger = logs->manager.createSubLogger("chirp/evts", 0);
    constexpr std::size_t kCapacity = 3;
    BridgeUplinkQueue queue(*intakeLogger, bridge().getUplinkService(), kCapacity);
    ASSERT_TRUE(queue.start());
    bus.clear();
    // Another program holds the file's write lock: the store thread's first transaction waits for it.
    auto blocker = otherConnection();
    blocker->exec("BEGIN IMMEDIATE;");
    auto next = [&, n = 0]() mutable {
        ++n;
        return uplink(kEuiA, R"({"humidity": )" + std::to_string(n) + "}");
    };
    ASSERT_TRUE(queue.submit(next()));
    // Taken by the thread, which now waits for the lock in its transaction.
    ASSERT_TRUE(waitFor([&] { return queue.waitingCount() == 0; }));
    for (std::size_t i = 0; i < kCapacity; ++i) {
        ASSERT_TRUE(queue.submit(next()));
    }
    auto full = std::async(std::launch::async, [&] { return queue.submit(next()); });
    EXPECT_EQ(full.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(queue.storedCount(), 0U);

    // The stop stores what is queued; the uplink still waiting for room is stored after them, by its
    // own thread.
    auto stopped = std::async(std::launch::async, [&] { queue.stop(); });
    ASSERT_TRUE(waitFor([&] {
        return logs->sink->has("[INFO] [chirp/evts/store] Uplink store stopping: " +
                               std::to_string(kCapacity + 1) + " uplinks waiting");
    })) << logs->sink->all();
    blocker->exec("COMMIT;");
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(full.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(full.get());
    EXPECT_EQ(queue.storedCount(), kCapacity + 1);
    EXPECT_EQ(queue.failedCount(), 0U);
    EXPECT_TRUE(
        logs->sink->has("[INFO] [chirp/evts/store] Uplink store stopped: " + std::to_string(kCapacity + 1) +
                        " stored since the start, 0 not stored; of the " + std::to_string(kCapacity + 1) +
                        " waiting at the stop, " + std::to_string(kCapacity + 1) + " stored, 0 not stored"))
        << logs->sink->all();
    EXPECT_EQ(reg(kEuiA, "humidity", false)->getValue().asDouble(), static_cast<double>(kCapacity + 2));
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") == kCapacity + 2; })) << logs->sink->all();
    // Once stopped, an uplink is stored by whoever hands it over.
    EXPECT_TRUE(queue.submit(uplink(kEuiA, R"({"humidity": 77})")));
    EXPECT_EQ(reg(kEuiA, "humidity", false)->getValue().asDouble(), 77.0);
}

TEST_F(BridgeServicesTest, AnUplinkSessionKeyReachesNoLogLineInAnyForm) {
    ASSERT_EQ(createSensor(kEuiA, ownProfile()), BridgeStatus::Success);
    bus.clear();
    auto event = uplink(kEuiA, R"({"temperature": 4.5})", 1700000000);
    const std::string key = "K3ySecretBytes!!";
    event.mutable_join_server_context()->set_session_key_id("session-7");
    event.mutable_join_server_context()->mutable_app_s_key()->set_kek_label("kek-1");
    event.mutable_join_server_context()->mutable_app_s_key()->set_aes_key(key);
    publishUplink(event);
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/lora/rx") == 1; }));
    const std::string all = logs->sink->all();
    // The event itself is logged at TRACE, with what is not secret.
    ASSERT_NE(all.find("Uplink event details: "), std::string::npos) << all;
    EXPECT_NE(all.find("session-7"), std::string::npos) << all;
    // The key as raw bytes, as hex and as base64 (its JSON form).
    for (const std::string& form :
         {key, std::string("4b337953656372657442797465732121"), std::string("SzN5U2VjcmV0Qnl0ZXMhIQ==")}) {
        EXPECT_EQ(all.find(form), std::string::npos) << form << "\n" << all;
    }
}

TEST_F(BridgeServicesTest, WritesByIdAndByKeyStoreValuesAndQueueOneDownlinkPerSensor) {
    const std::string profile = ownProfile();
    ASSERT_EQ(createSensor(kEuiA, profile), BridgeStatus::Success);
    ASSERT_EQ(createSensor(kEuiB, profile), BridgeStatus::Success);
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/downlink/queued") == 2; }));
    bus.clear();

    const int64_t txA = reg(kEuiA, "tx_period", true)->getId();
    const int64_t ledA = reg(kEuiA, "led", true)->getId();
    const int64_t labelB = reg(kEuiB, "label", true)->getId();
    const auto byId = bridge().getRegistersService().updateRegsById(
        {{txA, model::RegisterDbValue(30.0)},
         {ledA, model::RegisterDbValue(int32_t{1})},
         {labelB, model::RegisterDbValue(std::string("hall"))}});
    EXPECT_TRUE(byId.ok());
    EXPECT_EQ(reg(kEuiA, "tx_period", true)->getValue().asDouble(), 30.0);

    // One new item per sensor, carrying all of its configuration registers.
    const auto queueA = standIn->queue(kEuiA);
    ASSERT_EQ(queueA.size(), 2u);
    EXPECT_EQ(queueA[1].object().fields().at("tx_period").number_value(), 30.0);
    EXPECT_TRUE(queueA[1].object().fields().at("led").bool_value());
    EXPECT_EQ(queueA[1].object().fields().at("label").string_value(), "room");
    const auto queueB = standIn->queue(kEuiB);
    ASSERT_EQ(queueB.size(), 2u);
    EXPECT_EQ(queueB[1].object().fields().at("label").string_value(), "hall");

    // The written registers record their item; the others keep the first one.
    EXPECT_EQ(latestDownlink(kEuiA, "tx_period", true), queueA[1].id());
    EXPECT_EQ(latestDownlink(kEuiA, "led", true), queueA[1].id());
    EXPECT_EQ(latestDownlink(kEuiA, "label", true), queueA[0].id());
    EXPECT_EQ(latestDownlink(kEuiB, "label", true), queueB[1].id());

    ASSERT_TRUE(waitFor(
        [&] { return bus.count("bridge/regs/updated") == 1 && bus.count("bridge/downlink/queued") == 2; }));
    EXPECT_EQ(bus.on("bridge/regs/updated")[0].payload, IdBytes({txA, ledA, labelB}));

    // By key: a changed and an unchanged register of one sensor go out in one downlink, which only the
    // changed one records and announces (as by id).
    bus.clear();
    std::vector<int64_t> changed;
    const SharedRegisterModelList models = {
        std::make_shared<model::RegisterModel>(kEuiB, "tx_period", false, true, model::RegisterValue(60.0),
                                               "", model::RegisterValueUnit()),
        std::make_shared<model::RegisterModel>(kEuiB, "led", false, true, model::RegisterValue(false), "",
                                               model::RegisterValueUnit()),
        std::make_shared<model::RegisterModel>(kEuiB, "no_such_key", false, true, model::RegisterValue(1.0),
                                               "", model::RegisterValueUnit())};
    const auto byKey = bridge().getRegistersService().updateRegsByKey(models, changed);
    EXPECT_TRUE(byKey.ok());
    const int64_t txB = reg(kEuiB, "tx_period", true)->getId();
    EXPECT_EQ(changed, (std::vector<int64_t>{txB}));
    const auto queueB2 = standIn->queue(kEuiB);
    ASSERT_EQ(queueB2.size(), 3u);
    EXPECT_EQ(queueB2[2].object().fields().at("tx_period").number_value(), 60.0);
    EXPECT_FALSE(queueB2[2].object().fields().at("led").bool_value());
    EXPECT_EQ(latestDownlink(kEuiB, "tx_period", true), queueB2[2].id());
    EXPECT_EQ(latestDownlink(kEuiB, "led", true), queueB2[0].id());
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/regs/updated") == 1; }));
    EXPECT_EQ(bus.on("bridge/regs/updated")[0].payload, IdBytes({txB}));
    EXPECT_EQ(standIn->queue(kEuiA).size(), 2u);
}

TEST_F(BridgeServicesTest, AWriteOfAnUnchangedValueSendsNothing) {
    ASSERT_EQ(createSensor(kEuiA, ownProfile()), BridgeStatus::Success);
    const int64_t tx = reg(kEuiA, "tx_period", true)->getId();
    standIn->clearJournal();
    const auto result = bridge().getRegistersService().updateRegsById({{tx, model::RegisterDbValue(15.0)}});
    EXPECT_TRUE(result.ok());
    // The first downlink still waits in the queue: no second one.
    EXPECT_EQ(standIn->queue(kEuiA).size(), 1u);
    EXPECT_EQ(standIn->callCount("/api.DeviceService/Enqueue"), 0u);
    // Nor once the sensor took it: ChirpStack is not even asked.
    standIn->emptyQueue(kEuiA);
    EXPECT_TRUE(bridge().getRegistersService().updateRegsById({{tx, model::RegisterDbValue(15.0)}}).ok());
    EXPECT_TRUE(standIn->queue(kEuiA).empty());
    EXPECT_TRUE(standIn->journal().empty());
}

TEST_F(BridgeServicesTest, ADownlinkThatCannotBeQueuedIsReportedAndTheValuesStay) {
    ASSERT_EQ(createSensor(kEuiA, ownProfile()), BridgeStatus::Success);
    const int64_t tx = reg(kEuiA, "tx_period", true)->getId();
    bus.clear();
    standIn->injectStatus("/api.DeviceService/Enqueue", grpc::StatusCode::UNAVAILABLE, "down");
    const auto result = bridge().getRegistersService().updateRegsById({{tx, model::RegisterDbValue(45.0)}});
    EXPECT_TRUE(result.stored);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.downlinkStatus, BridgeStatus::Unavailable);
    EXPECT_EQ(result.downlinkFailedDevEuis, (std::vector<std::string>{kEuiA}));
    EXPECT_EQ(reg(kEuiA, "tx_period", true)->getValue().asDouble(), 45.0);
    // One failure, one line: where ChirpStack's refusal came in.
    EXPECT_EQ(logs->sink->count("[ERROR] [chirp/deviceApi] [gRPC status: 14] Failed to enqueue device queue "
                                "item: down"),
              1)
        << logs->sink->all();
    EXPECT_EQ(logs->sink->all().find("Failed to send"), std::string::npos) << logs->sink->all();
    EXPECT_EQ(logs->sink->all().find("Failed to enqueue downlink"), std::string::npos) << logs->sink->all();
    // The written register is still announced.
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/regs/updated") == 1; }));
    EXPECT_EQ(bus.on("bridge/regs/updated")[0].payload, IdBytes({tx}));
}

TEST_F(BridgeServicesTest, SensorsThatQueueNothingAllDropTheirPreviousDownlinkId) {
    const std::string noCodec = addProfile("nocodec", kOwnBrandMapping, true, "TRUE", false);
    ASSERT_EQ(createSensor(kEuiA, noCodec), BridgeStatus::Success);
    ASSERT_EQ(createSensor(kEuiB, noCodec), BridgeStatus::Success);
    EXPECT_TRUE(standIn->queue(kEuiA).empty());
    {
        SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db",
                            SQLite::OPEN_READWRITE);
        db.exec("UPDATE regs SET latest_downlink_uuid = 'stale'");
    }
    const int64_t txA = reg(kEuiA, "tx_period", true)->getId();
    const int64_t txB = reg(kEuiB, "tx_period", true)->getId();
    const auto result = bridge().getRegistersService().updateRegsById(
        {{txA, model::RegisterDbValue(20.0)}, {txB, model::RegisterDbValue(21.0)}});
    EXPECT_TRUE(result.ok());
    // Nothing was queued for either: both written registers forget the earlier id.
    const auto recorded = [&](int64_t id) {
        return queryText("SELECT COALESCE(latest_downlink_uuid, '') FROM regs WHERE id = " +
                         std::to_string(id));
    };
    EXPECT_EQ(recorded(txA), "");
    EXPECT_EQ(recorded(txB), "");
    EXPECT_EQ(latestDownlink(kEuiA, "led", true), "stale");
}

TEST_F(BridgeServicesTest, AFailingSensorDoesNotKeepTheNextOnesFromTheirDownlinks) {
    // Confirmation only for the exact tag text "TRUE".
    ASSERT_EQ(createSensor(kEuiA, addProfile("upper", kOwnBrandMapping, true, "TRUE")),
              BridgeStatus::Success);
    ASSERT_EQ(createSensor(kEuiB, addProfile("lower", kOwnBrandMapping, true, "true")),
              BridgeStatus::Success);
    ASSERT_EQ(createSensor(kEuiC, addProfile("untagged", kOwnBrandMapping, true, "")), BridgeStatus::Success);
    EXPECT_TRUE(standIn->queue(kEuiA)[0].confirmed());
    EXPECT_FALSE(standIn->queue(kEuiB)[0].confirmed());
    EXPECT_FALSE(standIn->queue(kEuiC)[0].confirmed());
    // B disappears from ChirpStack only: its downlink cannot be built.
    ASSERT_EQ(chirpBridge->deleteDevice(kEuiB), BridgeStatus::Success);
    bus.clear();
    const int64_t a = reg(kEuiA, "tx_period", true)->getId();
    const int64_t b = reg(kEuiB, "tx_period", true)->getId();
    const int64_t c = reg(kEuiC, "tx_period", true)->getId();
    const auto result = bridge().getRegistersService().updateRegsById({{c, model::RegisterDbValue(3.0)},
                                                                       {b, model::RegisterDbValue(2.0)},
                                                                       {a, model::RegisterDbValue(1.0)}});
    EXPECT_TRUE(result.stored);
    EXPECT_EQ(result.downlinkStatus, BridgeStatus::NotFound);
    EXPECT_EQ(result.downlinkFailedDevEuis, (std::vector<std::string>{kEuiB}));
    EXPECT_EQ(standIn->queue(kEuiA).size(), 2u);
    EXPECT_EQ(standIn->queue(kEuiC).size(), 2u);
    EXPECT_EQ(reg(kEuiB, "tx_period", true)->getValue().asDouble(), 2.0);
    // Devices in ascending DevEUI order; every written register is announced.
    const auto enqueued = standIn->calls("/api.DeviceService/Enqueue");
    ASSERT_GE(enqueued.size(), 2u);
    EXPECT_EQ(
        enqueued[enqueued.size() - 2].requestAs<api::EnqueueDeviceQueueItemRequest>()->queue_item().dev_eui(),
        kEuiA);
    EXPECT_EQ(enqueued.back().requestAs<api::EnqueueDeviceQueueItemRequest>()->queue_item().dev_eui(), kEuiC);
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/regs/updated") == 1; }));
    EXPECT_EQ(bus.on("bridge/regs/updated")[0].payload, IdBytes({a, b, c}));
}

TEST_F(BridgeServicesTest, AFirstDownlinkThatFailsLeavesTheSensorAndALaterOneIsSentWhenNoneWaits) {
    standIn->injectStatus("/api.DeviceService/Enqueue", grpc::StatusCode::INTERNAL, "full", 1);
    EXPECT_EQ(createSensor(kEuiA, ownProfile()), BridgeStatus::DeviceCreatedDownlinkFailed);
    EXPECT_TRUE(standIn->device(kEuiA).has_value());
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM regs WHERE dev_eui = '" + kEuiA + "'"), 10);
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/sensors/created") == 1; }));
    EXPECT_TRUE(standIn->queue(kEuiA).empty());

    // A sensor handed over without written ids gets a downlink only because nothing waits for it; with no
    // register to record the id on, the register store is not asked to.
    bus.clear();
    const auto status = bridge().getDownlinkService().sendConfigurationDownlinkAndUpdateDbById({{kEuiA, {}}});
    EXPECT_EQ(status, BridgeStatus::Success);
    ASSERT_EQ(standIn->queue(kEuiA).size(), 1u);
    EXPECT_EQ(bridge().getDownlinkService().sendConfigurationDownlinkAndUpdateDbById({{kEuiA, {}}}),
              BridgeStatus::Success);
    EXPECT_EQ(standIn->queue(kEuiA).size(), 1u);
    EXPECT_EQ(bridge().getRegistersService().updateRegsById({}).ok(), true);
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/downlink/queued") == 1; }));
    EXPECT_EQ(bus.count("bridge/regs/updated"), 0u);
    EXPECT_FALSE(logs->sink->all().find("Error occurred") != std::string::npos) << "a statement failed";
}

TEST_F(BridgeServicesTest, ChirpStackIsNeverCalledWhileTheStoreHoldsATransaction) {
    const std::string profile = ownProfile();
    ASSERT_EQ(createSensor(kEuiA, profile), BridgeStatus::Success);
    const int64_t tx = reg(kEuiA, "tx_period", true)->getId();

    // While each call waits for its answer, another program must be able to write the store at once. The
    // answer is held until the test has written, however long that takes the machine.
    const auto writableDuringEnqueue = [&](const std::function<void()>& work) {
        standIn->clearJournal();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto held = std::make_shared<std::atomic<bool>>(false);
        standIn->onServed("/api.DeviceService/Enqueue", [released, held](const auto&) {
            *held = true;
            released.wait_for(std::chrono::seconds(60));
        });
        std::thread worker(work);
        const bool waiting = waitFor([&] { return held->load(); });
        bool writable = false;
        if (waiting) {
            SQLite::Database other(foundation::constants::BridgeDbFolder() + "/core-gate.db",
                                   SQLite::OPEN_READWRITE);
            try {
                other.exec("BEGIN IMMEDIATE; UPDATE devices SET rssi = rssi; COMMIT;");
                writable = true;
            } catch (const SQLite::Exception&) {
                writable = false;
            }
        }
        release.set_value();
        worker.join();
        return waiting && writable;
    };
    EXPECT_TRUE(writableDuringEnqueue([&] {
        bridge().getRegistersService().updateRegsById({{tx, model::RegisterDbValue(99.0)}});
    }));
    EXPECT_TRUE(writableDuringEnqueue([&] { createSensor(kEuiB, profile); }));
    EXPECT_EQ(standIn->queue(kEuiB).size(), 1u);
}

TEST_F(BridgeServicesTest, DeletingRemovesTheSensorAlsoWhenChirpStackNoLongerKnowsIt) {
    const std::string profile = ownProfile();
    ASSERT_EQ(createSensor(kEuiA, profile), BridgeStatus::Success);
    ASSERT_EQ(createSensor(kEuiB, profile), BridgeStatus::Success);
    ASSERT_EQ(createSensor(kEuiC, profile), BridgeStatus::Success);

    EXPECT_EQ(bridge().deleteDevice(kEuiA), BridgeStatus::Success);
    EXPECT_FALSE(standIn->device(kEuiA).has_value());
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM regs WHERE dev_eui = '" + kEuiA + "'"), 0);

    // Removed from ChirpStack behind the bridge's back.
    standIn->injectStatus("/api.DeviceService/Delete", grpc::StatusCode::NOT_FOUND, "gone", 1);
    standIn->injectStatus("/api.DeviceService/DeleteKeys", grpc::StatusCode::NOT_FOUND, "gone", 1);
    EXPECT_EQ(bridge().deleteDevice(kEuiB), BridgeStatus::Success);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM devices WHERE dev_eui = '" + kEuiB + "'"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM regs WHERE dev_eui = '" + kEuiB + "'"), 0);

    // Any other refusal keeps the sensor in the register store, and in ChirpStack with its keys (deleted
    // before the device, then given back).
    const auto keysBefore = standIn->deviceKeys(kEuiC);
    ASSERT_TRUE(keysBefore);
    standIn->injectStatus("/api.DeviceService/Delete", grpc::StatusCode::UNAVAILABLE, "down", 1);
    EXPECT_EQ(bridge().deleteDevice(kEuiC), BridgeStatus::Unavailable);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM devices WHERE dev_eui = '" + kEuiC + "'"), 1);
    EXPECT_EQ(standIn->callCount("/api.DeviceService/DeleteKeys"), 3u);
    const auto keysAfter = standIn->deviceKeys(kEuiC);
    ASSERT_TRUE(keysAfter);
    EXPECT_EQ(keysAfter->ShortDebugString(), keysBefore->ShortDebugString());

    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/sensors/deleted") == 2; }));
    EXPECT_EQ(bus.on("bridge/sensors/deleted")[1].payload, kEuiB);
}

TEST_F(BridgeServicesTest, BackfillCreatesTheBacnetObjectsOfOlderSensorsFromTheirProfiles) {
    const std::string profile = ownProfile();
    ASSERT_EQ(createSensor(kEuiA, profile), BridgeStatus::Success);
    const auto before = bacnetRows(kEuiA);
    {
        SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db",
                            SQLite::OPEN_READWRITE);
        db.exec("DELETE FROM bacnet_regs");
    }
    EXPECT_TRUE(bridge().getRegistersService().backfillBacnetRegisters(*chirpBridge));
    EXPECT_EQ(bacnetRows(kEuiA), before);
    // A second run finds nothing to do.
    EXPECT_TRUE(bridge().getRegistersService().backfillBacnetRegisters(*chirpBridge));
    EXPECT_EQ(bacnetRows(kEuiA), before);
}

}  // namespace
}  // namespace qim::bridge::core::testing

namespace qim::bridge::core::testing {
namespace {

// A register store written by a version that kept no BACnet objects: own-brand sensors with three
// registers each, their profile in ChirpStack; one sensor unless a test says more.
class OlderStoreTest : public BridgeServicesTest {
protected:
    void beforeCoreInit() override { writeOlderStore({kEuiA}); }

    void writeOlderStore(const std::vector<std::string>& devEuis) {
        const std::string profile = ownProfile();
        std::filesystem::create_directories(foundation::constants::BridgeDbFolder());
        SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db",
                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        std::ifstream script(qim::testing::SourceDir() /
                             "share/core-gate-db-migrations/core-gate-db-v0-to-v1.sql");
        std::stringstream text;
        text << script.rdbuf();
        db.exec(text.str());
        db.exec("PRAGMA user_version = 1;");
        for (std::size_t i = 0; i < devEuis.size(); ++i) {
            const std::string& devEui = devEuis[i];
            standIn->addDevice(device(devEui, profile));
            db.exec("INSERT INTO devices (dev_eui, is_tavrin, dev_idx_in_brand) VALUES ('" + devEui +
                    "', 1, " + std::to_string(i) + ");");
            for (const auto& [key, isConfig] : std::vector<std::pair<std::string, int>>{
                     {"temperature", 0}, {"counter", 0}, {"tx_period", 1}}) {
                db.exec(
                    "INSERT INTO regs (dev_eui, codec_key, is_metadata, is_config, value_type, value, name, "
                    "unit) "
                    "VALUES ('" +
                    devEui + "', '" + key + "', 0, " + std::to_string(isConfig) + ", 1, 0.0, '" + key +
                    "', 95);");
            }
        }
    }
};

// ChirpStack hangs: no answer comes before the call deadline.
class OlderStoreWithHungChirpStackTest : public OlderStoreTest {
protected:
    void beforeCoreInit() override {
        writeOlderStore({kEuiA, kEuiB, kEuiC});
        standIn->injectDelay("/api.DeviceService/Get", std::chrono::seconds(30));
    }
};

// The start asks ChirpStack nothing; a backfill pass waits out one deadline, not one per device, and
// leaves the devices listed for the next try.
TEST_F(OlderStoreWithHungChirpStackTest, ABackfillPassWaitsOutOneDeadlineNotOnePerDevice) {
    EXPECT_EQ(standIn->callCount("/api.DeviceService/Get"), 0U);
    EXPECT_FALSE(core->backfillPendingDevices());
    EXPECT_EQ(standIn->callCount("/api.DeviceService/Get"), 1U);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM bacnet_backfill_pending"), 3);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM bacnet_regs"), 0);
    EXPECT_TRUE(
        logs->sink->has("[WARN] [bridge/migration] BACnet register source unavailable, 3 device(s) "
                        "wait for their BACnet registers; asked again in the background"))
        << logs->sink->all();
}

TEST_F(OlderStoreTest, TheBackfillCreatesTheMissingBacnetObjectsFromTheProfile) {
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM bacnet_backfill_pending"), 1);
    EXPECT_TRUE(core->backfillPendingDevices());
    // Fields without a register get no object and take no number.
    const std::vector<BacnetRow> want = {{"temperature", 0, 0, 1000, -1},
                                         {"counter", 0, 1, 1001, 1},
                                         {"counter", 0, 2, 1002, 0},
                                         {"tx_period", 2, 0, 1000, -1},
                                         {"counter", 23, 0, 1000, -1}};
    EXPECT_EQ(bacnetRows(kEuiA), want);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM bacnet_backfill_pending"), 0);
}

}  // namespace
}  // namespace qim::bridge::core::testing
