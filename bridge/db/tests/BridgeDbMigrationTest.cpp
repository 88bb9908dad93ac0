#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bridge/db/tests/BridgeDbFixture.h"
#include "foundation/sys/SystemCriticalSection.h"
#include "testing/CapturedOutput.h"

namespace qim::bridge::db::testing {
namespace {

std::string readScript(const std::string& name) {
    std::ifstream in(qim::testing::SourceDir() / "share/core-gate-db-migrations" / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A store as the first schema left it: two devices with registers, none with BACnet objects, and a
// device without registers; their DevEUIs in upper case, as the store kept the caller's case then.
void writeFirstSchemaStore() {
    std::filesystem::create_directories(StorePath().parent_path());
    SQLite::Database db(StorePath().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(readScript("core-gate-db-v0-to-v1.sql"));
    db.exec(
        "INSERT INTO devices (dev_eui, is_tavrin, dev_idx_in_brand) VALUES ('00000000000000A1', 1, 0), "
        "('00000000000000B2', 0, 3), ('00000000000000C3', 1, 1);"
        "INSERT INTO regs (dev_eui, codec_key, is_metadata, is_config, value_type, value, name, unit) VALUES "
        "('00000000000000A1', 'temperature', 0, 0, 1, 21.5, 'Temperature', 62), "
        "('00000000000000A1', 'humidity', 0, 0, 1, 40.0, 'Humidity', 98), "
        "('00000000000000B2', 'co2', 0, 0, 1, 400.0, 'CO2', 96);"
        "PRAGMA user_version = 1;");
}

std::int64_t count(const std::string& sql) {
    auto db = OpenSecondConnection();
    SQLite::Statement q(*db, sql);
    q.executeStep();
    return q.getColumn(0).getInt64();
}

TEST(BridgeDbMigration, FreshStoreNeverAsksTheSource) {
    StoreOnRoot store;
    ASSERT_TRUE(store.initOk);
    EXPECT_TRUE(store.source.calls.empty());
    EXPECT_EQ(count("PRAGMA user_version;"), 6);
}

TEST(BridgeDbMigration, PostMigrationActionOnlyActsOnTheBacnetStep) {
    qim::testing::TempRoot root;
    TestLoggers loggers;
    BridgeDbMigrationManager unbound(loggers);
    qim::testing::CapturedOutput out;
    EXPECT_TRUE(unbound.onPostMigration(1));
    EXPECT_TRUE(unbound.onPostMigration(3));
    EXPECT_TRUE(unbound.onPostMigration(4));
    EXPECT_FALSE(unbound.onPostMigration(2));
    EXPECT_NE(
        out.allText().find("[ERROR] [bridge/migration] Bridge manager not bound, cannot backfill BACnet "
                           "registers for this version step"),
        std::string::npos);
}

TEST(BridgeDbMigration, UnboundSourceLeavesTheStoreAtTheFirstSchema) {
    StoreOnRoot store(false, false);
    writeFirstSchemaStore();
    qim::testing::CapturedOutput out;
    EXPECT_FALSE(store.db.init());
    EXPECT_NE(out.allText().find("Bridge manager not bound"), std::string::npos);
    EXPECT_NE(out.allText().find("Post-migration action failed for version 2"), std::string::npos);
    EXPECT_EQ(count("PRAGMA user_version;"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'bacnet_regs';"), 0);
}

// Opening the store asks the source nothing: what the older registers lack is made by the backfill,
// which the programs run once ChirpStack answers.
TEST(BridgeDbMigration, OlderRegistersGetTheirBacnetObjectsOutsideAnyTransaction) {
    StoreOnRoot store(true, false);
    writeFirstSchemaStore();
    ASSERT_TRUE(store.db.init());
    EXPECT_EQ(count("PRAGMA user_version;"), 6);
    EXPECT_TRUE(store.source.calls.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM bacnet_backfill_pending;"), 2);
    EXPECT_TRUE(store.migration.backfillPendingDevices(store.db));

    ASSERT_EQ(store.source.calls.size(), 2u);  // the device without registers is not asked for
    const auto& a1 = store.source.calls[0];
    EXPECT_EQ(a1.devEui, "00000000000000a1");
    EXPECT_TRUE(a1.isOwnBrand);
    EXPECT_EQ(a1.indexInBrand, 0);
    EXPECT_EQ(a1.codecKeys, (std::vector<std::string>{"temperature", "humidity"}));
    EXPECT_EQ(store.source.calls[1].devEui, "00000000000000b2");
    EXPECT_FALSE(store.source.calls[1].isOwnBrand);
    EXPECT_EQ(store.source.calls[1].indexInBrand, 3);
    for (const auto& call : store.source.calls) {
        EXPECT_TRUE(call.storeWritable) << call.devEui << " was asked for while the store held a write lock";
    }

    auto bacnet = store.db.bacnetRegsService().getRegisters("00000000000000a1");
    ASSERT_TRUE(bacnet.has_value());
    ASSERT_EQ(bacnet->size(), 2u);
    EXPECT_EQ(bacnet->at(0).getCodecKey(), "temperature");
    EXPECT_EQ(bacnet->at(1).getObjectIndexGlobal(), 1001);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bacnet_backfill_pending;"), 0);
    auto without = store.db.bacnetRegsService().getDevEuisWithoutBacnetRegs();
    ASSERT_TRUE(without.has_value());
    EXPECT_TRUE(without->empty());
}

TEST(BridgeDbMigration, FailedDevicesDoNotStopTheStartAndAreRetriedLater) {
    {
        StoreOnRoot store(true, false);
        writeFirstSchemaStore();
        store.source.answers["00000000000000a1"].status = DeviceBacnetRows::Status::DeviceFailed;
        qim::testing::CapturedOutput out;
        ASSERT_TRUE(store.db.init());
        // Done for this run: the device left is not asked again before the next start.
        EXPECT_TRUE(store.migration.backfillPendingDevices(store.db));
        EXPECT_TRUE(store.migration.backfillPendingDevices(store.db));
        EXPECT_NE(out.allText().find("Failed to backfill BACnet registers for device 00000000000000a1"),
                  std::string::npos);
        EXPECT_NE(out.allText().find("1 device(s) wait for their BACnet registers until the next start"),
                  std::string::npos);
        EXPECT_EQ(store.source.calls.size(), 2u);
        EXPECT_EQ(count("PRAGMA user_version;"), 6);
        EXPECT_EQ(
            count("SELECT COUNT(*) FROM bacnet_regs br JOIN regs r ON r.id = br.reg_id WHERE r.dev_eui = "
                  "'00000000000000b2';"),
            1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM bacnet_backfill_pending;"), 1);

        // The next start of any program finishes the job, and asks only for what is left.
        BridgeDbMigrationManager migration(store.loggers);
        FakeBacnetSource source;
        migration.init(source);
        BridgeDbManager again(store.loggers, migration);
        ASSERT_TRUE(again.init());
        EXPECT_TRUE(migration.backfillPendingDevices(again));
        ASSERT_EQ(source.calls.size(), 1u);
        EXPECT_EQ(source.calls[0].devEui, "00000000000000a1");
        EXPECT_EQ(count("SELECT COUNT(*) FROM bacnet_regs;"), 3);
        EXPECT_EQ(count("SELECT COUNT(*) FROM bacnet_backfill_pending;"), 0);
    }
}

TEST(BridgeDbMigration, UnavailableSourceIsAskedOnceAndEverythingWaits) {
    StoreOnRoot store(true, false);
    writeFirstSchemaStore();
    store.source.answers["00000000000000a1"].status = DeviceBacnetRows::Status::SourceUnavailable;
    ASSERT_TRUE(store.db.init());
    // To be tried again: the pass stops at the first device.
    EXPECT_FALSE(store.migration.backfillPendingDevices(store.db));
    EXPECT_EQ(store.source.calls.size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bacnet_regs;"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bacnet_backfill_pending;"), 2);
    // The next try, the source back, serves both.
    store.source.answers.clear();
    EXPECT_TRUE(store.migration.backfillPendingDevices(store.db));
    EXPECT_EQ(store.source.calls.size(), 3u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bacnet_backfill_pending;"), 0);
}

// Two programs on one store: the one that holds the work does it; the other is told to try again and
// finds nothing left once the holder is done, or the whole job when the holder died.
TEST(BridgeDbMigration, OneProgramAtATimeBackfills) {
    StoreOnRoot store(true, false);
    writeFirstSchemaStore();
    ASSERT_TRUE(store.db.init());
    BridgeDbMigrationManager migration(store.loggers);
    FakeBacnetSource source;
    migration.init(source);
    BridgeDbManager other(store.loggers, migration);
    ASSERT_TRUE(other.init());
    {
        // Held as the other program's pass would hold it.
        foundation::SystemCriticalSection claim("core-gate-db-backfill", store.loggers);
        ASSERT_TRUE(claim.tryLock());
        EXPECT_FALSE(store.migration.backfillPendingDevices(store.db));
        EXPECT_TRUE(store.source.calls.empty());
    }
    EXPECT_TRUE(migration.backfillPendingDevices(other));
    EXPECT_EQ(source.calls.size(), 2u);
    EXPECT_TRUE(store.migration.backfillPendingDevices(store.db));
    EXPECT_TRUE(store.source.calls.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM bacnet_backfill_pending;"), 0);
}

TEST(BridgeDbMigration, RemovedDeviceNoLongerWaits) {
    StoreOnRoot store(true, false);
    writeFirstSchemaStore();
    store.source.answers["00000000000000a1"].status = DeviceBacnetRows::Status::DeviceFailed;
    ASSERT_TRUE(store.db.init());
    EXPECT_TRUE(store.migration.backfillPendingDevices(store.db));
    ASSERT_EQ(count("SELECT COUNT(*) FROM bacnet_backfill_pending;"), 1);
    EXPECT_TRUE(store.db.removeDeviceAndRegs("00000000000000a1"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM bacnet_backfill_pending;"), 0);
}

TEST(BridgeDbMigration, RowsOfARegisterRemovedMeanwhileAreDropped) {
    StoreOnRoot store(true, false);
    writeFirstSchemaStore();
    DeviceBacnetRows answer;
    answer.status = DeviceBacnetRows::Status::Rows;
    answer.rows.push_back(RegisterBacnetRow{
        999, model::BacnetRegDescription(model::BacnetObjectType::ANALOG_INPUT, 0, 0, std::nullopt)});
    store.source.answers["00000000000000b2"] = answer;
    ASSERT_TRUE(store.db.init());
    EXPECT_TRUE(store.migration.backfillPendingDevices(store.db));
    EXPECT_EQ(count("SELECT COUNT(*) FROM bacnet_regs WHERE reg_id = 999;"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bacnet_backfill_pending;"), 0);
}

// A store of the second schema with DevEUIs in both cases, one sensor stored twice: one form is left,
// the lower-case one, with its registers, their Modbus rows and the pending list following.
TEST(BridgeDbMigration, DevEuisAreTurnedToLowerCase) {
    StoreOnRoot store(true, false);
    {
        std::filesystem::create_directories(StorePath().parent_path());
        SQLite::Database db(StorePath().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(readScript("core-gate-db-v0-to-v1.sql"));
        db.exec(readScript("core-gate-db-v1-to-v2.sql"));
        db.exec(
            "DELETE FROM bacnet_backfill_pending;"
            "INSERT INTO devices (dev_eui, is_tavrin, dev_idx_in_brand) VALUES ('A84041000000AB01', 1, 0), "
            "('a84041000000ab02', 1, 1), ('A84041000000AB02', 1, 2);"
            "INSERT INTO regs (id, dev_eui, codec_key, is_metadata, is_config, value_type, value) VALUES "
            "(1, 'A84041000000AB01', 'temperature', 0, 0, 1, 21.5), "
            "(2, 'a84041000000ab02', 'temperature', 0, 0, 1, 18.0), "
            "(3, 'A84041000000AB02', 'temperature', 0, 0, 1, 99.0);"
            "INSERT INTO modbus_regs (reg_id, modbus_reg_addr) VALUES (1, 1), (2, 101), (3, 201);"
            "INSERT INTO bacnet_backfill_pending (dev_eui) VALUES ('A84041000000AB01');"
            "PRAGMA user_version = 2;");
    }
    store.source.answers["a84041000000ab01"].status = DeviceBacnetRows::Status::SourceUnavailable;
    ASSERT_TRUE(store.db.init());
    EXPECT_EQ(count("PRAGMA user_version;"), 6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE dev_eui <> lower(dev_eui);"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM regs WHERE dev_eui <> lower(dev_eui);"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM devices;"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM regs WHERE dev_eui = 'a84041000000ab01' AND value = 21.5;"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM regs WHERE dev_eui = 'a84041000000ab02';"), 1);
    EXPECT_EQ(count("SELECT value FROM regs WHERE dev_eui = 'a84041000000ab02';"), 18);
    EXPECT_EQ(count("SELECT COUNT(*) FROM modbus_regs;"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bacnet_backfill_pending WHERE dev_eui = 'a84041000000ab01';"), 1);
    // Callers may still give either case: the store finds the sensor.
    const auto place = store.db.devicesService().getIsTavrinAndDevIdxInBrand("A84041000000AB01");
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->second, 0);
}

// Stores of the first schema holding one sensor under several spellings, in its device rows, in its
// register rows or in its pending downlinks (kept by the downlink worker since then): each migrates to
// one sensor under its lower-case DevEUI. Of several device rows the lower-case one is kept, else the
// newest, with its registers only; of registers under several spellings, those of the device row.
TEST(BridgeDbMigration, EverySpellingOfASensorBecomesOneSensor) {
    const std::string lower = "a84041000000ab01";
    struct Spellings {
        const char* name;
        std::vector<std::string> forms;
        std::size_t kept;  // the form whose device row is kept
    };
    const Spellings spellings[] = {
        {"upper and lower case", {"A84041000000AB01", lower}, 1},
        {"two forms, neither lower case", {"A84041000000AB01", "A84041000000ab01"}, 1},
        {"three forms", {"A84041000000AB01", lower, "a84041000000AB01"}, 1},
    };
    enum class Where { Devices, Regs, Pending };
    for (const auto& spelling : spellings) {
        for (const Where where : {Where::Devices, Where::Regs, Where::Pending}) {
            SCOPED_TRACE(std::string(spelling.name) + (where == Where::Devices ? ", device rows"
                                                       : where == Where::Regs  ? ", register rows"
                                                                               : ", pending downlinks"));
            StoreOnRoot store(true, false);
            {
                std::filesystem::create_directories(StorePath().parent_path());
                SQLite::Database db(StorePath().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
                db.exec(readScript("core-gate-db-v0-to-v1.sql"));
                db.exec(
                    "CREATE TABLE pending_config_downlinks (dev_eui TEXT PRIMARY KEY NOT NULL, reg_ids TEXT "
                    "NOT NULL DEFAULT '');");
                const auto& forms = spelling.forms;
                for (std::size_t i = 0; i < forms.size(); ++i) {
                    const std::string n = std::to_string(i + 1);
                    // Every form has a register (its value the form's number) and a pending downlink
                    // where it is the one spelled several ways; the others stay with the first form.
                    const std::string& owner = where == Where::Devices ? forms[i] : forms[0];
                    if (where == Where::Devices || i == 0) {
                        db.exec("INSERT INTO devices (dev_eui, is_tavrin, dev_idx_in_brand) VALUES ('" +
                                forms[i] + "', 1, " + n + ");");
                    }
                    const std::string regOwner = where == Where::Pending ? forms[0] : forms[i];
                    if (where != Where::Pending || i == 0) {
                        db.exec(
                            "INSERT INTO regs (id, dev_eui, codec_key, is_metadata, is_config, value_type, "
                            "value) VALUES (" +
                            n + ", '" + regOwner + "', 'tx_period', 0, 1, 1, " + n +
                            ");"
                            "INSERT INTO modbus_regs (reg_id, modbus_reg_addr) VALUES (" +
                            n + ", " + std::to_string(45001 + 100 * i) + ");");
                    }
                    if (where == Where::Devices) {
                        // A register only this device row has goes with it.
                        db.exec(
                            "INSERT INTO regs (id, dev_eui, codec_key, is_metadata, is_config, value_type, "
                            "value) VALUES (" +
                            std::to_string(10 + i) + ", '" + forms[i] + "', 'led" + n + "', 0, 1, 1, 0);");
                    }
                    db.exec("INSERT OR IGNORE INTO pending_config_downlinks (dev_eui, reg_ids) VALUES ('" +
                            (where == Where::Pending ? forms[i] : owner) + "', '" + n + "');");
                }
                db.exec("PRAGMA user_version = 1;");
            }
            // The backfill is asked for the sensor once, and leaves it listed.
            store.source.answers[lower].status = DeviceBacnetRows::Status::SourceUnavailable;
            ASSERT_TRUE(store.db.init());
            EXPECT_FALSE(store.migration.backfillPendingDevices(store.db));
            EXPECT_EQ(count("PRAGMA user_version;"), 6);
            ASSERT_EQ(store.source.calls.size(), 1u);
            EXPECT_EQ(store.source.calls[0].devEui, lower);
            EXPECT_EQ(count("SELECT COUNT(*) FROM devices;"), 1);
            EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE dev_eui = '" + lower + "';"), 1);
            const std::size_t keptForm = where == Where::Devices ? spelling.kept : 0;
            EXPECT_EQ(count("SELECT dev_idx_in_brand FROM devices;"),
                      where == Where::Devices ? static_cast<std::int64_t>(keptForm + 1) : 1);
            EXPECT_EQ(count("SELECT COUNT(*) FROM regs WHERE dev_eui <> '" + lower + "';"), 0);
            EXPECT_EQ(count("SELECT COUNT(*) FROM regs WHERE codec_key = 'tx_period';"), 1);
            EXPECT_EQ(count("SELECT value FROM regs WHERE codec_key = 'tx_period';"),
                      static_cast<std::int64_t>(keptForm + 1));
            EXPECT_EQ(count("SELECT COUNT(*) FROM regs;"), where == Where::Devices ? 2 : 1);
            EXPECT_EQ(count("SELECT COUNT(*) FROM modbus_regs;"),
                      count("SELECT COUNT(*) FROM regs WHERE id < 10;"));
            EXPECT_EQ(count("SELECT COUNT(*) FROM bacnet_backfill_pending WHERE dev_eui = '" + lower + "';"),
                      1);
            EXPECT_EQ(count("SELECT COUNT(*) FROM bacnet_backfill_pending;"), 1);
            EXPECT_EQ(count("SELECT COUNT(*) FROM pending_config_downlinks;"), 1);
            EXPECT_EQ(count("SELECT COUNT(*) FROM pending_config_downlinks WHERE dev_eui = '" + lower + "';"),
                      1);
            if (where == Where::Pending) {
                // The downlink of every spelling is still to send: one row names all their registers.
                auto db = OpenSecondConnection();
                const std::string ids =
                    db->execAndGet("SELECT reg_ids FROM pending_config_downlinks;").getString();
                for (std::size_t i = 0; i < spelling.forms.size(); ++i) {
                    EXPECT_NE(ids.find(std::to_string(i + 1)), std::string::npos) << ids;
                }
            }
            auto check = OpenSecondConnection();
            SQLite::Statement violations(*check, "PRAGMA foreign_key_check;");
            EXPECT_FALSE(violations.executeStep());
        }
    }
}

// A step that fails leaves the store whole as the step before left it, and says so in one FATAL line
// that names the step and SQLite's reason; the store is not opened for use.
TEST(BridgeDbMigration, AStepThatFailsLeavesTheStoreWholeAndNamesItself) {
    StoreOnRoot store(true, false);
    {
        std::filesystem::create_directories(StorePath().parent_path());
        SQLite::Database db(StorePath().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(readScript("core-gate-db-v0-to-v1.sql"));
        db.exec(readScript("core-gate-db-v1-to-v2.sql"));
        db.exec(
            "DELETE FROM bacnet_backfill_pending;"
            "INSERT INTO devices (dev_eui, is_tavrin, dev_idx_in_brand) VALUES ('A84041000000AB01', 1, 0);"
            "INSERT INTO regs (id, dev_eui, codec_key, is_metadata, is_config, value_type, value) VALUES "
            "(1, 'A84041000000AB01', 'temperature', 0, 0, 1, 21.5);"
            "INSERT INTO bacnet_backfill_pending (dev_eui) VALUES ('A84041000000AB01');"
            // What no migration can mend: a rule of the file's own that refuses the step's update.
            "CREATE TRIGGER refuse BEFORE UPDATE ON regs BEGIN SELECT RAISE(ABORT, 'refused here'); END;"
            "PRAGMA user_version = 2;");
    }
    qim::testing::CapturedOutput out;
    EXPECT_FALSE(store.db.init());
    const std::string text = out.allText();
    EXPECT_NE(text.find("[FATAL] [core-gate-db] Database core-gate.db cannot be migrated: step "
                        "\"core-gate-db-v2-to-v3.sql\" failed (refused here); it stays whole at version 2"),
              std::string::npos)
        << text;
    EXPECT_EQ(count("PRAGMA user_version;"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE dev_eui = 'A84041000000AB01';"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM regs WHERE dev_eui = 'A84041000000AB01';"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bacnet_backfill_pending WHERE dev_eui = 'A84041000000AB01';"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'pending_config_downlinks';"), 0);
    EXPECT_TRUE(store.source.calls.empty());
}

// A store of the third schema: its registers carry no access mode. Until its sensor's profile gives
// them, its configuration registers refuse writes (a field declared "R" must not take one meanwhile),
// for that reason; its uplink registers stay read-only.
TEST(BridgeDbMigration, RegistersStoredBeforeAccessModesRefuseWritesUntilTheirModesAreKnown) {
    StoreOnRoot store(true, false);
    {
        std::filesystem::create_directories(StorePath().parent_path());
        SQLite::Database db(StorePath().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        for (const char* script :
             {"core-gate-db-v0-to-v1.sql", "core-gate-db-v1-to-v2.sql", "core-gate-db-v2-to-v3.sql"}) {
            db.exec(readScript(script));
        }
        db.exec(
            "DELETE FROM bacnet_backfill_pending;"
            "INSERT INTO devices (dev_eui, is_tavrin, dev_idx_in_brand) VALUES ('a84041000000ab01', 1, 0);"
            "INSERT INTO regs (id, dev_eui, codec_key, is_metadata, is_config, value_type, value) VALUES "
            "(1, 'a84041000000ab01', 'temperature', 0, 0, 1, 21.5), "
            "(2, 'a84041000000ab01', 'tx_period', 0, 1, 1, 10.0), "
            "(3, 'a84041000000ab01', 'rssi', 1, 0, 1, -80.0);"
            "INSERT INTO modbus_regs (reg_id, modbus_reg_addr, factor, numeric_type, word_index) VALUES "
            "(1, 1, 1.0, 0, 1), (2, 45001, 1.0, 0, 1), (3, 20, 1.0, 1, 1);"
            "PRAGMA user_version = 3;");
    }
    ASSERT_TRUE(store.db.init());
    EXPECT_EQ(count("PRAGMA user_version;"), 6);
    EXPECT_EQ(count("SELECT access_mode FROM regs WHERE id = 2;"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM regs WHERE access_mode = 0;"), 2);
    DevEuiRegIdsMap changed;
    auto refusal = ModbusWriteRefusal::None;
    EXPECT_FALSE(
        InOwnTransaction(store.db, [&](const BridgeDbTransaction& tx) {
            return store.db.modbusRegsService().setRegisterValuesByAddr(tx, {{45001, 15}}, changed, &refusal);
        }).has_value());
    EXPECT_EQ(refusal, ModbusWriteRefusal::AccessUnknown);
    EXPECT_EQ(count("SELECT value FROM regs WHERE id = 2;"), 10);
    EXPECT_EQ(store.db.regsService().getClientWriteAccess(2), ClientWriteAccess::AccessUnknown);
    EXPECT_FALSE(
        InOwnTransaction(store.db, [&](const BridgeDbTransaction& tx) {
            return store.db.modbusRegsService().setRegisterValuesByAddr(tx, {{1, 15}}, changed, &refusal);
        }).has_value());
    EXPECT_EQ(refusal, ModbusWriteRefusal::ReadOnly);
    EXPECT_EQ(store.db.regsService().getClientWriteAccess(1), ClientWriteAccess::NotConfiguration);
    EXPECT_EQ(store.db.regsService().getClientWriteAccess(99), ClientWriteAccess::NoRegister);
}

// The same store once its sensor's profile is at hand: each register gets the access mode of its field,
// so a configuration field declared "R" refuses writes and one declared "R/W" takes them, without the
// sensor being made again. A network server that does not answer leaves the list for the next try,
// which finishes it.
TEST(BridgeDbMigration, RegistersStoredBeforeAccessModesGetThoseOfTheirProfile) {
    const std::string eui = "a84041000000ab01";
    StoreOnRoot store(true, false);
    {
        std::filesystem::create_directories(StorePath().parent_path());
        SQLite::Database db(StorePath().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        for (const char* script :
             {"core-gate-db-v0-to-v1.sql", "core-gate-db-v1-to-v2.sql", "core-gate-db-v2-to-v3.sql"}) {
            db.exec(readScript(script));
        }
        db.exec(
            "DELETE FROM bacnet_backfill_pending;"
            "INSERT INTO devices (dev_eui, is_tavrin, dev_idx_in_brand) VALUES ('a84041000000ab01', 1, 0), "
            "('a84041000000ab02', 1, 1);"
            "INSERT INTO regs (id, dev_eui, codec_key, is_metadata, is_config, value_type, value) VALUES "
            "(1, 'a84041000000ab01', 'temperature', 0, 0, 1, 21.5), "
            "(2, 'a84041000000ab01', 'tx_period', 0, 1, 1, 10.0), "
            "(3, 'a84041000000ab01', 'version', 0, 1, 1, 3.0), "
            "(4, 'a84041000000ab02', 'humidity', 0, 0, 1, 40.0);"
            "INSERT INTO modbus_regs (reg_id, modbus_reg_addr, factor, numeric_type, word_index) VALUES "
            "(1, 1, 1.0, 0, 1), (2, 45001, 1.0, 0, 1), (3, 45002, 1.0, 0, 1), (4, 101, 1.0, 0, 1);"
            "PRAGMA user_version = 3;");
    }
    store.source.accessAnswers[eui].status = DeviceBacnetRows::Status::SourceUnavailable;
    ASSERT_TRUE(store.db.init());
    EXPECT_FALSE(store.migration.backfillPendingDevices(store.db));
    EXPECT_EQ(count("PRAGMA user_version;"), 6);
    // Only the sensor with configuration registers is listed, and asked for.
    EXPECT_EQ(store.source.accessCalls, std::vector<std::string>{eui});
    EXPECT_EQ(count("SELECT COUNT(*) FROM access_mode_backfill_pending;"), 1);
    EXPECT_EQ(count("SELECT access_mode FROM regs WHERE id = 3;"), 1);

    BridgeDbMigrationManager migration(store.loggers);
    FakeBacnetSource source;
    source.accessAnswers[eui] = {
        DeviceBacnetRows::Status::Rows,
        {{1, model::AccessMode::R}, {2, model::AccessMode::RW}, {3, model::AccessMode::R}}};
    migration.init(source);
    BridgeDbManager again(store.loggers, migration);
    ASSERT_TRUE(again.init());
    EXPECT_TRUE(migration.backfillPendingDevices(again));
    EXPECT_EQ(source.accessCalls, std::vector<std::string>{eui});
    EXPECT_EQ(count("SELECT COUNT(*) FROM access_mode_backfill_pending;"), 0);
    EXPECT_EQ(count("SELECT access_mode FROM regs WHERE id = 2;"), 1);
    EXPECT_EQ(count("SELECT access_mode FROM regs WHERE id = 3;"), 0);
    DevEuiRegIdsMap changed;
    auto refusal = ModbusWriteRefusal::None;
    EXPECT_FALSE(
        InOwnTransaction(again, [&](const BridgeDbTransaction& tx) {
            return again.modbusRegsService().setRegisterValuesByAddr(tx, {{45002, 4}}, changed, &refusal);
        }).has_value());
    EXPECT_EQ(refusal, ModbusWriteRefusal::ReadOnly);
    EXPECT_EQ(count("SELECT value FROM regs WHERE id = 3;"), 3);
    EXPECT_EQ(InOwnTransaction(again,
                               [&](const BridgeDbTransaction& tx) {
                                   return again.modbusRegsService().setRegisterValuesByAddr(
                                       tx, {{45001, 15}}, changed, &refusal);
                               }),
              1);
}

// A store of the fifth schema with configuration downlinks still to send: they stay, claimed by nobody,
// so that the first program that can send them takes them up.
TEST(BridgeDbMigration, DownlinksLeftWaitingByAnEarlierVersionAreNobodysClaim) {
    StoreOnRoot store(true, false);
    {
        std::filesystem::create_directories(StorePath().parent_path());
        SQLite::Database db(StorePath().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        for (const char* script :
             {"core-gate-db-v0-to-v1.sql", "core-gate-db-v1-to-v2.sql", "core-gate-db-v2-to-v3.sql",
              "core-gate-db-v3-to-v4.sql", "core-gate-db-v4-to-v5.sql"}) {
            db.exec(readScript(script));
        }
        db.exec(
            "INSERT INTO pending_config_downlinks (dev_eui, reg_ids) VALUES ('a84041000000ab01', '2,3'), "
            "('a84041000000ab02', '');"
            "PRAGMA user_version = 5;");
    }
    ASSERT_TRUE(store.db.init());
    EXPECT_EQ(count("PRAGMA user_version;"), 6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_config_downlinks WHERE owner IS NULL AND writes = 1 AND "
                    "recorded_at IS NULL;"),
              2);
    auto db = OpenSecondConnection();
    EXPECT_EQ(db->execAndGet("SELECT group_concat(dev_eui || ':' || reg_ids, ' ') FROM (SELECT * FROM "
                             "pending_config_downlinks ORDER BY rowid);")
                  .getString(),
              "a84041000000ab01:2,3 a84041000000ab02:");
}

}  // namespace
}  // namespace qim::bridge::db::testing
