/*
 * Checks how BACnet object rows are stored for registers and read back by device, by register id
 * and as a list of devices that have none. The fixture first creates devices with registers, whose
 * ids addObject then uses to insert rows, each in its own transaction. The reads are flattened by
 * describe into short lines, so one comparison covers content, names and order. Rows that the
 * service would not write itself are put in with plain SQL.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/db/tests/BridgeDbFixture.h"
#include "bridge/model/BacnetObjectType.h"
#include "bridge/model/WordIndex.h"
#include "testing/CapturedOutput.h"

namespace qim::bridge::db::testing {
namespace {

using model::BacnetObjectType;
using model::BacnetRegDescription;
using model::WordIndex;

class BacnetTest : public BridgeDbTest {
protected:
    const BridgeDbBacnetRegsService& bacnet() const { return db().bacnetRegsService(); }
    // The register must exist already, as id comes from addDeviceWithRegs. Leaving word out stores
    // NULL in word_index, meaning the object stands for the whole register and not one half of it.
    // A failed ASSERT_TRUE leaves only this helper, not the calling test.
    void addObject(std::int64_t id, BacnetObjectType type, int32_t inDevice, int32_t global,
                   std::optional<WordIndex> word = std::nullopt) const {
        ASSERT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
            return bacnet().insertRow(tx, id, BacnetRegDescription(type, inDevice, global, word));
        }));
    }
    // Turns each model into "a1 0/2 temp name": the last two of the DevEUI's 16 characters, the
    // object type number, the index in the device and the name. A missing result gives the same
    // empty list as an empty one, so tests that care about the difference check has_value
    // themselves.
    static std::vector<std::string> describe(const std::optional<std::vector<model::BacnetRegModel>>& list) {
        std::vector<std::string> out;
        for (const auto& m : list.value_or(std::vector<model::BacnetRegModel>{})) {
            out.push_back(m.getDevEui().substr(14) + " " + std::to_string(m.getObjectType().number()) + "/" +
                          std::to_string(m.getObjectIndexInDevice()) + " " + m.getName());
        }
        return out;
    }
};

TEST_F(BacnetTest, RowsAreStoredAndReadByDeviceAndById) {
    auto a = addDeviceWithRegs("00000000000000A1", {"temp", "energy", "alarm"});
    auto b = addDeviceWithRegs("00000000000000B2", {"temp"});
    // The indexes are inserted as 2, 1, 0 while the global ones rise, so the expected order below
    // can come neither from insertion nor from the global index. The energy register gets two
    // objects, one for each word.
    addObject(a[0], BacnetObjectType::ANALOG_INPUT, 2, 10);
    addObject(a[1], BacnetObjectType::ANALOG_INPUT, 1, 11, WordIndex::LOW);
    addObject(a[1], BacnetObjectType::ANALOG_INPUT, 0, 12, WordIndex::HIGH);
    addObject(a[2], BacnetObjectType::BINARY_INPUT, 0, 13);
    addObject(b[0], BacnetObjectType::ANALOG_VALUE, 0, 14);
    // Five rows less the two word halves of energy leave three without a word index.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM bacnet_regs WHERE word_index IS NULL;"), 3);

    // Sorted by object type, then by index in the device. The word halves are told apart by a
    // suffix to the name, and the DevEUI comes back in lower case though it was asked for in upper
    // case.
    EXPECT_EQ(describe(bacnet().getRegisters(std::string("00000000000000A1"))),
              (std::vector<std::string>{"a1 0/0 energy name_HighWord", "a1 0/1 energy name_LowWord",
                                        "a1 0/2 temp name", "a1 3/0 alarm name"}));
    EXPECT_EQ(bacnet().getRegisters(std::nullopt)->size(), 5u);
    // A repeated id yields its object once, an unknown id yields nothing, and a[1] yields both its
    // words. The result follows the device order, not that of the list, which starts with b[0].
    EXPECT_EQ(describe(bacnet().getRegsBySharedIds({b[0], a[1], b[0], 999999})),
              (std::vector<std::string>{"a1 0/0 energy name_HighWord", "a1 0/1 energy name_LowWord",
                                        "b2 2/0 temp name"}));
    // An unknown device is a successful read with no rows, not a failed one.
    auto none = bacnet().getRegisters(std::string("00000000000000FF"));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST_F(BacnetTest, EmptyIdListNeedsNoDatabase) {
    // Uses a store of its own instead of the fixture's. An empty id list must give a present but
    // empty result, not the missing value that stands for a failure.
    StoreOnRoot closed(true, false);
    auto got = closed.db.bacnetRegsService().getRegsBySharedIds({});
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
}

TEST_F(BacnetTest, BadRowsAreSkipped) {
    auto a = addDeviceWithRegs("00000000000000A1", {"temp", "hum"});
    addObject(a[0], BacnetObjectType::ANALOG_INPUT, 0, 0);
    // Plain SQL goes around insertRow to store an object type that the read cannot turn into a
    // model.
    execSql(
        "INSERT INTO bacnet_regs (reg_id, object_type, object_index_in_device, object_index_global) VALUES "
        "(" +
        std::to_string(a[1]) + ", 6, 1, 1);");
    // The capture starts before the read so that it catches the error line. The bad row costs only
    // itself: the good row of the same device is still returned.
    qim::testing::CapturedOutput out;
    EXPECT_EQ(describe(bacnet().getRegisters(std::string("00000000000000A1"))),
              std::vector<std::string>{"a1 0/0 temp name"});
    EXPECT_NE(out.allText().find(
                  "[ERROR] [core-gate-db/regs/bacnet] Failed to append BacnetRegModel from DB query row"),
              std::string::npos);
}

TEST_F(BacnetTest, DevicesLackingBacnetRows) {
    auto a = addDeviceWithRegs("00000000000000A1", {"temp", "hum"});
    addDeviceWithRegs("00000000000000B2", {"temp"});
    // This device has no registers at all, so it is not expected in the list of devices lacking
    // BACnet rows.
    InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
        return db().devicesService().addDevice(tx, "00000000000000C3", model::DeviceType::TAVRIN);
    });
    auto without = bacnet().getDevEuisWithoutBacnetRegs();
    ASSERT_TRUE(without.has_value());
    std::sort(without->begin(), without->end());  // the engine's order
    EXPECT_EQ(*without, (std::vector<std::string>{"00000000000000a1", "00000000000000b2"}));
    // One object on one of the device's two registers is enough to take it off the list, though
    // "temp" still has none.
    addObject(a[1], BacnetObjectType::ANALOG_INPUT, 0, 0);
    EXPECT_EQ(bacnet().getDevEuisWithoutBacnetRegs(), std::vector<std::string>{"00000000000000b2"});
}

}  // namespace
}  // namespace qim::bridge::db::testing
