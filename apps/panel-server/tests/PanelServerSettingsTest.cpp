// The settings and administration routes of the real panel-server on a fresh root, driven with curl;
// every system command it runs is a stub in the root's program folder.
#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "apps/panel-server/tests/PanelServerFixture.h"
#include "apps/panel-server/tests/WsClient.h"
#include "foundation/base/Constants.h"
#include "testing/CommandStub.h"
#include "testing/WaitFor.h"

namespace qim::panel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qim::testing::CommandStub;
using qim::testing::waitFor;
using Calls = std::vector<std::vector<std::string>>;

// The directory check comes first because `fs::is_empty` throws on a path that does not exist. A
// missing folder or a plain file at the path therefore gives false, so a folder that was deleted
// does not pass as an empty one.
bool IsEmptyFolder(const std::string& path) { return fs::is_directory(path) && fs::is_empty(path); }
std::string FwFolder() { return foundation::constants::DataDirectory() + "/fw_upload"; }
std::string LogsFolder() { return foundation::constants::DataDirectory() + "/sys_logs_export"; }

// Device EUIs of 16 hex digits in lower case, the form the server answers in. `seedSensors`
// inserts the first three; `kUnknown` is left out on purpose, for the requests about a device that
// is not in the database.
const char* const kOwn = "70b3d57ed0000a01";
const char* const kOwnThird = "70b3d57ed0000a03";
const char* const kThirdParty = "a81758fffe000001";
const char* const kUnknown = "0011223344556677";

// Base of the fixtures below: each test begins with a running server and a login token. The tests
// change state through HTTP requests or straight in the SQLite databases, then compare HTTP
// answers, stored settings, pushed websocket events and the calls that the command stubs recorded.
class SettingsTest : public PanelServerTest {
protected:
    // The order matters: the login is a request to the running server, and every helper below that
    // talks to the server needs the token. `LogsTest` replaces this method because it has to store
    // a setting before the start.
    void SetUp() override {
        PanelServerTest::SetUp();
        startServer();
        token = login();
    }
    // The status is not checked here, so a test can look at refusals and failures in the same way
    // as at successes.
    HttpReply get(const std::string& path) const { return http("GET", path, {Bearer(token)}); }
    HttpReply send(const std::string& method, const std::string& path, const std::string& body) const {
        return http(method, path, {Bearer(token)}, body);
    }
    // A websocket client (Debian's websocket-client module) connected with the token.
    std::unique_ptr<WsClient> connect() const {
        // The token travels as a header of the upgrade request, in the same form as for the HTTP
        // requests.
        auto client = std::make_unique<WsClient>("ws://127.0.0.1:" + std::to_string(port) + "/ws/v1",
                                                 std::vector<std::string>{Bearer(token)});
        // `ASSERT_TRUE` cannot be used in a function that returns a value. A failed upgrade is
        // therefore reported with the server's answer, the test goes on, and the caller still gets
        // a client.
        EXPECT_TRUE(client->open()) << client->upgrade();
        return client;
    }
    using EventList = std::vector<std::pair<std::string, json>>;
    // A frame as (name, data).
    static std::pair<std::string, json> Event(const json& frame) {
        // A frame that is not an object becomes its own text as the name, with null data. It then
        // matches no expected event name, and the failure message shows what was received.
        return {frame.is_object() ? frame.value("event", "") : frame.dump(),
                frame.is_object() ? frame.value("data", json()) : json()};
    }
    // The events the client got so far.
    static EventList Events(WsClient& client, const std::string& marker) {
        // Enough for events that are pushed before the answer to the request that caused them. For
        // events pushed later by a server thread use `EventsThrough`, or they may be missed. Each
        // call should have a marker of its own, so that its pong is not confused with an earlier
        // one.
        EventList events;
        for (const auto& frame : client.eventsBeforePong(marker)) {
            events.push_back(Event(frame));
        }
        return events;
    }
    // The events the client got until the last of those awaited came (an event named `name` whose
    // `member` is `last`), and any more before a ping's pong: the server pushes some of them from threads
    // of its own, after the answer that caused them.
    static EventList EventsThrough(WsClient& client, const std::string& name, const std::string& member,
                                   const std::string& last, const std::string& marker) {
        EventList events;
        // Only the newest frame is compared, so waiting stops at the first event that matches.
        // `last` should be a value that does not occur earlier in the expected sequence. The empty
        // check is needed because `back()` on an empty vector is undefined.
        const auto came = [&](const std::vector<json>& frames) {
            if (frames.empty()) {
                return false;
            }
            const auto [event, data] = Event(frames.back());
            // `value()` throws on JSON that is not an object, hence the type check before it. The
            // awaited member has to be text, since a number there would throw on conversion to a
            // string.
            return event == name && data.is_object() && data.value(member, "") == last;
        };
        for (const auto& frame : client.eventsUntil(came, marker)) {
            events.push_back(Event(frame));
        }
        return events;
    }
    // The "fwUpdateStatus" statuses among them, and the reboot statuses of the "globalInfo" ones.
    static std::vector<std::string> Of(const std::vector<std::pair<std::string, json>>& events,
                                       const std::string& name, const std::string& member) {
        // Order and repeats are kept, so comparing the result with a list also proves how many
        // events came. An event of that name without the member adds an empty string instead of
        // vanishing, which makes such a comparison fail.
        std::vector<std::string> values;
        for (const auto& [event, data] : events) {
            if (event == name) {
                values.push_back(data.value(member, ""));
            }
        }
        return values;
    }
    // Asks the running server, not the database, so it shows the state the server holds at this
    // moment. An answer without the member gives an empty string.
    std::string rebootStatus() const { return Body(get("/api/v1/global-info")).value("rebootStatus", ""); }
    // Opened for reading and writing but without the create flag: a missing database file makes
    // the constructor throw, instead of leaving a new empty database that the server never reads.
    void bridgeSql(const std::string& sql) const {
        SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db",
                            SQLite::OPEN_READWRITE);
        // The server runs and may hold a lock on the same file. SQLite then retries for up to 10
        // seconds instead of failing at once with a busy error.
        db.setBusyTimeout(10000);
        db.exec(sql);
    }
    // For changes that `setConf` does not make, such as removing a key altogether. The rules on
    // the missing file and the lock are those of `bridgeSql`.
    void confSql(const std::string& sql) const {
        SQLite::Database db(foundation::constants::ConfDbFolder() + "/configuration.db",
                            SQLite::OPEN_READWRITE);
        db.setBusyTimeout(10000);
        db.exec(sql);
    }
    // Own-brand sensors at indexes 0 and 2, a third-party one at 0; three BACnet objects and two Modbus
    // registers for the first.
    void seedSensors() const {
        // Register ids 1 to 3 tie the tables together. Id 3 has a BACnet row but no Modbus row,
        // which is why the tests expect three BACnet values and two Modbus values for the same
        // sensor. The last two inserts name no columns, so they must be changed along with the
        // number or order of the table's columns.
        bridgeSql(
            std::string("INSERT INTO devices (dev_eui, is_tavrin, dev_idx_in_brand) VALUES ('") + kOwn +
            "', 1, 0), ('" + kOwnThird + "', 1, 2), ('" + kThirdParty +
            "', 0, 0);"
            "INSERT INTO regs (id, dev_eui, codec_key, is_metadata, is_config, value_type, value, name) "
            "VALUES (1, '" +
            kOwn + "', 'temperature', 0, 0, 1, 21.5, 'Temperature'), (2, '" + kOwn +
            "', 'humidity', 0, 0, 1, 40, 'Humidity'), (3, '" + kOwn +
            "', 'co2', 0, 0, 1, 600, 'CO2');"
            "INSERT INTO bacnet_regs VALUES (1, 0, 0, 0, NULL), (2, 0, 1, 1, NULL), (3, 0, 2, 2, NULL);"
            "INSERT INTO modbus_regs VALUES (1, 100, 10.0, 1, 0), (2, 101, 1.0, 1, 0);");
    }

    std::string token;
};

// ---- BACnet ----

TEST_F(SettingsTest, BacnetSettingsInEachModeAndDatalink) {
    struct Case {
        const char* name;
        int deviceMode;
        int ip;
        json want;
    };
    // The whole JSON objects are compared, so each case also proves which members are absent:
    // object mode has no instance bases and no virtual network, IP has no baud rate, and MS/TP has
    // no UDP port. The numbers are the stored defaults of a fresh root.
    const Case kCases[] = {
        {"object over IP",
         0,
         1,
         {{"mode", "objectMode"},
          {"protocol", "bacnetIp"},
          {"gatewayInstance", 10000},
          {"bacnetNetwork", 1},
          {"udpPort", 47808},
          {"macAddress", 0}}},
        {"object over MS/TP",
         0,
         0,
         {{"mode", "objectMode"},
          {"protocol", "bacnetMstp"},
          {"gatewayInstance", 10000},
          {"bacnetNetwork", 1},
          {"baudRate", 19200},
          {"mstpMacAddress", 1}}},
        {"device over IP",
         1,
         1,
         {{"mode", "deviceMode"},
          {"protocol", "bacnetIp"},
          {"gatewayInstance", 10000},
          {"bacnetNetwork", 1},
          {"tavrinTxInstanceBase", 10001},
          {"thirdPartyTxInstanceBase", 20001},
          {"virtualBacnetNetwork", 2},
          {"udpPort", 47808},
          {"macAddress", 0}}},
        {"device over MS/TP",
         1,
         0,
         {{"mode", "deviceMode"},
          {"protocol", "bacnetMstp"},
          {"gatewayInstance", 10000},
          {"bacnetNetwork", 1},
          {"tavrinTxInstanceBase", 10001},
          {"thirdPartyTxInstanceBase", 20001},
          {"virtualBacnetNetwork", 2},
          {"baudRate", 19200},
          {"mstpMacAddress", 1}}},
    };
    // The server is not restarted between cases, so the settings changed here must be read from
    // the database again for each request.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Mode and datalink are each stored as two opposite flags. `1 - x` sets the second from
        // the first, so exactly one flag of each pair is 1.
        setConf("bacnet.device-mode", c.deviceMode);
        setConf("bacnet.object-mode", 1 - c.deviceMode);
        setConf("bacnet.ip.enabled", c.ip);
        setConf("bacnet.mstp.enabled", 1 - c.ip);
        const HttpReply reply = get("/api/v1/bacnet/settings");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(Body(reply), c.want);
    }
    // The loop ended with device mode over MS/TP, whose answer has no `macAddress`. The missing IP
    // key still makes the whole request fail: all these settings are read, not just those of the
    // selected datalink.
    confSql("DELETE FROM settings WHERE key = 'bacnet.ip.mac'");
    const HttpReply missing = get("/api/v1/bacnet/settings");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(Body(missing), json::parse(R"({"code":500,"message":"Failed to get BACnet settings"})"));
}

TEST_F(SettingsTest, BacnetSettingsRefusedThenStored) {
    // Text that cannot be parsed is reported with source "json", whereas a bad value in a
    // well-formed body, as in the next request, is reported with the name of its member.
    const HttpReply notJson = send("PUT", "/api/v1/bacnet/settings", "{mode: x");
    EXPECT_EQ(notJson.status, 400);
    EXPECT_EQ(Body(notJson)["code"], 8);
    EXPECT_EQ(Body(notJson)["source"], "json");
    // Only the port is out of range here; the other members would be accepted. This lets the
    // checks below show that a refused request stores nothing.
    const HttpReply badPort = send(
        "PUT", "/api/v1/bacnet/settings",
        R"({"mode":"objectMode","protocol":"bacnetIp","gatewayInstance":10,"bacnetNetwork":3,"udpPort":47824,"macAddress":1})");
    EXPECT_EQ(badPort.status, 400);
    EXPECT_EQ(Body(badPort)["code"], 4);
    EXPECT_EQ(Body(badPort)["source"], "udpPort");
    // The gateway instance is still 10000 and not the 10 of the body, although that member was
    // valid: a request is stored as a whole or not at all, and a refused one asks for no reboot.
    EXPECT_EQ(storedConf("bacnet.gateway.device-instance"), "10000");
    EXPECT_EQ(storedConf("bacnet.ip.port"), "47808");
    EXPECT_EQ(rebootStatus(), "notNeeded");

    // Every number differs from its default and from the others, so a member that was stored under
    // the wrong key, or not stored, would show up below.
    const json body = json::parse(
        R"({"mode":"deviceMode","protocol":"bacnetMstp","gatewayInstance":1234,"bacnetNetwork":5,
            "tavrinTxInstanceBase":40001,"thirdPartyTxInstanceBase":50001,"virtualBacnetNetwork":6,
            "baudRate":38400,"mstpMacAddress":9})");
    const HttpReply stored = send("PUT", "/api/v1/bacnet/settings", body.dump());
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(Body(stored), body);
    // One "mode" and one "protocol" each become two flags in the store. The baud rate goes under
    // an `rs485` key and not a `bacnet` one, because it belongs to the serial line.
    const std::pair<const char*, const char*> kStored[] = {
        {"bacnet.device-mode", "1"},
        {"bacnet.object-mode", "0"},
        {"bacnet.mstp.enabled", "1"},
        {"bacnet.ip.enabled", "0"},
        {"bacnet.gateway.device-instance", "1234"},
        {"bacnet.gateway.network", "5"},
        {"bacnet.vnet.device-instance.tavrin-base", "40001"},
        {"bacnet.vnet.device-instance.third-party-base", "50001"},
        {"bacnet.vnet.network", "6"},
        {"rs485.baudrate", "38400"},
        {"bacnet.mstp.address", "9"},
    };
    for (const auto& [key, want] : kStored) {
        EXPECT_EQ(storedConf(key), want) << key;
    }
    // A second read proves that the values come back from the store, not just that the request was
    // echoed.
    EXPECT_EQ(Body(get("/api/v1/bacnet/settings")), body);
    EXPECT_EQ(rebootStatus(), "needed");

    // The line is shared with Modbus RTU.
    setConf("modbus.rtu-rs485.enabled", 1);
    // The baud rate is part of the Modbus answer only when RTU is enabled, which is why the flag
    // is set first. The value 38400 was stored through the BACnet request above.
    const json modbus = Body(get("/api/v1/modbus/settings"));
    EXPECT_EQ(modbus["baudRate"], 38400);
    EXPECT_EQ(modbus["protocol"], "TCP/IP+RTU_RS485");
}

// The RS-485 line's rate is BACnet's too while MS/TP is the selected datalink: neither settings page
// stores a rate that MS/TP cannot run then, and bacnet-gate never meets one from them.
TEST_F(SettingsTest, RatesThatMstpCannotRunAreRefusedWhileItIsSelected) {
    // The body is left open after `"baudRate":` so that each request can append its rate and the
    // closing brace.
    const std::string mstp =
        R"({"mode":"objectMode","protocol":"bacnetMstp","gatewayInstance":10,"bacnetNetwork":3,"mstpMacAddress":4,"baudRate":)";
    // The complete answer is compared, message included, so a change to the wording or to the list
    // of rates in the server has to be repeated here.
    const auto refusal = [](int rate) {
        return json{
            {"code", 3},
            {"source", "baudRate"},
            {"message", "baudRate " + std::to_string(rate) +
                            " is not a rate BACnet MS/TP can run: 9600, 19200, 38400, 57600, 76800 or "
                            "115200."}};
    };
    // The body would also switch the datalink to MS/TP. That `bacnet.mstp.enabled` stays 0 shows
    // that the rate is checked before any member is stored, and that it is checked against the
    // datalink being requested, not the one selected now.
    for (const int rate : {1200, 2400, 4800}) {
        SCOPED_TRACE(rate);
        const HttpReply reply = send("PUT", "/api/v1/bacnet/settings", mstp + std::to_string(rate) + "}");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(Body(reply), refusal(rate));
        EXPECT_EQ(storedConf("rs485.baudrate"), "19200");
        EXPECT_EQ(storedConf("bacnet.mstp.enabled"), "0");
    }
    EXPECT_EQ(rebootStatus(), "notNeeded");
    // Each accepted request leaves MS/TP selected. The last rate, 115200, is the stored value that
    // the refused Modbus request further down must leave alone, so the order of this list matters.
    for (const int rate : {9600, 19200, 38400, 57600, 76800, 115200}) {
        SCOPED_TRACE(rate);
        const HttpReply reply = send("PUT", "/api/v1/bacnet/settings", mstp + std::to_string(rate) + "}");
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(storedConf("rs485.baudrate"), std::to_string(rate));
    }
    EXPECT_EQ(storedConf("bacnet.mstp.enabled"), "1");

    // MS/TP selected: the Modbus page may not take the line below 9600, nor change anything else with it.
    const std::string modbus =
        R"({"id":3,"protocol":"RTU_RS485","dataBits":8,"parity":"none","stopBits":1,"baudRate":)";
    // This body carries no BACnet member at all; the refusal comes from the stored datalink. The
    // same 1200 is accepted further down, once MS/TP is no longer selected.
    const HttpReply slow = send("PUT", "/api/v1/modbus/settings", modbus + "1200}");
    EXPECT_EQ(slow.status, 400);
    EXPECT_EQ(Body(slow), refusal(1200));
    EXPECT_EQ(storedConf("rs485.baudrate"), "115200");
    // The id in the refused body was valid, yet it must not be stored without the rate.
    EXPECT_NE(storedConf("modbus.id"), "3");
    // 9600 is the lowest rate in the refusal's list, so it is the limit that must still pass.
    const HttpReply fast = send("PUT", "/api/v1/modbus/settings", modbus + "9600}");
    EXPECT_EQ(fast.status, 200) << fast.body;
    EXPECT_EQ(storedConf("rs485.baudrate"), "9600");

    // BACnet/IP selected: the line is Modbus RTU's alone and takes every RS-485 rate.
    setConf("bacnet.mstp.enabled", 0);
    setConf("bacnet.ip.enabled", 1);
    // The same request that was refused with 400 above now succeeds. Only the two stored flags
    // changed in between, so the rule is applied to the state at the time of each request.
    const HttpReply rtuOnly = send("PUT", "/api/v1/modbus/settings", modbus + "1200}");
    EXPECT_EQ(rtuOnly.status, 200) << rtuOnly.body;
    EXPECT_EQ(storedConf("rs485.baudrate"), "1200");
}

TEST_F(SettingsTest, BacnetDevicePropertiesAndRegisterValues) {
    seedSensors();
    setConf("bacnet.device-mode", 1);
    setConf("bacnet.object-mode", 0);
    // With the own-brand base removed, the answer must come from a default, unlike the settings
    // page, which answers 500 for a missing `bacnet.ip.mac`. The third-party base is set to a
    // value that no default would give.
    confSql("DELETE FROM settings WHERE key = 'bacnet.vnet.device-instance.tavrin-base'");
    setConf("bacnet.vnet.device-instance.third-party-base", 30000);
    const auto properties = [&](const std::string& eui) {
        return get("/api/v1/sensors/" + eui + "/bacnet/device-properties");
    };
    // In device mode a sensor's instance is the base of its brand plus its index in that brand.
    // The own sensor at index 2 gets 10001 + 2 = 10003, and the third-party one at index 0 gets
    // 30000 + 0 = 30000.
    EXPECT_EQ(Body(properties(kOwnThird)), json({{"deveui", kOwnThird}, {"devObjInstance", 10003}}));
    EXPECT_EQ(Body(properties(kThirdParty)), json({{"deveui", kThirdParty}, {"devObjInstance", 30000}}));
    // An EUI in capitals is accepted and answered in lower case, so it finds the row that was
    // inserted in lower case.
    EXPECT_EQ(Body(properties("70B3D57ED0000A03"))["deveui"], kOwnThird);
    setConf("bacnet.device-mode", 0);
    setConf("bacnet.object-mode", 1);
    // In object mode the sensors have no device of their own on the BACnet network, so the
    // instance is the gateway's, 10000, whatever the base and index are.
    EXPECT_EQ(Body(properties(kThirdParty)), json({{"deveui", kThirdParty}, {"devObjInstance", 10000}}));

    // Fifteen digits, one too few. The request after it has the right length but ends in "g",
    // which is not a hex digit. Both are refused as malformed, before the question whether the
    // device exists.
    const HttpReply shortEui = properties("70b3d57ed0000a0");
    EXPECT_EQ(shortEui.status, 400);
    EXPECT_EQ(shortEui.body, R"({"code":400,"message":"Invalid device EUI"})");
    EXPECT_EQ(properties("70b3d57ed0000a0g").status, 400);
    const HttpReply unknown = properties(kUnknown);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"code":404,"message":"Unknown device EUI"})");
    EXPECT_EQ(get(std::string("/api/v1/sensors/") + "70b3d57ed0000a0" + "/bacnet/register-values").body,
              R"({"code":400,"message":"Invalid device EUI"})");

    const std::string values = std::string("/api/v1/sensors/") + kOwn + "/bacnet/register-values";
    struct Page {
        const char* query;
        std::size_t count;
    };
    // The sensor has three registers. An offset past the end and a limit of 0 both give an empty
    // array and not an error, and a limit above the count gives what there is.
    const Page kPages[] = {{"", 3},          {"?limit=2", 2}, {"?offset=1&limit=1", 1},
                           {"?offset=5", 0}, {"?limit=0", 0}, {"?limit=500", 3}};
    for (const auto& page : kPages) {
        SCOPED_TRACE(page.query);
        const HttpReply reply = get(values + page.query);
        // An assertion and not an expectation, because the body of a failed request may not be an
        // array and the checks after it would only add noise.
        ASSERT_EQ(reply.status, 200) << reply.body;
        ASSERT_TRUE(Body(reply).is_array()) << reply.body;
        EXPECT_EQ(Body(reply).size(), page.count);
    }
    // The page must be a slice of the full list in the same order: skipping one row gives the row
    // at index 1 of the unpaged answer.
    EXPECT_EQ(Body(get(values + "?offset=1&limit=1"))[0], Body(get(values))[1]);
    // A well-formed EUI without registers is an empty list with status 200 here, while the device
    // properties of the same EUI are a 404.
    const HttpReply none = get(std::string("/api/v1/sensors/") + kUnknown + "/bacnet/register-values");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "[]");
}

// ---- Modbus ----

TEST_F(SettingsTest, ModbusSettingsOfANewApplianceWithRtu) {
    // A new appliance stores the parity as the letter "N".
    EXPECT_EQ(storedConf("rs485.parity"), "N");
    // The serial members appear in the answer only with RTU enabled. TCP is already on in a new
    // root, hence the combined protocol name in the expected answer.
    setConf("modbus.rtu-rs485.enabled", 1);
    const HttpReply reply = get("/api/v1/modbus/settings");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Body(reply), json::parse(R"({"id":1,"protocol":"TCP/IP+RTU_RS485","baudRate":19200,"dataBits":8,
                                           "parity":"none","stopBits":1})"));
    // The store may hold the parity as a letter or as a word; the answer always uses the word. A
    // stored value that is neither of the known ones fails the request instead of being passed on.
    setConf("rs485.parity", "E");
    EXPECT_EQ(Body(get("/api/v1/modbus/settings"))["parity"], "even");
    setConf("rs485.parity", "space");
    EXPECT_EQ(get("/api/v1/modbus/settings").status, 500);

    setConf("modbus.rtu-rs485.enabled", 0);
    setConf("modbus.tcp-ip.enabled", 0);
    const HttpReply off = get("/api/v1/modbus/settings");
    EXPECT_EQ(off.status, 500);
    EXPECT_EQ(off.body, R"({"code":500,"message":"Failed to get modbus settings"})");
}

TEST_F(SettingsTest, ModbusSettingsRefusedThenStored) {
    const std::string rtu = R"("baudRate":9600,"dataBits":8,"parity":"even")";
    // The first body lacks `stopBits`, which the serial protocol needs. The ids 0 and 248 lie just
    // outside the valid range of 1 to 247; 247 itself is accepted further down. All of them, and
    // text that is not JSON, get the same answer.
    const char* const kRefused[] = {
        R"({"id":1,"protocol":"RTU_RS485","baudRate":9600,"dataBits":8,"parity":"even"})",
        R"({"id":0,"protocol":"TCP/IP"})",
        R"({"id":248,"protocol":"TCP/IP"})",
        R"({"id":1,"protocol":"UDP"})",
        "not json",
    };
    for (const char* body : kRefused) {
        SCOPED_TRACE(body);
        const HttpReply reply = send("PUT", "/api/v1/modbus/settings", body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(
            Body(reply),
            json::parse(R"({"code":8,"source":"json","message":"Modbus settings request is not valid."})"));
    }
    // Checked once after the loop: none of the refused bodies may have caused a need for a reboot.
    EXPECT_EQ(rebootStatus(), "notNeeded");

    // A body for TCP alone carries no serial members. The protocol flags and the id change, while
    // the stored rate and parity keep their old values, so they are still there when RTU is
    // switched on later.
    const HttpReply tcp = send("PUT", "/api/v1/modbus/settings", R"({"id":5,"protocol":"TCP/IP"})");
    ASSERT_EQ(tcp.status, 200) << tcp.body;
    EXPECT_EQ(Body(tcp), json::parse(R"({"id":5,"protocol":"TCP/IP"})"));
    EXPECT_EQ(storedConf("modbus.id"), "5");
    EXPECT_EQ(storedConf("modbus.rtu-rs485.enabled"), "0");
    EXPECT_EQ(storedConf("modbus.tcp-ip.enabled"), "1");
    EXPECT_EQ(storedConf("rs485.baudrate"), "19200");
    EXPECT_EQ(storedConf("rs485.parity"), "N");
    EXPECT_EQ(Body(get("/api/v1/modbus/settings")), json::parse(R"({"id":5,"protocol":"TCP/IP"})"));
    EXPECT_EQ(rebootStatus(), "needed");

    // Id 247 is the upper limit of the valid range, and every serial value differs from the stored
    // default.
    const json both = json::parse(
        R"({"id":247,"protocol":"TCP/IP+RTU_RS485","baudRate":9600,"dataBits":8,"parity":"even","stopBits":2})");
    const HttpReply stored = send("PUT", "/api/v1/modbus/settings", both.dump());
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(Body(stored), both);
    EXPECT_EQ(storedConf("rs485.baudrate"), "9600");
    // A request stores the parity as a word, whereas a new appliance starts with a letter. The
    // reader therefore has to understand both forms.
    EXPECT_EQ(storedConf("rs485.parity"), "even");
    EXPECT_EQ(storedConf("rs485.stop-bits"), "2");
    EXPECT_EQ(storedConf("modbus.rtu-rs485.enabled"), "1");
    EXPECT_EQ(Body(get("/api/v1/modbus/settings")), both);

    // The other direction of the shared line: a rate stored through the Modbus page appears on the
    // BACnet page once MS/TP is the datalink.
    setConf("bacnet.ip.enabled", 0);
    setConf("bacnet.mstp.enabled", 1);
    EXPECT_EQ(Body(get("/api/v1/bacnet/settings"))["baudRate"], 9600);
}

TEST_F(SettingsTest, ModbusRegisterValues) {
    seedSensors();
    const HttpReply reply = get(std::string("/api/v1/sensors/") + kOwn + "/modbus/register-values");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json rows = Body(reply);
    ASSERT_TRUE(rows.is_array());
    // Two rows and not three, because the CO2 register has no Modbus row in `seedSensors`.
    ASSERT_EQ(rows.size(), 2u) << reply.body;
    EXPECT_EQ(Body(get(std::string("/api/v1/sensors/") + kOwn + "/modbus/register-values?offset=1")).size(),
              1u);
    EXPECT_EQ(Body(get(std::string("/api/v1/sensors/") + kOwn + "/modbus/register-values?offset=5")),
              json::array());

    const HttpReply unknown = get(std::string("/api/v1/sensors/") + kUnknown + "/modbus/register-values");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.body, "[]");
    // The client sees just an empty list; the reason is only in the server's log. The output comes
    // from another process, so it is waited for and not read once.
    EXPECT_TRUE(server->waitForOutput(std::string("Device eui '") + kUnknown +
                                      "' has no modbus registers in Bridge DB."))
        << log();
    const HttpReply bad = get("/api/v1/sensors/70b3d57ed0000a0/modbus/register-values");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"code":400,"message":"Invalid device EUI"})");
}

// ---- Firmware ----

class FirmwareTest : public SettingsTest {
protected:
    // A type of `std::nullopt` sends the upload without a content type. The default is the one
    // accepted type, so most tests need to give just the bundle.
    HttpReply upload(const std::string& bundle,
                     const std::optional<std::string>& type = std::string("application/octet-stream")) const {
        return httpTyped("POST", "/api/v1/firmware/update", {Bearer(token)}, bundle, type);
    }
    std::string status() const { return Body(get("/api/v1/firmware/status")).value("status", ""); }
    // The status and the removal of the uploaded file are seen separately, so both are awaited. A
    // test that gets true also knows that the bundle was removed, after a failed installation as
    // well as after a good one.
    bool ended(const std::string& want) const {
        return waitFor([&] { return status() == want && IsEmptyFolder(FwFolder()); });
    }

    // The stub stands in for the installer from before the first upload. By default it succeeds;
    // the tests change its exit status or hold it.
    void SetUp() override {
        SettingsTest::SetUp();
        rauc = std::make_unique<CommandStub>(*root, "rauc");
    }
    std::unique_ptr<CommandStub> rauc;
};

TEST_F(FirmwareTest, UploadIsInstalledAndNeedsAReboot) {
    EXPECT_EQ(get("/api/v1/firmware/status").body, R"({"status":"noUpdate"})");
    std::string bundle(300000, '\0');
    for (std::size_t i = 0; i < bundle.size(); ++i) {
        // The factor 7 is odd, so every run of 256 bytes contains each byte value once, zero bytes
        // included. A body that was treated as text would be cut short and fail the size check
        // below.
        bundle[i] = static_cast<char>(i * 7);
    }
    // Connected before the upload, because the first status is pushed while the upload is being
    // handled and a later client would miss it.
    auto client = connect();
    const HttpReply reply = upload(bundle);
    // The upload is accepted before the installation has ended, so its result is known only from
    // the status route and the events.
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.body, "");
    ASSERT_TRUE(ended("rebootNeeded")) << log();
    // The status route can already answer "rebootNeeded" while the event is still on its way to
    // the client, hence the wait for that event by name.
    const auto events = EventsThrough(*client, "fwUpdateStatus", "status", "rebootNeeded", "installed");
    EXPECT_EQ(Of(events, "fwUpdateStatus", "status"),
              (std::vector<std::string>{"uploading", "installing", "rebootNeeded"}));
    // Exactly one `globalInfo` event with a changed reboot status belongs to an installation, not
    // one for each step.
    EXPECT_EQ(Of(events, "globalInfo", "rebootStatus"), std::vector<std::string>{"needed"});
    EXPECT_EQ(get("/api/v1/firmware/status").body, R"({"status":"rebootNeeded"})");
    ASSERT_EQ(rauc->calls().size(), 1u);
    const auto words = rauc->calls()[0];
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], "install");
    // The installer is given an absolute path, while the data directory of the test may be
    // relative, so the expected folder is made absolute before the comparison.
    EXPECT_EQ(fs::path(words[1]).parent_path(), fs::absolute(FwFolder()));
    // The file is already deleted at this point. The stub noted its size while it ran, which
    // proves that all 300000 bytes were on disk before the installer was started.
    EXPECT_EQ(rauc->lastArgumentSizes(), (std::vector<long>{300000}));
    EXPECT_EQ(rebootStatus(), "needed");
}

TEST_F(FirmwareTest, EmptyBundleWithAFailingInstaller) {
    rauc->setStatus(1);
    auto client = connect();
    // The server does not judge the bundle itself: an empty one is accepted, written as a file of
    // 0 bytes and handed to the installer, whose exit status alone decides the result.
    EXPECT_EQ(upload("").status, 202);
    ASSERT_TRUE(ended("failed")) << log();
    const auto events = EventsThrough(*client, "fwUpdateStatus", "status", "failed", "failed");
    EXPECT_EQ(Of(events, "fwUpdateStatus", "status"),
              (std::vector<std::string>{"uploading", "installing", "failed"}));
    // A failed installation changes nothing in the running system, so no reboot is asked for and
    // no `globalInfo` is pushed.
    EXPECT_TRUE(Of(events, "globalInfo", "rebootStatus").empty());
    EXPECT_EQ(rauc->lastArgumentSizes(), (std::vector<long>{0}));
    EXPECT_EQ(rebootStatus(), "notNeeded");
}

TEST_F(FirmwareTest, SecondUploadWhileInstallingIsAConflict) {
    // The held stub does not exit until `release`, which keeps the server in "installing" for as
    // long as the checks need.
    rauc->hold();
    auto client = connect();
    EXPECT_EQ(upload("first").status, 202);
    // Without this wait the second upload could arrive before the installer runs, and the test
    // would depend on timing.
    ASSERT_TRUE(waitFor([&] { return rauc->started(); }));
    const HttpReply second = upload("second");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, "");
    EXPECT_EQ(status(), "installing");
    // The refused upload adds no event and does not disturb the status of the running one, so the
    // list ends with the first upload's "installing".
    EXPECT_EQ(Of(Events(*client, "busy"), "fwUpdateStatus", "status"),
              (std::vector<std::string>{"uploading", "installing"}));
    rauc->release();
    ASSERT_TRUE(ended("rebootNeeded"));
    // A new one once the thread has ended, which follows the status by a moment (a 409 changes nothing).
    EXPECT_TRUE(waitFor([&] { return upload("third").status == 202; }));
    ASSERT_TRUE(waitFor([&] { return rauc->calls().size() == 2; }));
}

TEST_F(FirmwareTest, ContentTypes) {
    const json refusal = json::parse(
        R"({"code":3,"source":"Content-Type","message":"Content-Type must be 'application/octet-stream' for firmware update."})");
    struct Case {
        const char* name;
        std::optional<std::string> type;
        int status;
    };
    // The accepted case has to stay last. It starts an installation, and any upload sent while
    // that runs would get 409 and not the 400 the others expect.
    const Case kCases[] = {
        {"json", std::string("application/json"), 400},
        {"none", std::nullopt, 400},
        {"other letter case", std::string("Application/Octet-Stream"), 400},
        {"with a parameter", std::string("application/octet-stream; charset=binary"), 202},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = upload("bundle", c.type);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(Body(reply), refusal);
        }
    }
    ASSERT_TRUE(ended("rebootNeeded"));
    // The one call belongs to the accepted upload; the three refused ones never reached the
    // installer.
    EXPECT_EQ(rauc->calls().size(), 1u);
}

TEST_F(FirmwareTest, UploadFolderThatCannotHoldFiles) {
    fs::remove_all(FwFolder());
    std::ofstream(FwFolder()) << "";  // a file where the folder should be: refused also for root
    auto client = connect();
    const HttpReply reply = upload("bundle");
    // There is no "installing" here: the bundle is written to disk before the installer is started
    // and before the answer is sent, so this failure can still be reported as a 500 on the upload
    // itself.
    EXPECT_EQ(Of(EventsThrough(*client, "fwUpdateStatus", "status", "failed", "stored"), "fwUpdateStatus",
                 "status"),
              (std::vector<std::string>{"uploading", "failed"}));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(Body(reply)["message"],
              "An internal error occurred while starting the firmware update process.");
    EXPECT_EQ(status(), "failed");
    EXPECT_TRUE(rauc->calls().empty());
}

// ---- Time ----

class TimeTest : public SettingsTest {
protected:
    // Time zones go to `timedatectl`, local times to the script, and the list of zones comes from
    // a third program. Separate stubs let a test fail or count each one by itself.
    void SetUp() override {
        SettingsTest::SetUp();
        timedatectl = std::make_unique<CommandStub>(*root, "timedatectl");
        setSave = std::make_unique<CommandStub>(*root, "time-set-save.sh");
        list = std::make_unique<CommandStub>(*root, "datetime-tz-list-detail-json.sh");
    }
    std::unique_ptr<CommandStub> timedatectl;
    std::unique_ptr<CommandStub> setSave;
    std::unique_ptr<CommandStub> list;
};

TEST_F(TimeTest, AcceptedAndRefusedTexts) {
    struct Case {
        const char* name;
        json body;
        int status;
        std::optional<std::string> source;
        std::optional<std::string> zoneWord;  // the zone as timedatectl received it
        std::optional<std::string> timeWord;  // the local time as the script received it
    };
    const std::string zone = "timezone";
    const std::string time = "localTime";
    // Texts that begin with a dash are refused because the commands would take them as options.
    // Where both members are sent, the zone is set before the time is checked: the case with
    // slashes answers 400 for the time, yet `timedatectl` has been called with "UTC". Accepted
    // texts reach the commands unchanged.
    const Case kCases[] = {
        {"a zone", {{zone, "Europe/Paris"}}, 204, {}, "Europe/Paris", {}},
        {"a zone with signs", {{zone, "Etc/GMT+1"}}, 204, {}, "Etc/GMT+1", {}},
        {"an option", {{zone, "-Hhost"}}, 400, zone, {}, {}},
        {"a long option", {{zone, "--host=x"}}, 400, zone, {}, {}},
        {"a semicolon", {{zone, "a;b"}}, 400, zone, {}, {}},
        {"a space", {{zone, "a b"}}, 400, zone, {}, {}},
        {"a quote", {{zone, "a'b"}}, 400, zone, {}, {}},
        {"date with slashes after a zone", {{zone, "UTC"}, {time, "2025/01/31 08:15"}}, 400, time, "UTC", {}},
        {"date and time", {{time, "2025-01-31 08:15"}}, 204, {}, {}, "2025-01-31 08:15"},
        {"date and time with seconds", {{time, "2025-01-31 08:15:30"}}, 204, {}, {}, "2025-01-31 08:15:30"},
        {"time", {{time, "08:15"}}, 204, {}, {}, "08:15"},
        {"dotted date", {{time, "2025.01.31-08:15:30"}}, 204, {}, {}, "2025.01.31-08:15:30"},
        {"12 digits and seconds", {{time, "202501310815.30"}}, 204, {}, {}, "202501310815.30"},
        {"4 digits", {{time, "0815"}}, 204, {}, {}, "0815"},
        {"3 digits", {{time, "081"}}, 400, time, {}, {}},
        {"an option as time", {{time, "-s"}}, 400, time, {}, {}},
        {"empty object", json::object(), 400, std::string("json"), {}, {}},
        {"zone as a number", {{zone, 5}}, 400, std::string("json"), {}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The stubs keep their calls over all the cases, so each case compares the growth and not
        // the total.
        const std::size_t zonesBefore = timedatectl->calls().size();
        const std::size_t timesBefore = setSave->calls().size();
        const HttpReply reply = send("POST", "/api/v1/time", c.body.dump());
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.source) {
            EXPECT_EQ(Body(reply)["source"], *c.source);
        }
        const Calls zones = timedatectl->calls();
        const Calls times = setSave->calls();
        // A refused text must not lead to a call at all, so the count is checked in every case,
        // with 0 or 1 new calls expected.
        EXPECT_EQ(zones.size(), zonesBefore + (c.zoneWord ? 1 : 0));
        EXPECT_EQ(times.size(), timesBefore + (c.timeWord ? 1 : 0));
        // `back()` on an empty list is undefined, and the expectation above does not stop the test
        // when the call is missing.
        if (c.zoneWord && !zones.empty()) {
            EXPECT_EQ(zones.back(), (std::vector<std::string>{"set-timezone", *c.zoneWord}));
        }
        if (c.timeWord && !times.empty()) {
            EXPECT_EQ(times.back(), (std::vector<std::string>{*c.timeWord}));
        }
    }
}

TEST_F(TimeTest, GlobalInfoPushedAboutASecondAfterAChange) {
    auto client = connect();
    EXPECT_EQ(send("POST", "/api/v1/time", R"({"timezone":"Europe/Paris"})").status, 204);
    // The limit of five seconds leaves room for a slow machine, as the push comes about one second
    // after the change.
    const json pushed = client->nextEvent(std::chrono::seconds(5));
    EXPECT_EQ(pushed.value("event", ""), "globalInfo") << pushed;
    EXPECT_TRUE(pushed["data"].contains("localTime")) << pushed;
    timedatectl->setStatus(1);
    EXPECT_EQ(send("POST", "/api/v1/time", R"({"timezone":"Europe/Paris"})").status, 500);
    // Nothing follows a failed change: the one-shot push would come after one second.
    EXPECT_EQ(client->nextEvent(std::chrono::milliseconds(2500)), json()) << "a push after a failed change";
}

TEST_F(TimeTest, FailingCommandsAndReadsPassedThrough) {
    // Both setting and reading the zone run `timedatectl`, so this one exit status makes the POST
    // and the GET fail.
    timedatectl->setStatus(1);
    const HttpReply zone = send("POST", "/api/v1/time", R"({"timezone":"Europe/Paris"})");
    EXPECT_EQ(zone.status, 500);
    EXPECT_EQ(Body(zone)["message"], "An internal error occurred while trying to set time zone.");
    EXPECT_EQ(get("/api/v1/time").status, 500);
    setSave->setStatus(1);
    // The body has no zone, so the failing `timedatectl` is not involved and the message must be
    // the one about the system time.
    EXPECT_EQ(Body(send("POST", "/api/v1/time", R"({"localTime":"08:15"})"))["message"],
              "An internal error occurred while trying to set system time.");
    list->setStatus(2);
    EXPECT_EQ(Body(get("/api/v1/time/timezones"))["message"],
              "An internal error occurred while trying to list system time zones.");

    timedatectl->setStatus(0);
    // The command's output ends in a newline, which must not be part of the zone in the answer.
    timedatectl->setOutput("Europe/Paris\n");
    const HttpReply time = get("/api/v1/time");
    ASSERT_EQ(time.status, 200) << time.body;
    EXPECT_EQ(Body(time)["timezone"], "Europe/Paris");
    // The clock moves, so only the form of the text is checked, for example "2025-01-31 08:15:30".
    EXPECT_TRUE(std::regex_match(Body(time)["localTime"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << time.body;
    // The listing is JSON, but the server passes it on as one string without parsing it. The tab
    // and the uneven line breaks would be lost if it were parsed and written again.
    const std::string listing =
        "[\n {\"zone\":\"Europe/Paris\",\"utc\":\"+01:00\"},\n\t{\"zone\":\"UTC\"}\n]\n";
    list->setStatus(0);
    list->setOutput(listing);
    const HttpReply zones = get("/api/v1/time/timezones");
    ASSERT_EQ(zones.status, 200);
    EXPECT_EQ(Body(zones), json({{"timezones", listing}}));
}

// ---- Logs ----

class LogsTest : public SettingsTest {
protected:
    // With DEBUG lines, which tell when an export waits for another's bundle.
    void SetUp() override {
        // Calls the base class of `SettingsTest` directly, because `SettingsTest::SetUp` would
        // start the server before the verbosity is stored. The test of the second export waits for
        // a line that is written only at this level.
        PanelServerTest::SetUp();
        setConf("logs.console.verbosity", 1);
        startServer();
        token = login();
        bundler = std::make_unique<CommandStub>(*root, "kesto-lorawan-logs-bundler.sh");
    }
    std::unique_ptr<CommandStub> bundler;
};

TEST_F(LogsTest, ExportAndItsFailures) {
    // The stub exits with 0 but writes no file, so success of the command alone is not enough for
    // an export.
    const HttpReply noFile = get("/api/v1/logs");
    EXPECT_EQ(noFile.status, 500);
    EXPECT_EQ(Body(noFile)["message"], "An internal error occurred while exporting system logs.");
    ASSERT_EQ(bundler->calls().size(), 1u);
    ASSERT_EQ(bundler->calls()[0].size(), 1u);
    EXPECT_EQ(fs::path(bundler->calls()[0][0]).parent_path(), fs::path(LogsFolder()));

    // Now there is a file but the command fails. The exit status wins, and the file's content is
    // not sent.
    bundler->setStatus(1);
    bundler->writeToLastArgument("ignored");
    EXPECT_EQ(get("/api/v1/logs").status, 500);

    bundler->setStatus(0);
    // An empty file counts as a bundle: the export checks that the file exists, not that it has
    // content.
    bundler->writeToLastArgument("");
    const HttpReply empty = get("/api/v1/logs");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");

    // The explicit length of 4 keeps the zero byte of the gzip header, at which a plain C string
    // would end. The bytes above 0x7f and the line end must also arrive unchanged.
    std::string archive = std::string("\x1f\x8b\x08\0", 4) + "log bytes \xff\r\n\0 end";
    bundler->writeToLastArgument(archive);
    const HttpReply reply = get("/api/v1/logs");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, archive);
    EXPECT_EQ(reply.header("content-type"), "application/gzip");
    // The file name carries the time of the export in UTC, which the test cannot know beforehand,
    // so only its form is compared.
    EXPECT_TRUE(std::regex_match(
        reply.header("content-disposition"),
        std::regex(R"(attachment; filename=\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z_system_logs_export\.tgz)")))
        << reply.header("content-disposition");
    // Checked after four exports, two of them failed: no outcome may leave a file behind.
    EXPECT_TRUE(IsEmptyFolder(LogsFolder()));
}

// A second export during a slow one waits for its bundle and gets the same one: one bundle is made.
TEST_F(LogsTest, SecondExportDuringASlowOneWaitsAndSharesItsBundle) {
    bundler->writeToLastArgument("archive");
    bundler->hold();
    // The request blocks until the bundle is ready, so it needs a thread of its own. Without
    // `launch::async` the library could put the call off until `get()`, and the stub would never
    // start.
    auto first = std::async(std::launch::async, [&] { return get("/api/v1/logs"); });
    // The first export must be making its bundle before the second request is sent, otherwise the
    // second could become the one that starts the command.
    ASSERT_TRUE(waitFor([&] { return bundler->started(); }));
    auto second = std::async(std::launch::async, [&] { return get("/api/v1/logs"); });
    // This line proves that the second request has arrived and found the bundle in progress; only
    // then does the check that it is still unanswered mean anything.
    ASSERT_TRUE(server->waitForOutput("System logs export: waits for the bundle being made"));
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    bundler->release();
    for (auto* reply : {&first, &second}) {
        const HttpReply done = reply->get();
        EXPECT_EQ(done.status, 200);
        EXPECT_EQ(done.body, "archive");
    }
    // Both answers carry the archive, yet the command ran once, so the second request did not make
    // a bundle of its own after the wait.
    EXPECT_EQ(bundler->calls().size(), 1u);
    // The folder is polled because the file may be removed a moment after the answers have been
    // sent.
    EXPECT_TRUE(waitFor([&] { return IsEmptyFolder(LogsFolder()); }));
}

// ---- Reboot, product variant, restart ----

TEST_F(SettingsTest, Reboot) {
    CommandStub reboot{*root, "reboot"};
    // `false` has the right type but an unacceptable value, so the refusal names the member (code
    // 3). The string "true" in the next request has the wrong type and is refused as invalid JSON
    // data (code 8).
    const HttpReply no = send("POST", "/api/v1/reboot", R"({"reboot":false})");
    EXPECT_EQ(no.status, 400);
    EXPECT_EQ(Body(no), json::parse(R"({"code":3,"source":"reboot","message":"Reboot must be true"})"));
    const HttpReply text = send("POST", "/api/v1/reboot", R"({"reboot":"true"})");
    EXPECT_EQ(text.status, 400);
    EXPECT_EQ(Body(text), json::parse(R"({"code":8,"source":"json","message":"Invalid reboot data"})"));
    EXPECT_EQ(rebootStatus(), "notNeeded");

    const HttpReply yes = send("POST", "/api/v1/reboot", R"({"reboot":true})");
    EXPECT_EQ(yes.status, 204);
    EXPECT_EQ(yes.body, "");
    EXPECT_EQ(rebootStatus(), "inProgress");
    // The answer does not wait for the command, so its call is awaited here while the status is
    // already "inProgress".
    ASSERT_TRUE(waitFor([&] { return reboot.calls().size() == 1; }));
    EXPECT_EQ(reboot.calls()[0], std::vector<std::string>{});
    EXPECT_TRUE(server->waitForOutput("Executing reboot command..."));
}

// A reboot command that fails leaves the system running: the reboot is needed again, and the browser is
// told; one that succeeds leaves the reboot in progress.
TEST_F(SettingsTest, AFailedRebootIsNeededAgain) {
    CommandStub reboot{*root, "reboot"};
    struct Case {
        int exitStatus;
        const char* after;
        std::vector<std::string> pushed;
    };
    // The failing case comes first and leaves the status "needed". The second request therefore
    // begins from there, and its "inProgress" is a change that gets pushed.
    const Case kCases[] = {
        {1, "needed", {"inProgress", "needed"}},
        {0, "inProgress", {"inProgress"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.exitStatus);
        reboot.setStatus(c.exitStatus);
        // A new client for each case, so that the events of the previous case are not counted in
        // this one.
        auto client = connect();
        const std::size_t before = reboot.calls().size();
        // The length of the log before the request. The search below starts at this place and
        // cannot find a line from earlier output.
        const std::size_t failures = log().size();
        ASSERT_EQ(send("POST", "/api/v1/reboot", R"({"reboot":true})").status, 204);
        ASSERT_TRUE(waitFor([&] { return reboot.calls().size() == before + 1; }));
        // The failure is noticed only after the command has exited, some time after its call was
        // recorded, so the return to "needed" is polled.
        if (c.exitStatus != 0) {
            ASSERT_TRUE(waitFor([&] { return rebootStatus() == c.after; })) << rebootStatus();
            EXPECT_NE(log().find("Reboot command failed: exit status 1", failures), std::string::npos);
        }
        EXPECT_EQ(rebootStatus(), c.after);
        // Waits for the last event of the case, "needed" after the failure and "inProgress" after
        // the success, and then compares the full sequence.
        EXPECT_EQ(Of(EventsThrough(*client, "globalInfo", "rebootStatus", c.pushed.back(), c.after),
                     "globalInfo", "rebootStatus"),
                  c.pushed);
    }
}

TEST_F(SettingsTest, ProductVariant) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string reply;
        std::string variantAfter;
        std::string rebootAfter;
    };
    // The cases run in order on one server and build on each other. The first sets "bacnet"; the
    // refused ones after it must leave that in place, and the reboot stays needed from the first
    // change on.
    const Case kCases[] = {
        {"capitals", R"({"productVariant":"BACNET"})", 204, "", "bacnet", "needed"},
        {"the same again", R"({"productVariant":"bacnet"})", 204, "", "bacnet", "needed"},
        {"no member", "{}", 400,
         R"({"code":8,"source":"json","message":"Missing or invalid productVariant field"})", "bacnet",
         "needed"},
        {"not json", "bacnet", 400,
         R"({"code":8,"source":"json","message":"Missing or invalid productVariant field"})", "bacnet",
         "needed"},
        {"unknown", R"({"productVariant":"foo"})", 400,
         R"({"code":3,"source":"productVariant","message":"Invalid productVariant value"})", "bacnet",
         "needed"},
        // A client's mistake, not the appliance's: refused as a body without the member.
        {"a number", R"({"productVariant":5})", 400,
         R"({"code":8,"source":"json","message":"Missing or invalid productVariant field"})", "bacnet",
         "needed"},
        {"a scalar body", "5", 400,
         R"({"code":8,"source":"json","message":"Missing or invalid productVariant field"})", "bacnet",
         "needed"},
        // Stored as the variant of both protocols, which the REST field names as the Modbus one.
        {"both", R"({"productVariant":"modbus-bacnet"})", 204, "", "modbus", "needed"},
        {"modbus", R"({"productVariant":"modbus"})", 204, "", "modbus", "needed"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = send("POST", "/api/v1/product-variant", c.body);
        EXPECT_EQ(reply.status, c.status);
        if (c.reply.empty()) {
            EXPECT_EQ(reply.body, "");
        } else {
            EXPECT_EQ(Body(reply), json::parse(c.reply)) << reply.body;
        }
        // Read after every case, refused ones included, to show that a refusal changes neither the
        // variant nor the reboot status.
        const json info = Body(get("/api/v1/global-info"));
        EXPECT_EQ(info["productVariant"], c.variantAfter);
        EXPECT_EQ(info["rebootStatus"], c.rebootAfter);
    }
    // The last case stored plain Modbus as 0. The variant of both protocols has the same REST name
    // but is stored as 2, as the next test shows.
    EXPECT_EQ(storedConf("product.variant"), "0");
}

TEST_F(SettingsTest, ProductVariantChangeIsPushedOnce) {
    auto client = connect();
    EXPECT_EQ(send("POST", "/api/v1/product-variant", R"({"productVariant":"BACNET"})").status, 204);
    const auto first = Events(*client, "changed");
    // An assertion, because the lines after it read the first element, which does not exist in an
    // empty list.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].first, "globalInfo");
    EXPECT_EQ(first[0].second["productVariant"], "bacnet");
    EXPECT_EQ(first[0].second["rebootStatus"], "needed");
    EXPECT_EQ(send("POST", "/api/v1/product-variant", R"({"productVariant":"bacnet"})").status, 204);
    // The value is the same as the stored one, apart from the letter case of the first request, so
    // nothing changed and nothing is pushed.
    EXPECT_TRUE(Events(*client, "same").empty());
    EXPECT_EQ(send("POST", "/api/v1/product-variant", R"({"productVariant":"modbus-bacnet"})").status, 204);
    const auto both = Events(*client, "both");
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0].second["productVariant"], "modbus");
    // The REST name "modbus" does not tell the two Modbus variants apart; only the stored number
    // does, 2 here against 0 for plain Modbus.
    EXPECT_EQ(storedConf("product.variant"), "2");
}

TEST_F(SettingsTest, TemporaryFoldersAreEmptyAfterARestart) {
    EXPECT_TRUE(IsEmptyFolder(FwFolder()));
    EXPECT_TRUE(IsEmptyFolder(LogsFolder()));
    // The leftovers are written while no server runs, so only the next start can remove them. The
    // 0 is the exit status of an orderly stop.
    ASSERT_EQ(stopServer(), 0);
    std::ofstream(FwFolder() + "/1.raucb") << "left";
    // A nested folder with a file in it: the cleaning must go through subfolders, not just delete
    // the files at the top.
    fs::create_directories(LogsFolder() + "/inner");
    std::ofstream(LogsFolder() + "/inner/2.tgz") << "left";
    startServer();
    // Checked without waiting, so the cleaning must be finished by the time the server counts as
    // started. Otherwise it could delete a file of a request that is already being handled.
    EXPECT_TRUE(IsEmptyFolder(FwFolder()));
    EXPECT_TRUE(IsEmptyFolder(LogsFolder()));
}

}  // namespace
}  // namespace qim::panel::testing
