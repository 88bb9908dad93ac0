/*
 * Checks the configuration store from first start to concurrent use, on a real SQLite file. Most
 * tests start a manager, damage or change rows with the sqlite3 command, then compare what the
 * manager returns and what it logs. Captures begin after the start-up, so that an exact comparison
 * of the log sees only the lines of the call under test. Writes are confirmed from outside the
 * manager, and the last tests add a second thread and a second process on the same file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <argon2.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/conf/tests/ConfFixture.h"
#include "testing/ChildProcess.h"
#include "testing/TextSearch.h"

using qim::foundation::ConfManager;
using qim::foundation::testconf::ConfFixture;
using qim::foundation::testconf::Sqlite3;
using qim::testing::CapturedOutput;
using qim::testing::ChildProcess;
using qim::testing::Contains;
using qim::testing::Occurrences;

namespace {

using Conf = ConfFixture;

// The keys a new database must hold, 41 in all. The last one, the gRPC timeout, has a row but no
// item in ConfManager. A migration that adds a key must extend this set and the row counts below.
const std::set<std::string> kAllKeys = {
    "chirpstack.grpc.uri",
    "chirpstack.mqtt.host",
    "chirpstack.mqtt.port",
    "chirpstack.mqtt.logs.verbosity",
    "chirpstack.api.token",
    "product.serial-number",
    "product.sw-version",
    "product.variant",
    "logs.console.verbosity",
    "crow.logs.verbosity",
    "logs.traffic.verbosity",
    "network.dhcp.enabled",
    "network.static.ip",
    "network.static.mask",
    "network.static.gateway",
    "modbus.id",
    "modbus.rtu-rs485.enabled",
    "modbus.tcp-ip.enabled",
    "modbus.tcp-ip.host",
    "modbus.tcp-ip.port",
    "bacnet.object-mode",
    "bacnet.device-mode",
    "bacnet.gateway.device-instance",
    "bacnet.gateway.network",
    "bacnet.vnet.network",
    "bacnet.vnet.device-instance.tavrin-base",
    "bacnet.vnet.device-instance.third-party-base",
    "bacnet.ip.enabled",
    "bacnet.ip.port",
    "bacnet.ip.mac",
    "bacnet.mstp.enabled",
    "bacnet.mstp.address",
    "bacnet.mstp.max-tx-per-token",
    "bacnet.mstp.max-master",
    "rs485.baudrate",
    "rs485.data-bits",
    "rs485.parity",
    "rs485.stop-bits",
    "webui.password.change-required",
    "webui.password.argon2-encoded",
    "chirpstack.grpc.timeout-ms",
};

TEST_F(Conf, InitCreatesTheNewestDatabaseWithEveryKey) {
    ConfManager conf(loggers);
    // init is called by hand here because started() swallows the start-up lines that this test
    // examines.
    CapturedOutput out;
    ASSERT_TRUE(conf.init());
    const std::string text = out.allText();
    EXPECT_EQ(Sqlite3(file, "PRAGMA user_version;"), "2\n");
    std::istringstream keys(Sqlite3(file, "SELECT key FROM settings;"));
    std::set<std::string> stored;
    for (std::string line; std::getline(keys, line);) {
        stored.insert(line);
    }
    EXPECT_EQ(stored, kAllKeys);
    // The set above would hide a key stored twice, so the number of rows is checked too.
    EXPECT_EQ(Sqlite3(file, "SELECT count(*) FROM settings;"), "41\n");
    EXPECT_EQ(value("product.serial-number"), "'02:00:00:aa:bb:cc'\n");
    EXPECT_EQ(value("product.sw-version"), "'1.2.3'\n");
    EXPECT_TRUE(Contains(text, "[INFO] [configuration-db] Current database version is 0\n")) << text;
    // "from (none)" shows that the item held no value before init copied it in, so the text did
    // not come from the migrations.
    EXPECT_TRUE(Contains(
        text,
        "[INFO] [conf] product.serial-number configuration updated (from (none) to 02:00:00:aa:bb:cc)\n"))
        << text;
    EXPECT_TRUE(
        Contains(text, "[INFO] [conf] product.sw-version configuration updated (from (none) to 1.2.3)\n"))
        << text;
    EXPECT_TRUE(Contains(text, "[INFO] [conf] Product Serial Number: 02:00:00:aa:bb:cc\n")) << text;
    EXPECT_TRUE(Contains(text, "[INFO] [conf] Product Software Version: 1.2.3\n")) << text;
}

// The file holds the API token and the password hash.
TEST_F(Conf, DatabaseFileIsPrivateToItsOwner) {
    auto conf = started();
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(Conf, ExistingFileIsNarrowedToItsOwner) {
    // Creates the database and closes it again by destroying the manager, so that the next start
    // meets an existing file.
    started().reset();
    // Opened up to 0644 on purpose; the second start has to bring it back to 0600, not just set
    // the mode on creation.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    auto conf = started();
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(Conf, SecondStartMigratesNothingAndLogsNoProductUpdate) {
    started().reset();
    // The line expected below is a DEBUG one, so the level is lowered to let it through.
    loggers.setDefaultVerbosity(0);
    ConfManager conf(loggers);
    CapturedOutput out;
    ASSERT_TRUE(conf.init());
    const std::string text = out.allText();
    EXPECT_TRUE(Contains(text, "[DEBUG] [configuration-db] No migration found/required\n")) << text;
    // The stored texts already equal the files' contents, so refreshProductItem returns before it
    // writes or logs.
    EXPECT_FALSE(Contains(text, "configuration updated")) << text;
    EXPECT_EQ(Sqlite3(file, "SELECT count(*) FROM settings;"), "41\n");
}

TEST_F(Conf, DefaultsOfANewAppliance) {
    auto conf = started();
    struct Case {
        const char* key;
        std::string want;
    };
    // The wanted texts are in the form of quote(), so a port stored as text, '1883', would fail
    // against the number 1883.
    const Case kCases[] = {
        {"chirpstack.grpc.uri", "'localhost:8080'\n"},
        {"chirpstack.mqtt.port", "1883\n"},
        {"chirpstack.api.token", "''\n"},
        {"network.dhcp.enabled", "1\n"},
        {"modbus.tcp-ip.port", "502\n"},
        {"bacnet.object-mode", "1\n"},
        {"bacnet.device-mode", "0\n"},
        {"bacnet.ip.enabled", "1\n"},
        {"bacnet.mstp.enabled", "0\n"},
        {"bacnet.ip.port", "47808\n"},
        {"bacnet.mstp.max-master", "127\n"},
        {"rs485.parity", "'N'\n"},
        {"webui.password.change-required", "1\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(value(c.key), c.want);
    }
    CapturedOutput out;
    EXPECT_FALSE(conf->isBacnetDeviceMode());
    EXPECT_TRUE(conf->isBacnetIpEnabled());
    // Exactly one flag is on in each exclusive pair, so neither choice has anything to warn about.
    EXPECT_EQ(out.allText(), "");
}

// The factory password is an argon2id hash with the parameters of the password store; the operator
// must replace it at the first login.
TEST_F(Conf, FactoryPasswordHashVerifies) {
    auto conf = started();
    CapturedOutput out;
    const auto hash = conf->getOptionalValue(conf->webuiPasswordArgon2Encoded);
    ASSERT_TRUE(hash.has_value());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(hash->rfind("$argon2id$v=19$m=9216,t=4,p=1$", 0), 0u);
    const char* factoryPassword = "tavrin-admin";
    EXPECT_EQ(argon2id_verify(hash->c_str(), factoryPassword, std::strlen(factoryPassword)), ARGON2_OK);
    // The default passed is false, so true can only have come from the stored row.
    EXPECT_TRUE(conf->getValueOrDefault(conf->webuiPasswordChangeRequired, false));
    EXPECT_FALSE(Contains(out.allText(), *hash));
}

TEST_F(Conf, MissingRowGivesTheDefaultWithTwoLines) {
    auto conf = started();
    Sqlite3(file, "DELETE FROM settings WHERE key = 'chirpstack.mqtt.port';");
    CapturedOutput out;
    EXPECT_EQ(conf->getValueOrDefault(conf->chirpstackMqttPort, 1883), 1883);
    // The manager warns only after the database read has returned, yet WARN stands first here: the
    // captured text does not follow the order of the calls across these two levels.
    EXPECT_EQ(out.allText(),
              "[WARN] [conf] Configuration item missing:chirpstack.mqtt.port, using default value\n"
              "[ERROR] [configuration-db] Key 'chirpstack.mqtt.port' not found\n");
}

TEST_F(Conf, MissingRowOptionalIsEmpty) {
    auto conf = started();
    Sqlite3(file, "DELETE FROM settings WHERE key = 'product.variant';");
    CapturedOutput out;
    EXPECT_EQ(conf->getOptionalValue(conf->productVariant), std::nullopt);
    // The line end right after the key matters: it tells this message from the one of
    // getValueOrDefault, which goes on with "using default value".
    EXPECT_TRUE(Contains(out.allText(), "[WARN] [conf] Configuration item missing:product.variant\n"));
}

TEST_F(Conf, TypedItemsRoundTrip) {
    auto conf = started();
    struct Case {
        const char* name;
        std::string key;
        std::function<bool()> write;
        std::function<bool()> readsBack;
        std::string stored;
    };
    const ConfManager& c = *conf;
    // Each case writes one item, reads it back through the manager and names the form sqlite3
    // should show. The defaults given to getValueOrDefault differ from the written values, for
    // example 0 against 1502, so a read that fell back to its default cannot pass.
    const Case kCases[] = {
        {"text", "modbus.tcp-ip.host",
         [&] { return c.setItemValue(c.modbusTcpIpHost, std::string("10.0.0.7")); },
         [&] { return c.getOptionalValue(c.modbusTcpIpHost) == "10.0.0.7"; }, "'10.0.0.7'\n"},
        {"empty text", "network.static.gateway",
         [&] { return c.setItemValue(c.networkStaticGateway, std::string()); },
         [&] { return c.getValueOrDefault(c.networkStaticGateway, std::string("x")).empty(); }, "''\n"},
        {"int", "modbus.tcp-ip.port", [&] { return c.setItemValue(c.modbusTcpIpPort, 1502); },
         [&] { return c.getValueOrDefault(c.modbusTcpIpPort, 0) == 1502; }, "1502\n"},
        {"negative int", "bacnet.ip.mac", [&] { return c.setItemValue(c.bacnetIpMac, -5); },
         [&] { return c.getOptionalValue(c.bacnetIpMac) == -5; }, "-5\n"},
        {"bool false", "network.dhcp.enabled", [&] { return c.setItemValue(c.networkDhcpEnabled, false); },
         [&] { return c.getValueOrDefault(c.networkDhcpEnabled, true) == false; }, "0\n"},
        {"bool true", "modbus.rtu-rs485.enabled",
         [&] { return c.setItemValue(c.modbusRtuRs485Enabled, true); },
         [&] { return c.getOptionalValue(c.modbusRtuRs485Enabled) == true; }, "1\n"},
        {"unsigned int at its top", "bacnet.gateway.device-instance",
         [&] { return c.setItemValue(c.bacnetGatewayDeviceInstance, 4294967295u); },
         [&] { return c.getOptionalValue(c.bacnetGatewayDeviceInstance) == 4294967295u; }, "4294967295\n"},
        {"unsigned short at its top", "bacnet.ip.port",
         [&] { return c.setItemValue(c.bacnetIpPort, static_cast<unsigned short>(65535)); },
         [&] { return c.getValueOrDefault(c.bacnetIpPort, static_cast<unsigned short>(0)) == 65535; },
         "65535\n"},
        {"MS/TP station number beyond a station's range", "bacnet.mstp.max-master",
         [&] { return c.setItemValue(c.bacnetMstpMaxMaster, 255); },
         [&] { return c.getOptionalValue(c.bacnetMstpMaxMaster) == 255; }, "255\n"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        CapturedOutput out;
        EXPECT_TRUE(k.write());
        EXPECT_TRUE(k.readsBack());
        EXPECT_EQ(value(k.key), k.stored);
        // A successful write and read leave no line at all, not even from the database layer.
        EXPECT_EQ(out.allText(), "");
    }
}

TEST_F(Conf, StoredNumbersKeepOnlyTheirLowBits) {
    auto conf = started();
    // 65537 is 65536 + 1, so an unsigned short keeps 1; in the next statement 4294967297 is 2^32 +
    // 1 and leaves 1 in an unsigned int.
    Sqlite3(file, "UPDATE settings SET value = 65537 WHERE key = 'bacnet.vnet.network';");
    Sqlite3(file, "UPDATE settings SET value = 4294967297 WHERE key = 'bacnet.mstp.max-tx-per-token';");
    EXPECT_EQ(conf->getOptionalValue(conf->bacnetVnetNetwork), static_cast<unsigned short>(1));
    EXPECT_EQ(conf->getOptionalValue(conf->bacnetMstpMaxTxPerToken), 1u);
}

// A signed item is never cut to its low bits: the MS/TP station numbers read as stored, and one beyond
// int as its nearest limit, never as a valid station.
TEST_F(Conf, StoredSignedNumbersAreNeverWrapped) {
    auto conf = started();
    struct Case {
        const char* stored;
        int read;
    };
    // Cut to their low 32 bits, both 4294967297 and -4294967295 would read as 1, a valid station;
    // they must give the limits of int instead. The lowest int is spelled as a subtraction because
    // 2147483648 alone does not fit an int.
    for (const Case& c : {Case{"-1", -1}, Case{"256", 256}, Case{"300", 300}, Case{"4294967297", 2147483647},
                          Case{"-4294967295", -2147483647 - 1}}) {
        SCOPED_TRACE(c.stored);
        Sqlite3(file, std::string("UPDATE settings SET value = ") + c.stored +
                          " WHERE key IN ('bacnet.mstp.address', 'bacnet.mstp.max-master');");
        EXPECT_EQ(conf->getOptionalValue(conf->bacnetMstpAddress), c.read);
        EXPECT_EQ(conf->getOptionalValue(conf->bacnetMstpMaxMaster), c.read);
    }
}

TEST_F(Conf, BoolRowHoldingAnotherNumberCountsAsMissing) {
    auto conf = started();
    Sqlite3(file, "UPDATE settings SET value = 2 WHERE key = 'network.dhcp.enabled';");
    {
        // The inner block ends this capture before the repaired row is read under a new one.
        CapturedOutput out;
        // Treating any number but 0 as true would return true here, so the default false proves
        // that 2 was rejected.
        EXPECT_FALSE(conf->getValueOrDefault(conf->networkDhcpEnabled, false));
        // Only the manager complains: for the database layer, 2 is a proper whole number.
        EXPECT_EQ(out.allText(),
                  "[WARN] [conf] Configuration item missing:network.dhcp.enabled, using default value\n");
    }
    Sqlite3(file, "UPDATE settings SET value = 1 WHERE key = 'network.dhcp.enabled';");
    CapturedOutput out;
    // Same call and same default as before; only the row differs, so true comes from the stored 1.
    EXPECT_TRUE(conf->getValueOrDefault(conf->networkDhcpEnabled, false));
    EXPECT_EQ(out.allText(), "");
}

// A number is read only from a row that spells one: SQLite alone would read any text as 0, so a damaged
// "change-required" flag would open the interface and a damaged port would read as port 0.
TEST_F(Conf, NumbersAreReadOnlyFromRowsThatSpellOne) {
    auto conf = started();
    struct Case {
        const char* stored;
        std::optional<bool> flag;
        std::optional<int> port;
    };
    // A text spelling a whole number counts, and so does 1.0; a leading space, trailing letters, a
    // fraction or a blob does not. The row '-7' parts the two items: it is a valid int but no
    // bool.
    const Case kCases[] = {
        {"1", true, 1},
        {"'0'", false, 0},
        {"'1'", true, 1},
        {"1.0", true, 1},
        {"'-7'", std::nullopt, -7},
        {"'x'", std::nullopt, std::nullopt},
        {"''", std::nullopt, std::nullopt},
        {"'1883x'", std::nullopt, std::nullopt},
        {"' 1'", std::nullopt, std::nullopt},
        {"0.5", std::nullopt, std::nullopt},
        {"x'01'", std::nullopt, std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.stored);
        // One statement damages a bool row and an int row alike, so both readers face the same
        // stored value.
        Sqlite3(file, std::string("UPDATE settings SET value = ") + c.stored +
                          " WHERE key IN ('webui.password.change-required', 'chirpstack.mqtt.port');");
        CapturedOutput out;
        EXPECT_EQ(conf->getOptionalValue(conf->webuiPasswordChangeRequired), c.flag);
        EXPECT_EQ(conf->getOptionalValue(conf->chirpstackMqttPort), c.port);
        // Checked only where the port is empty: for '-7' the flag is empty as well, but the
        // database did find a number and has nothing to report.
        if (!c.port) {
            EXPECT_NE(out.allText().find(
                          "[WARN] [configuration-db] Key 'chirpstack.mqtt.port' holds no whole number"),
                      std::string::npos)
                << out.allText();
        }
    }
}

TEST_F(Conf, NullValueIsMissing) {
    auto conf = started();
    // The row stays but holds NULL. The read is empty as for a deleted row, while the database
    // reports it as a warning and not as an error.
    Sqlite3(file, "UPDATE settings SET value = NULL WHERE key = 'rs485.parity';");
    CapturedOutput out;
    EXPECT_EQ(conf->getValueOrDefault(conf->rs485Parity, std::string("N")), "N");
    EXPECT_EQ(out.allText(),
              "[WARN] [configuration-db] Key 'rs485.parity' is NULL\n"
              "[WARN] [conf] Configuration item missing:rs485.parity, using default value\n");
}

// A write that changes no row did not store the value.
TEST_F(Conf, WriteToAKeyWithoutRowFails) {
    auto conf = started();
    Sqlite3(file, "DELETE FROM settings WHERE key = 'modbus.tcp-ip.host';");
    CapturedOutput out;
    // setItemValue only changes existing rows; putItemValue is the call that creates a missing
    // one.
    EXPECT_FALSE(conf->setItemValue(conf->modbusTcpIpHost, std::string("1.2.3.4")));
    EXPECT_EQ(out.allText(),
              "[ERROR] [configuration-db] Key 'modbus.tcp-ip.host' not found\n"
              "[ERROR] [conf] Failed to set configuration item:modbus.tcp-ip.host\n");
    // One row fewer than the 41 of a new database: the failed write did not put the deleted key
    // back.
    EXPECT_EQ(Sqlite3(file, "SELECT count(*) FROM settings;"), "40\n");
}

// A key a program keeps for itself (no row of a new appliance): missing, it reads as nothing without a
// line; written, its row is made, then changed.
TEST_F(Conf, KeptTextsAreReadWithoutALineUntilWrittenAndThenRoundTrip) {
    auto conf = started();
    CapturedOutput out;
    // Goes straight to the database layer, as ConfManager has no item for this key.
    // getOptionalValue would have logged the absence; findText must not.
    EXPECT_EQ(conf->db().findText("kept.text"), std::nullopt);
    EXPECT_TRUE(conf->db().putValue("kept.text", std::string("first")));
    EXPECT_EQ(conf->db().findText("kept.text"), "first");
    // The same call now meets an existing row and has to replace its value instead of adding a
    // second row.
    EXPECT_TRUE(conf->db().putValue("kept.text", std::string("second")));
    EXPECT_EQ(conf->db().findText("kept.text"), "second");
    EXPECT_EQ(Sqlite3(file, "SELECT value FROM settings WHERE key = 'kept.text';"), "second\n");
    // A number is no text.
    EXPECT_EQ(conf->db().findText("modbus.id"), std::nullopt);
    EXPECT_EQ(out.allText(), "");
}

TEST_F(Conf, WriteOfTheSameValueSucceeds) {
    auto conf = started();
    // The row starts at 1, so even the first write changes nothing. SQLite still counts a matched
    // row as changed by an UPDATE, which keeps this apart from a key without a row.
    EXPECT_TRUE(conf->setItemValue(conf->modbusId, 1));
    EXPECT_TRUE(conf->setItemValue(conf->modbusId, 1));
}

TEST_F(Conf, TransactionKeepsAllOrNothing) {
    auto conf = started();
    // Both writes succeed inside the transaction, and only the final false makes it fail. The
    // checks below then find the old 1 and 502, so the rollback undid writes that had already been
    // made.
    EXPECT_FALSE(conf->runInTransaction("modbusForm", [&] {
        return conf->setItemValue(conf->modbusId, 7) && conf->setItemValue(conf->modbusTcpIpPort, 1502) &&
               false;
    }));
    EXPECT_EQ(value("modbus.id"), "1\n");
    EXPECT_EQ(value("modbus.tcp-ip.port"), "502\n");
    // The same two writes, now ending in true, must both stay.
    EXPECT_TRUE(conf->runInTransaction("modbusForm", [&] {
        return conf->setItemValue(conf->modbusId, 7) && conf->setItemValue(conf->modbusTcpIpPort, 1502);
    }));
    EXPECT_EQ(value("modbus.id"), "7\n");
    EXPECT_EQ(value("modbus.tcp-ip.port"), "1502\n");
}

TEST_F(Conf, ClosedFileGivesTheDefault) {
    ConfManager conf(loggers);
    CapturedOutput out;
    // init has not been called, so the database is closed; the getter must still give a usable
    // answer.
    EXPECT_EQ(conf.getValueOrDefault(conf.modbusTcpIpHost, std::string("0.0.0.0")), "0.0.0.0");
    EXPECT_EQ(out.allText(),
              "[WARN] [conf] Configuration item missing:modbus.tcp-ip.host, using default value\n"
              "[ERROR] [configuration-db] Database is not opened, cannot perform operation: getValue\n");
}

TEST_F(Conf, ConsoleVerbosityFromTheStore) {
    auto conf = started();
    struct Case {
        const char* stored;
        bool traceShown;
        bool infoShown;
    };
    // 9 and -1 lie outside 0..6 and fall back to level 2, which shows INFO but hides TRACE. Level
    // 0 shows both and level 4 hides both, so the four rows tell a fallback from a level that was
    // taken over.
    const Case kCases[] = {{"9", false, true}, {"-1", false, true}, {"0", true, true}, {"4", false, false}};
    // Created once, before the loop: a new default level has to reach loggers that already exist.
    auto probe = loggers.createSubLogger("probe", 0);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.stored);
        Sqlite3(file, std::string("UPDATE settings SET value = ") + c.stored +
                          " WHERE key = 'logs.console.verbosity';");
        conf->applyLogVerbosity(loggers);
        // Started after applyLogVerbosity, so that only the two probe lines can be captured.
        CapturedOutput out;
        probe->trace("t");
        probe->info("i");
        EXPECT_EQ(Contains(out.allText(), "[TRACE] [probe] t\n"), c.traceShown);
        EXPECT_EQ(Contains(out.allText(), "[INFO] [probe] i\n"), c.infoShown);
    }
}

TEST_F(Conf, SecretsNeverReachTheLog) {
    auto conf = started();
    const std::string token = "tok-0123456789abcdef";
    // The token's item is read-only and setItemValue would not accept it, so the write goes
    // through the database layer.
    ASSERT_TRUE(conf->db().setValue<std::string>("chirpstack.api.token", token));
    // With level 0 even TRACE lines appear, which gives a leak the most chances to show.
    loggers.setDefaultVerbosity(0);
    CapturedOutput out;
    // A second manager on the same file repeats the whole start-up, this time with its output
    // captured.
    ConfManager again(loggers);
    ASSERT_TRUE(again.init());
    // Proves that the token was stored and read during the capture; otherwise its absence from the
    // log would mean nothing.
    EXPECT_EQ(again.getOptionalValue(again.chirpstackApiToken), token);
    const auto hash = again.getOptionalValue(again.webuiPasswordArgon2Encoded);
    ASSERT_TRUE(hash.has_value());
    const std::string text = out.allText();
    EXPECT_FALSE(Contains(text, token));
    // The first 30 characters are the algorithm and its parameters, the prefix checked in
    // FactoryPasswordHashVerifies. What follows, the salt and the hash, is the part searched for.
    EXPECT_FALSE(Contains(text, hash->substr(30)));
}

// Two threads of panel-server: one applies a settings form that fails and is rolled back, the other
// writes a setting meanwhile. The second thread's writes must not be rolled back with the form.
TEST_F(Conf, ThreadsWritingThroughOneStoreKeepTheirWrites) {
    auto conf = started();
    constexpr int kWrites = 200;
    std::atomic<int> failures{0};
    // Held by pointer so that the capture can end after the joins and before the expectations.
    auto quiet = std::make_unique<CapturedOutput>();
    std::thread forms([&] {
        for (int i = 0; i < 100; ++i) {
            // Each form writes a port and then fails, so none of the 100 values from 2000 to 2099
            // may remain.
            conf->runInTransaction("form", [&] {
                conf->setItemValue(conf->modbusTcpIpPort, 2000 + i);
                // Offers the other thread a turn between the form's write and its rollback, the
                // moment at which a foreign write could get caught in the transaction.
                std::this_thread::yield();
                return false;
            });
        }
    });
    std::thread writes([&] {
        for (int i = 1; i <= kWrites; ++i) {
            // Counts a refused write and, on the next line, a value that does not read back. No
            // other thread writes this key, so a differing value means that the write was undone.
            failures += conf->setItemValue(conf->rs485Baudrate, i) ? 0 : 1;
            failures += conf->getValueOrDefault(conf->rs485Baudrate, 0) == i ? 0 : 1;
        }
    });
    // Both threads must be done before the counter and the rows are examined.
    forms.join();
    writes.join();
    quiet.reset();
    EXPECT_EQ(failures.load(), 0);
    // The last value written is 200, and it has to be in the file, not just visible to the
    // manager.
    EXPECT_EQ(value("rs485.baudrate"), std::to_string(kWrites) + "\n");
    // All forms were rolled back, so the port is still that of a new appliance.
    EXPECT_EQ(value("modbus.tcp-ip.port"), "502\n");
}

TEST_F(Conf, TwoProgramsStartingTogetherMigrateOnce) {
    const auto go = root / "/go";
    ChildProcess a({CONF_TEST_HELPER, "init", go.string()}, root / "/a.log");
    ChildProcess b({CONF_TEST_HELPER, "init", go.string()}, root / "/b.log");
    ASSERT_TRUE(a.started() && b.started());
    // The path was handed to both children, but the file appears only once both have started, to
    // bring their start-ups close together.
    std::ofstream(go.string()) << "";
    EXPECT_EQ(a.exitCode(), 0) << a.output();
    EXPECT_EQ(b.exitCode(), 0) << b.output();
    const std::string both = a.output() + b.output();
    // Counted over both logs: one process applies the two scripts and the other finds nothing left
    // to do. Two matches would mean that both had migrated the same file.
    EXPECT_EQ(Occurrences(both, "Successfully applied 2 migration scripts"), 1) << both;
    EXPECT_EQ(Occurrences(both, "No migration found/required"), 1) << both;
    // Version 2 agrees with the two scripts applied, and the 41 rows below show that none was
    // inserted twice.
    EXPECT_EQ(Sqlite3(file, "PRAGMA user_version;"), "2\n");
    EXPECT_EQ(Sqlite3(file, "SELECT count(*) FROM settings;"), "41\n");
    EXPECT_EQ(value("product.sw-version"), "'1.2.3'\n");
}

}  // namespace
