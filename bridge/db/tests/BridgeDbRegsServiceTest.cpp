/*
 * Checks the service that stores device registers: inserting, reading by device, key or id,
 * changing values, recording downlink ids and removing. A test sets up devices with the fixture
 * helpers, runs one service call per transaction, and compares either the returned models or the
 * rows fetched with plain SQL. Two results need care throughout: an empty optional means failure,
 * while zero rows or zero changes is a success. Some tests compare the whole captured log, so an
 * extra line fails them as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/db/tests/BridgeDbFixture.h"
#include "testing/CapturedOutput.h"

namespace qim::bridge::db::testing {
namespace {

using model::RegisterFilterKey;

class RegsTest : public BridgeDbTest {
protected:
    const BridgeDbRegsService& regs() const { return db().regsService(); }
    // Gives "devEui:key" strings with the EUI in the lower-case form the store returns. A failed
    // read looks like an empty list here, so a test expecting no rows has to check the optional
    // first.
    static std::vector<std::string> keysOf(const std::optional<std::vector<model::RegisterModel>>& list) {
        std::vector<std::string> out;
        for (const auto& r : list.value_or(std::vector<model::RegisterModel>{})) {
            out.push_back(r.getDevEui() + ":" + r.getCodecKey());
        }
        return out;
    }
};

TEST_F(RegsTest, InsertedRegistersReadBackWithTheirIds) {
    ASSERT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
        return db().devicesService().addDevice(tx, "00000000000000A1", model::DeviceType::TAVRIN);
    }));
    auto temp = InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
        return regs().insertRegister(tx, NumberRegister("00000000000000A1", "temperature", 21.5));
    });
    auto period = InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
        return regs().insertRegister(tx, NumberRegister("00000000000000A1", "period", 60.0, true));
    });
    auto rssi = InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
        return regs().insertRegister(tx, NumberRegister("00000000000000A1", "rssi", -80.0, false, true));
    });
    ASSERT_TRUE(temp && period && rssi);
    // The id handed back by the insert is the id of the row itself, so callers can use it in later
    // updates.
    EXPECT_EQ(queryInt("SELECT id FROM regs WHERE codec_key = 'period';"), *period);

    auto uplink = regs().getUplinkRegsLinkedToDeveui("00000000000000A1");
    ASSERT_TRUE(uplink.has_value());
    // The configuration register "period" is left out, while the metadata register "rssi" counts
    // as an uplink one.
    ASSERT_EQ(uplink->size(), 2u);
    const auto& t = uplink->at(0);
    EXPECT_EQ(t.getId(), *temp);
    EXPECT_EQ(t.getCodecKey(), "temperature");
    EXPECT_EQ(t.getName(), "temperature name");
    EXPECT_EQ(t.getUnit().getCode(), 62);
    EXPECT_EQ(t.getValue().asDouble(), 21.5);
    // A register has no downlink id until one is recorded for it.
    EXPECT_FALSE(t.getLatestDownlinkUuid().has_value());
    EXPECT_TRUE(uplink->at(1).getIsMetadata());
    EXPECT_EQ(keysOf(regs().getConfigRegsLinkedToDeveui("00000000000000A1")),
              std::vector<std::string>{"00000000000000a1:period"});
}

TEST_F(RegsTest, SecondRegisterWithTheSameKeyIsRefused) {
    addDeviceWithRegs("00000000000000A1", {"temperature"});
    qim::testing::CapturedOutput out;
    // A key may occur once per device among registers of the same kind. The repeat is reported as
    // a failed insert with a log line, and does not replace the stored value.
    EXPECT_FALSE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
                     return regs().insertRegister(tx, NumberRegister("00000000000000A1", "temperature", 3.0));
                 }).has_value());
    EXPECT_NE(out.allText().find("upon insertRegister"), std::string::npos);
    // Same key as a configuration register is another register.
    EXPECT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
        return regs().insertRegister(tx, NumberRegister("00000000000000A1", "temperature", 3.0, true));
    }));
}

TEST_F(RegsTest, ValueUpdatesReportOnlyRealChanges) {
    auto ids = addDeviceWithRegs("00000000000000A1", {"a", "b", "c"}, 5.0);
    // A NULL value is set by SQL to check that the comparison with the old value treats NULL as
    // different from a number.
    execSql("UPDATE regs SET value = NULL WHERE codec_key = 'c';");
    struct Case {
        const char* name;
        std::vector<RegisterValueUpdate> updates;
        std::vector<std::int64_t> wantChanged;
    };
    // The cases run in this order on the same rows and build on each other. The last one sends the
    // integer 8 against the 8.0 left by the case before it, and counts as no change because the
    // two are numerically equal. With the id given twice, 7.0 and then 8.0 are both real changes,
    // so the id is reported twice. An unknown id changes nothing and is not an error.
    const std::vector<Case> cases = {
        {"same value", {{ids[0], 5.0}}, {}},
        {"new value", {{ids[0], 6.5}}, {ids[0]}},
        {"unknown id", {{999999, 1.0}}, {}},
        {"stored NULL takes the new value", {{ids[2], 1.0}}, {ids[2]}},
        {"same id twice with two values", {{ids[1], 7.0}, {ids[1], 8.0}}, {ids[1], ids[1]}},
        {"integer equal to the stored real", {{ids[1], std::int32_t{8}}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 42 is there beforehand to show that ids are appended: the service must not clear a
        // list the caller has already begun to fill.
        std::vector<std::int64_t> changed{42};
        auto count = InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
            return regs().updateRegistersValue(tx, c.updates, changed);
        });
        ASSERT_TRUE(count.has_value());
        EXPECT_EQ(*count, static_cast<int>(c.wantChanged.size()));
        std::vector<std::int64_t> want{42};
        want.insert(want.end(), c.wantChanged.begin(), c.wantChanged.end());
        EXPECT_EQ(changed, want);
    }
    // The inner query fixes the order by id, since group_concat by itself promises none.
    EXPECT_EQ(queryText("SELECT group_concat(value, ' ') FROM (SELECT value FROM regs ORDER BY id);"),
              "6.5 8.0 1.0");
}

TEST_F(RegsTest, UnchangedValueWritesNoTraceLine) {
    auto ids = addDeviceWithRegs("00000000000000A1", {"a"}, 5.0);
    std::vector<std::int64_t> changed;
    // Capturing starts after the setup, because the whole text is compared below.
    qim::testing::CapturedOutput out;
    ASSERT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
        return regs().updateRegisterValue(tx, ids[0], 5.0, changed);
    }));
    ASSERT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
        return regs().updateRegisterValue(tx, ids[0], 6.0, changed);
    }));
    // Exactly one line for two calls: the update from 5 to 5 is silent, and the one from 5 to 6 is
    // logged.
    EXPECT_EQ(out.allText(),
              "[TRACE] [core-gate-db/regs] Updated register id " + std::to_string(ids[0]) + " to value 6\n");
}

TEST_F(RegsTest, FilterKeyQueries) {
    addDeviceWithRegs("00000000000000A1", {"temp", "it's", ""});
    addDeviceWithRegs("00000000000000B2", {"temp", "hum"});
    // Same device and key as an uplink register but with the configuration flag set, so the cases
    // can tell whether a filter honours the flag.
    ASSERT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
        return regs().insertRegister(tx, NumberRegister("00000000000000B2", "temp", 1.0, true));
    }));
    struct Case {
        const char* name;
        std::vector<std::string> devEuis;
        std::vector<RegisterFilterKey> keys;
        std::vector<std::string> want;
    };
    // An empty list puts no restriction on its side, and two filled lists must both match. With
    // both devices and the keys "hum" and "it's", each device contributes the one key it has. The
    // rows come back in the order they were stored, not in the order of the requested keys.
    const std::vector<Case> cases = {
        {"one device, every key",
         {"00000000000000A1"},
         {},
         {"00000000000000a1:temp", "00000000000000a1:it's", "00000000000000a1:"}},
        {"apostrophe key bound as text",
         {},
         {RegisterFilterKey("it's", false, false)},
         {"00000000000000a1:it's"}},
        {"empty key", {}, {RegisterFilterKey("", false, false)}, {"00000000000000a1:"}},
        {"key across devices, uplink only",
         {},
         {RegisterFilterKey("temp", false, false)},
         {"00000000000000a1:temp", "00000000000000b2:temp"}},
        {"config flag", {}, {RegisterFilterKey("temp", true, false)}, {"00000000000000b2:temp"}},
        {"two devices and two keys",
         {"00000000000000A1", "00000000000000B2"},
         {RegisterFilterKey("hum", false, false), RegisterFilterKey("it's", false, false)},
         {"00000000000000a1:it's", "00000000000000b2:hum"}},
        {"unknown device", {"00000000000000FF"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = regs().getRegisters(c.devEuis, c.keys);
        // Needed before the comparison, because the unknown device expects an empty list and a
        // failed read would look the same.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(keysOf(got), c.want);
    }
    // The device of the given register plays no part: its key and flags are matched on all
    // devices, so the second device's "temp" is found too, but not its configuration register of
    // that name.
    EXPECT_EQ(keysOf(regs().getRegsByRegKey({NumberRegister("00000000000000A1", "temp", 0.0)})),
              (std::vector<std::string>{"00000000000000a1:temp", "00000000000000b2:temp"}));
    // No keys means all registers: 3 on the first device, 2 on the second and the configuration
    // one make 6.
    EXPECT_EQ(regs().getRegsByRegKey({})->size(), 6u);
}

TEST_F(RegsTest, IdsMapToTheirDevices) {
    auto a = addDeviceWithRegs("00000000000000A1", {"x", "y"});
    auto b = addDeviceWithRegs("00000000000000B2", {"x"});
    // The ids are mixed across devices, and 999999 belongs to no register. It is dropped without
    // failing the call.
    auto map = regs().mapIdsByDevEui({a[1], b[0], a[0], 999999});
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at("00000000000000b2"), std::vector<std::int64_t>{b[0]});
    // Only the number is checked, which leaves the order of ids within a device open.
    EXPECT_EQ(map->at("00000000000000a1").size(), 2u);
    // No ids gives an empty map, unlike the filter queries, where an empty list selects
    // everything.
    auto empty = regs().mapIdsByDevEui({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST_F(RegsTest, DownlinkIdsAreRecorded) {
    auto a = addDeviceWithRegs("00000000000000A1", {"x", "y", "z"}, 0.0, true);
    addDeviceWithRegs("00000000000000B2", {"x"}, 0.0, true);
    // Marks the device's three registers with "uuid-1". The second call then overwrites x and z by
    // id, so y shows that the update by id leaves its neighbours alone.
    ASSERT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
        return regs().updateDownlinkUuidFromDevEui(tx, "uuid-1", "00000000000000A1");
    }));
    ASSERT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
        return regs().updateDownlinkUuidFromIds(tx, "uuid-2", {a[0], a[2]});
    }));
    // group_concat skips NULL, so coalesce puts "-" in its place. Otherwise the untouched register
    // of the second device would vanish from the text.
    EXPECT_EQ(queryText("SELECT group_concat(coalesce(latest_downlink_uuid, '-'), ' ') FROM (SELECT "
                        "latest_downlink_uuid FROM regs ORDER BY id);"),
              "uuid-2 uuid-1 uuid-2 -");
    auto config = regs().getConfigRegsLinkedToDeveui("00000000000000A1");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->at(1).getLatestDownlinkUuid(), std::optional<std::string>("uuid-1"));

    qim::testing::CapturedOutput out;
    // Matching no register is a success with a warning, both for an empty id list and for an
    // unknown device, so the surrounding transaction is not failed by it.
    EXPECT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
        return regs().updateDownlinkUuidFromIds(tx, "uuid-3", {});
    }));
    EXPECT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
        return regs().updateDownlinkUuidFromDevEui(tx, "uuid-3", "00000000000000FF");
    }));
    const std::string line = "[WARN] [core-gate-db/regs] No register found downlink UUID not updated\n";
    // One warning per call and nothing else.
    EXPECT_EQ(out.allText(), line + line);
}

TEST_F(RegsTest, RemoveRegsOfAnUnknownDevice) {
    qim::testing::CapturedOutput out;
    // Removing nothing counts as success, so a caller may remove registers without checking first
    // that the device exists. The message reports 0 deleted and repeats the EUI as it was passed.
    EXPECT_TRUE(InOwnTransaction(
        db(), [&](const BridgeDbTransaction& tx) { return regs().removeRegs(tx, "00000000000000FF"); }));
    EXPECT_NE(
        out.allText().find("The registers linked to device: 00000000000000FF removed successfully (deleted 0 "
                           "registers record)"),
        std::string::npos);
}

}  // namespace
}  // namespace qim::bridge::db::testing
