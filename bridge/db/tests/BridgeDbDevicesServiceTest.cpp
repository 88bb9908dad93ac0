/*
 * Checks the device table's service: giving out indexes within each brand, refusing bad additions,
 * radio statistics, removal, figures over the last hour, and the numbers derived from a device's
 * place. Writes go through InOwnTransaction, so each is committed before the reads that follow.
 * Plain SQL sets up states that would be slow or impossible to reach through the service, such as
 * a full brand or an odd brand flag. The two brands number their devices separately, which many of
 * the expected values rest on.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/db/tests/BridgeDbFixture.h"
#include "foundation/conf/ConfManager.h"
#include "testing/CapturedOutput.h"

namespace qim::bridge::db::testing {
namespace {

using model::DeviceType;

class DevicesTest : public BridgeDbTest {
protected:
    const BridgeDbDevicesService& devices() const { return db().devicesService(); }
    // Success is the returned index being the one asked for, so each use also checks that a
    // requested index is honoured. The DevEUI is printed on failure because many calls share this
    // line.
    void add(const std::string& devEui, DeviceType type, int index) const {
        ASSERT_EQ(InOwnTransaction(db(),
                                   [&](const BridgeDbTransaction& tx) {
                                       return devices().addDevice(tx, devEui, type, index);
                                   }),
                  index)
            << devEui;
    }
};

TEST_F(DevicesTest, NextIndexFillsGapsFromTheBottomPerBrand) {
    struct Case {
        const char* name;
        std::vector<int> ownIndexes;
        std::vector<int> thirdIndexes;
        int wantOwn;
        int wantThird;
    };
    // The lowest free index wins: 0, 1, 3 gives 2, a brand holding 1 and 2 gives 0, and a dense 0,
    // 1, 2 gives 3. The own and third-party lists overlap on purpose, as one brand's indexes must
    // not count as used in the other.
    const Case cases[] = {
        {"empty store", {}, {}, 0, 0},
        {"own 0 1 3, third 1 2", {0, 1, 3}, {1, 2}, 2, 0},
        {"own dense, third empty", {0, 1, 2}, {}, 3, 0},
        {"third dense only", {}, {0, 1}, 0, 2},
    };
    // Runs on through both brands and all cases. With ten additions in total the suffix goes from
    // 10 to 19, so every DevEUI is unique and stays at 16 characters.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty table; otherwise the indexes of the previous one would
        // shift the expected results.
        execSql("DELETE FROM devices;");
        for (int i : c.ownIndexes) {
            add("00000000000000" + std::to_string(10 + n++), DeviceType::TAVRIN, i);
        }
        for (int i : c.thirdIndexes) {
            add("00000000000000" + std::to_string(10 + n++), DeviceType::THIRD_PARTY, i);
        }
        EXPECT_EQ(devices().getNextDeviceIndexForBrand(DeviceType::TAVRIN), c.wantOwn);
        EXPECT_EQ(devices().getNextDeviceIndexForBrand(DeviceType::THIRD_PARTY), c.wantThird);
    }
}

TEST_F(DevicesTest, AddWithoutIndexTakesTheLowestFreeThenTheNext) {
    add("0000000000000001", DeviceType::TAVRIN, 0);
    add("0000000000000002", DeviceType::TAVRIN, 1);
    add("0000000000000004", DeviceType::TAVRIN, 3);
    // With 0, 1 and 3 taken, the first addition fills the gap at 2. The own brand is then dense up
    // to 3, so the next device gets 4, while the first third-party device starts at 0.
    EXPECT_EQ(InOwnTransaction(db(),
                               [&](const BridgeDbTransaction& tx) {
                                   return devices().addDevice(tx, "0000000000000003", DeviceType::TAVRIN);
                               }),
              2);
    EXPECT_EQ(InOwnTransaction(db(),
                               [&](const BridgeDbTransaction& tx) {
                                   return devices().addDevice(tx, "0000000000000005", DeviceType::TAVRIN);
                               }),
              4);
    EXPECT_EQ(InOwnTransaction(db(),
                               [&](const BridgeDbTransaction& tx) {
                                   return devices().addDevice(tx, "0000000000000006",
                                                              DeviceType::THIRD_PARTY);
                               }),
              0);
}

TEST_F(DevicesTest, AddRefusals) {
    // These two rows cause the first two refusals, and the count at the end shows that no refused
    // addition left a row behind.
    add("00000000000000AA", DeviceType::TAVRIN, 0);
    add("00000000000000BB", DeviceType::THIRD_PARTY, 7);
    struct Case {
        const char* name;
        std::string devEui;
        DeviceType type;
        std::optional<int> index;
        std::string line;
    };
    // A known DevEUI is refused even under the other brand. Index 7 is taken by the third-party
    // device above, 500 is the first value past the range 0..499, and -1 lies below it. Some of
    // the texts are only part of the logged line, which is enough because they are searched for as
    // substrings.
    const Case cases[] = {
        {"known DevEUI", "00000000000000AA", DeviceType::THIRD_PARTY, std::nullopt,
         "[WARN] [core-gate-db/device] Device 00000000000000AA already exists, cannot add"},
        {"taken index", "00000000000000CC", DeviceType::THIRD_PARTY, 7,
         "Device index 7 is already used in its brand (or cannot be checked), cannot add 00000000000000CC"},
        {"index beyond the brand", "00000000000000CC", DeviceType::TAVRIN, 500,
         "[ERROR] [core-gate-db/device] Device index 500 is outside 0..499 of its brand"},
        {"negative index", "00000000000000CC", DeviceType::TAVRIN, -1,
         "Device index -1 refused, cannot add 00000000000000CC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case keeps a line logged by an earlier one from satisfying the
        // search.
        qim::testing::CapturedOutput out;
        EXPECT_FALSE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
                         return devices().addDevice(tx, c.devEui, c.type, c.index);
                     }).has_value());
        EXPECT_NE(out.allText().find(c.line), std::string::npos) << out.allText();
    }
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM devices;"), 2);
}

TEST_F(DevicesTest, RequestedFreeIndexAboveTheLowestIsUsed) {
    // The table is empty, so 0 would be the automatic choice; a given index is used as it is and
    // the gap below it stays.
    EXPECT_EQ(InOwnTransaction(db(),
                               [&](const BridgeDbTransaction& tx) {
                                   return devices().addDevice(tx, "0000000000000001", DeviceType::TAVRIN, 42);
                               }),
              42);
    EXPECT_EQ(devices().getIsTavrinAndDevIdxInBrand("0000000000000001"), (DevicePlace{true, 42}));
}

TEST_F(DevicesTest, FullBrandRefusesAnotherDevice) {
    // The recursive query counts i from 0 to 499 and so fills the own brand with 500 rows in one
    // statement. printf pads each number to 16 hexadecimal digits, 255 becoming 00000000000000FF,
    // so none equals the DevEUI added next and the refusal can only come from the full brand.
    execSql(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
        "INSERT INTO devices (dev_eui, is_tavrin, dev_idx_in_brand) SELECT printf('%016X', i), 1, i FROM n;");
    qim::testing::CapturedOutput out;
    EXPECT_FALSE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
                     return devices().addDevice(tx, "FFFFFFFFFFFFFFFF", DeviceType::TAVRIN);
                 }).has_value());
    EXPECT_NE(out.allText().find("All 500 device indexes of its brand are used, cannot add FFFFFFFFFFFFFFFF"),
              std::string::npos);
    // The same DevEUI is now accepted under the other brand, which shows that the refusal stored
    // nothing and that the limit holds for each brand alone.
    EXPECT_EQ(InOwnTransaction(db(),
                               [&](const BridgeDbTransaction& tx) {
                                   return devices().addDevice(tx, "FFFFFFFFFFFFFFFF",
                                                              DeviceType::THIRD_PARTY);
                               }),
              0);
}

TEST_F(DevicesTest, StatisticsUpdateWritesOnlyWhatIsGiven) {
    add("0000000000000001", DeviceType::TAVRIN, 0);
    // A device that was never heard has a result, but all three figures in it are empty.
    const auto unheard = devices().getDeviceStats("0000000000000001");
    ASSERT_TRUE(unheard);
    EXPECT_FALSE(unheard->rssi || unheard->snr || unheard->lastSeen);
    ASSERT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
        return devices().updateDeviceStats(tx, "0000000000000001", -70, 9, 1700000000);
    }));
    // A missing signal figure leaves the stored one as it was: only the time moves, from
    // 1700000000 to 1700000100, and -70 and 9 stay.
    ASSERT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
        return devices().updateDeviceStats(tx, "0000000000000001", std::nullopt, std::nullopt, 1700000100);
    }));
    // In SQL, joining text with a NULL gives NULL, so this comparison would also fail if the
    // second update had cleared a figure.
    EXPECT_EQ(queryText("SELECT rssi || ' ' || snr || ' ' || last_seen FROM devices;"), "-70 9 1700000100");
    const auto heard = devices().getDeviceStats("0000000000000001");
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->rssi, -70);
    EXPECT_EQ(heard->snr, 9);
    EXPECT_EQ(heard->lastSeen, 1700000100);
    // An unknown device reads like one never heard: the result is present and its fields are
    // empty. Callers that must tell the two apart need deviceExists.
    const auto unknown = devices().getDeviceStats("00000000000000FF");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->lastSeen);

    qim::testing::CapturedOutput out;
    // Updating an unknown device counts as success and only logs a warning, so it does not make
    // the surrounding transaction fail.
    EXPECT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
        return devices().updateDeviceStats(tx, "00000000000000FF", -70, 9, 1700000000);
    }));
    EXPECT_NE(
        out.allText().find("[WARN] [core-gate-db/device] Device 00000000000000FF not found, cannot update "
                           "statistics"),
        std::string::npos);
}

TEST_F(DevicesTest, RemoveUnknownDeviceSucceedsWithZeroRecords) {
    qim::testing::CapturedOutput out;
    // Removal can be repeated: a device that is not there gives success, and only the trace line
    // with its count of 0 shows that nothing was deleted.
    EXPECT_TRUE(InOwnTransaction(
        db(), [&](const BridgeDbTransaction& tx) { return devices().removeDevice(tx, "00000000000000FF"); }));
    EXPECT_NE(out.allText().find("[TRACE] [core-gate-db/device] Device 00000000000000FF removed successfully "
                                 "(deleted 0 device record)"),
              std::string::npos);
}

TEST_F(DevicesTest, ActiveDevicesCountAndAveragesOverTheLastHour) {
    // The hour before a given now, this year's and one past 2038 (beyond a 32-bit count of seconds).
    for (const std::int64_t now : {std::int64_t{1700000000}, std::int64_t{2208988800}}) {
        SCOPED_TRACE(now);
        execSql("DELETE FROM devices;");
        // The times are written relative to now and shifted by the UPDATE below, so the same rows
        // serve both values of now. For the last row, NULL plus a number stays NULL and the device
        // remains never heard.
        execSql(
            "INSERT INTO devices (dev_eui, is_tavrin, dev_idx_in_brand, rssi, snr, last_seen) VALUES "
            "('A', 1, 0, -80, 7, -3600),"  // exactly one hour ago: active
            "('B', 1, 1, -95, 10, -10),"
            "('C', 1, 2, NULL, NULL, -5),"  // active, no radio figures
            "('D', 1, 3, -20, 30, -3601),"  // one second too old
            "('E', 1, 4, -20, 30, NULL);");
        execSql("UPDATE devices SET last_seen = last_seen + " + std::to_string(now) + ";");
        // Passing the time explicitly frees the limits from the real clock, which the one-second
        // difference between -3600 and -3601 needs.
        const qim::foundation::TimeUtil::Seconds at{std::chrono::seconds{now}};
        // A, B and C are active. C counts as a device but not in the averages, which are (-80 -
        // 95) / 2 = -87.5 and (7 + 10) / 2 = 8.5. Taking its missing figures as zeros would give
        // about -58 for the signal strength instead.
        EXPECT_EQ(devices().getActiveDevicesCount(at), 3);
        EXPECT_EQ(devices().getActiveDevicesAvgRssi(at), -87);  // -87.5 cut toward zero
        EXPECT_EQ(devices().getActiveDevicesAvgSnr(at), 8);     // 8.5
    }
}

TEST_F(DevicesTest, NoActiveDeviceGivesZeros) {
    // The table is empty and no time is passed. An SQL average over no rows is NULL, which has to
    // reach the caller as 0.
    EXPECT_EQ(devices().getActiveDevicesCount(), 0);
    EXPECT_EQ(devices().getActiveDevicesAvgRssi(), 0);
    EXPECT_EQ(devices().getActiveDevicesAvgSnr(), 0);
}

TEST_F(DevicesTest, PlacesListsAndGlobalIndexes) {
    // Added out of order on purpose: the list below must put the own brand first and sort by index
    // within each brand, whatever the order of insertion.
    add("0000000000000003", DeviceType::THIRD_PARTY, 1);
    add("0000000000000001", DeviceType::TAVRIN, 4);
    add("0000000000000002", DeviceType::TAVRIN, 0);
    add("0000000000000004", DeviceType::THIRD_PARTY, 0);
    EXPECT_EQ(devices().getAllDevicesEui(),
              (std::vector<std::string>{"0000000000000002", "0000000000000001", "0000000000000004",
                                        "0000000000000003"}));
    // Only a stored 1 means the own brand.
    execSql("INSERT INTO devices (dev_eui, is_tavrin, dev_idx_in_brand) VALUES ('0000000000000005', 2, 9);");
    EXPECT_EQ(devices().getIsTavrinAndDevIdxInBrand("0000000000000005"), (DevicePlace{false, 9}));
    // Global indexes start at 1, with the own brand first: own index 4 becomes 5. Third-party
    // devices follow after the 500 places of the own brand, so their index 0 becomes 501 and index
    // 1 becomes 502.
    EXPECT_EQ(getGlobalDeviceIndex(devices(), "0000000000000001"), 5);
    EXPECT_EQ(getGlobalDeviceIndex(devices(), "0000000000000003"), 502);
    EXPECT_FALSE(getGlobalDeviceIndex(devices(), "00000000000000FF").has_value());
    auto all = getAllGlobalDeviceIndexes(devices());
    ASSERT_TRUE(all.has_value());
    // The four added devices and the row inserted by SQL, whose unusual brand flag does not
    // exclude it.
    EXPECT_EQ(all->size(), 5u);
    EXPECT_EQ(all->at("0000000000000004"), 501);
    EXPECT_EQ(all->at("0000000000000002"), 1);
    EXPECT_EQ(devices().deviceExists("0000000000000004"), true);
    EXPECT_EQ(devices().deviceExists("0000000000000009"), false);
}

TEST_F(DevicesTest, BacnetDeviceInstanceFromTheBrandBases) {
    foundation::ConfManager conf(store_.loggers);
    ASSERT_TRUE(conf.init());
    // Only the third-party base is set here; the own brand's expected value rests on the
    // configuration's default, so changing that default changes this test.
    ASSERT_TRUE(conf.setItemValue(conf.bacnetVnetDeviceInstanceThirdPartyBase, 30000u));
    add("0000000000000001", DeviceType::TAVRIN, 3);
    add("0000000000000002", DeviceType::THIRD_PARTY, 5);
    EXPECT_EQ(getBacnetDeviceInstance("0000000000000001", devices(), conf), 10004u);
    // The index within the brand is added to the base, 30000 + 5, and not the global index, which
    // would be 506 for this device.
    EXPECT_EQ(getBacnetDeviceInstance("0000000000000002", devices(), conf), 30005u);
    // An unknown device has no place in a brand, so no instance number can be derived and the
    // result is empty.
    EXPECT_FALSE(getBacnetDeviceInstance("00000000000000FF", devices(), conf).has_value());
}

}  // namespace
}  // namespace qim::bridge::db::testing
