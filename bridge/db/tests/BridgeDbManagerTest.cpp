/*
 * Checks how the store's manager creates its file, removes devices and rolls back requests that
 * fail. The init tests build a StoreOnRoot themselves and read the file with the sqlite3 command,
 * a separate process. The others start from ManagerTest's full devices and compare row counts of
 * four tables before and after a call. Those counts come from a second connection, so they show
 * what was committed, not what the manager believes.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <array>
#include <filesystem>
#include <string>

#include "bridge/db/tests/BridgeDbFixture.h"
#include "bridge/model/BacnetObjectType.h"
#include "bridge/model/ModbusNumericType.h"
#include "bridge/model/ModbusRegDescription.h"
#include "bridge/model/WordIndex.h"
#include "testing/CapturedOutput.h"

namespace qim::bridge::db::testing {
namespace {

// Runs the sqlite3 command on the file, as another program, and gives its output.
std::string sqlite3Output(const std::filesystem::path& file, const std::string& sql) {
    // The shell sees the path in single quotes and the SQL in double quotes, so the SQL may hold
    // single quotes but no double quotes, dollar signs or backticks. With 2>&1 an error of sqlite3
    // lands in the returned text and shows up in the failed comparison.
    const std::string command = "sqlite3 '" + file.string() + "' \"" + sql + "\" 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "<popen failed>";
    }
    std::string out;
    std::array<char, 256> buffer{};
    // A pass reads at most 255 characters, so a longer line arrives in pieces that are joined
    // here.
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        out += buffer.data();
    }
    pclose(pipe);
    return out;
}

TEST(BridgeDbManagerInit, CreatesTheStoreInWalModeAtTheNewestVersion) {
    StoreOnRoot store;
    ASSERT_TRUE(store.initOk);
    const auto file = store.root / "/mnt/data/bridges/core-gate.db";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(sqlite3Output(file, "PRAGMA journal_mode; PRAGMA user_version;"), "wal\n6\n");
    // The inner ORDER BY fixes the order of the names, and the NOT LIKE drops SQLite's internal
    // tables. A migration that adds a table has to extend this list.
    EXPECT_EQ(
        sqlite3Output(file,
                      "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = "
                      "'table' AND name NOT LIKE 'sqlite_%' ORDER BY name);"),
        "access_mode_backfill_pending bacnet_backfill_pending bacnet_regs devices modbus_regs "
        "pending_config_downlinks regs\n");
}

TEST(BridgeDbManagerInit, ConstructorLeavesTheFileAlone) {
    StoreOnRoot store(true, false);
    EXPECT_FALSE(std::filesystem::exists(store.root / "/mnt/data/bridges/core-gate.db"));
    qim::testing::CapturedOutput out;
    // Without init the service gives no value, which differs from a value of false for an unknown
    // device.
    EXPECT_FALSE(store.db.devicesService().deviceExists("0000000000000001").has_value());
    EXPECT_NE(out.allText().find("Database is not opened, cannot perform operation: deviceExists"),
              std::string::npos);
}

class ManagerTest : public BridgeDbTest {
protected:
    // A device with two registers, each with a Modbus word and a BACnet object.
    void addFullDevice(const std::string& devEui) {
        auto ids = addDeviceWithRegs(devEui, {"temperature", "humidity"});
        // Each device gets Modbus addresses 1 and 2 and BACnet indexes 0 and 1, so two full
        // devices share them and the store must accept that. A failed ASSERT leaves just this
        // helper, not the calling test.
        for (std::size_t i = 0; i < ids.size(); ++i) {
            ASSERT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
                return db().modbusRegsService().insertRow(
                    tx, ids[i],
                    model::ModbusRegDescription(static_cast<uint16_t>(1 + i), model::ModbusNumericType::INT16,
                                                model::WordIndex::LOW, 10.0f));
            }));
            ASSERT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
                return db().bacnetRegsService().insertRow(
                    tx, ids[i],
                    model::BacnetRegDescription(model::BacnetObjectType::ANALOG_INPUT,
                                                static_cast<int32_t>(i), static_cast<int32_t>(i),
                                                std::nullopt));
            }));
        }
    }
    std::string tableCounts() const {
        // The order is devices, regs, modbus_regs, bacnet_regs; one full device gives "1 2 2 2".
        return std::to_string(queryInt("SELECT COUNT(*) FROM devices;")) + " " +
               std::to_string(queryInt("SELECT COUNT(*) FROM regs;")) + " " +
               std::to_string(queryInt("SELECT COUNT(*) FROM modbus_regs;")) + " " +
               std::to_string(queryInt("SELECT COUNT(*) FROM bacnet_regs;"));
    }
};

TEST_F(ManagerTest, RemoveDeviceAndRegsCascadesToModbusAndBacnetRows) {
    addFullDevice("00000000000000A1");
    addFullDevice("00000000000000B2");
    ASSERT_EQ(tableCounts(), "2 4 4 4");
    qim::testing::CapturedOutput out;
    EXPECT_TRUE(db().removeDeviceAndRegs("00000000000000A1"));
    EXPECT_NE(
        out.allText().find("Device 00000000000000A1 and its registers removed successfully from database"),
        std::string::npos);
    // The second device's rows must survive, which shows that the removal is bound to one DevEUI.
    EXPECT_EQ(tableCounts(), "1 2 2 2");
}

TEST_F(ManagerTest, RemovingAnUnknownDeviceSucceeds) {
    qim::testing::CapturedOutput out;
    // A delete that matches no row is no failure, so the usual success line is expected.
    EXPECT_TRUE(db().removeDeviceAndRegs("00000000000000FF"));
    EXPECT_NE(out.allText().find("[TRACE] [core-gate-db] Device 00000000000000FF and its registers removed "
                                 "successfully from database"),
              std::string::npos);
}

TEST_F(ManagerTest, FailedDeviceRemovalBringsTheRegistersBack) {
    addFullDevice("00000000000000A1");
    // The trigger is stored in the file, so it also binds the manager's connection. ABORT undoes
    // just the refused statement; register deletes made earlier in the transaction come back only
    // if the whole transaction is rolled back.
    execSql(
        "CREATE TRIGGER refuse_device_delete BEFORE DELETE ON devices BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END;");
    qim::testing::CapturedOutput out;
    EXPECT_FALSE(db().removeDeviceAndRegs("00000000000000A1"));
    EXPECT_NE(out.allText().find("Failed to remove device 00000000000000A1, aborting device removal"),
              std::string::npos);
    EXPECT_EQ(tableCounts(), "1 2 2 2");
}

TEST_F(ManagerTest, MultipleRequestReturningFalseLeavesTheFileUnchanged) {
    addFullDevice("00000000000000A1");
    std::string logged;
    {
        qim::testing::CapturedOutput out;
        EXPECT_FALSE(db().protectMultipleRequest(
            [&](const qim::bridge::db::BridgeDbTransaction& tx) {
                // Both writes succeed, so the callback's false is the sole reason for the
                // rollback.
                EXPECT_TRUE(db().regsService().removeRegs(tx, "00000000000000A1"));
                EXPECT_TRUE(
                    db().devicesService().addDevice(tx, "00000000000000B2", model::DeviceType::TAVRIN));
                return false;
            },
            "testRequest"));
        logged = out.allText();
    }
    // A callback that declines is not reported under the request's name.
    EXPECT_EQ(logged.find("testRequest"), std::string::npos) << logged;
    // A commit would have left two devices and no registers, so the counts would start with "2 0".
    EXPECT_EQ(tableCounts(), "1 2 2 2");
}

}  // namespace
}  // namespace qim::bridge::db::testing
