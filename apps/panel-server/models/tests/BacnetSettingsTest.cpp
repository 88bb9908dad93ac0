/*
 * Pins how BACnet settings are read from a client's JSON body, created from stored values and
 * written to the configuration database. Body cases go mostly through Check, which edits a full
 * body, parses it and compares both the outcome and the log with the case. The stored-value tests
 * call the Create factories directly, where other rules hold than for a client's body. The
 * database tests take a snapshot of the items, call ToConf and compare the whole set again, so a
 * write too many fails as surely as a missing one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "apps/panel-server/models/BacnetSettings.h"
#include "apps/panel-server/models/tests/ConfDbFixture.h"
#include "apps/panel-server/models/tests/ModelTestSupport.h"

using qim::panel::AbsBacnetSettings;
using qim::panel::BacnetSettingsDeviceIp;
using qim::panel::BacnetSettingsDeviceMstp;
using qim::panel::BacnetSettingsObjectIp;
using qim::panel::BacnetSettingsObjectMstp;
using qim::panel::ClientErrorData;
using qim::panel::testing::Body;
using qim::panel::testing::ConfDbFixture;
using qim::panel::testing::Json;
using qim::testing::RecordingLogger;
using Lines = std::vector<std::string>;

namespace {

// The two modes crossed with the two datalinks. Each value corresponds to one concrete settings
// class, which Check verifies.
enum Kind { DeviceIp, DeviceMstp, ObjectIp, ObjectMstp };

// Every member of every kind; a case sets mode and protocol and changes or removes members.
nlohmann::json FullSettings(Kind kind) {
    const bool device = kind == DeviceIp || kind == DeviceMstp;
    const bool ip = kind == DeviceIp || kind == ObjectIp;
    // The body carries members that the chosen kind does not need, so an accepted case also shows
    // that the surplus ones do no harm. The values lie inside the ranges tested below, so a
    // refusal comes from what a case changed.
    return {{"mode", device ? "deviceMode" : "objectMode"},
            {"protocol", ip ? "bacnetIp" : "bacnetMstp"},
            {"gatewayInstance", 0},
            {"bacnetNetwork", 1},
            {"tavrinTxInstanceBase", 10001},
            {"thirdPartyTxInstanceBase", 20001},
            {"virtualBacnetNetwork", 2},
            {"udpPort", 47808},
            {"macAddress", 0},
            {"baudRate", 38400},
            {"mstpMacAddress", 5}};
}

// The members that a model of the kind writes, taken from the body it was read from.
nlohmann::json Written(Kind kind, const nlohmann::json& body) {
    // These four are written by every kind. Mode then decides on the three instance and network
    // members, and protocol on the last pair, independently of each other.
    std::vector<std::string> keys = {"mode", "protocol", "gatewayInstance", "bacnetNetwork"};
    if (kind == DeviceIp || kind == DeviceMstp) {
        keys.insert(keys.end(), {"tavrinTxInstanceBase", "thirdPartyTxInstanceBase", "virtualBacnetNetwork"});
    }
    if (kind == DeviceIp || kind == ObjectIp) {
        keys.insert(keys.end(), {"udpPort", "macAddress"});
    } else {
        keys.insert(keys.end(), {"baudRate", "mstpMacAddress"});
    }
    nlohmann::json out = nlohmann::json::object();
    for (const auto& key : keys) {
        // The body is const, and operator[] on a const JSON object requires the key to exist. An
        // accepted case must therefore not remove a member that its kind writes.
        out[key] = body[key];
    }
    return out;
}

// The three members of the error's JSON. In the cases below, code 8 goes with a member that is
// missing or of the wrong type, 5 with a value below the minimum, 4 with one above the maximum,
// and 3 with other values that are refused. The HTTP status is not part of it; Check expects 400
// for every refusal.
struct Refusal {
    int code;
    std::string source;
    std::string message;
};

// An empty want means that the body must be accepted. wantLines is the complete expected log, so
// leaving it empty demands silence instead of skipping the comparison.
struct SettingsCase {
    std::string name;
    Kind kind;
    nlohmann::json changes;  // members set; a null member is removed
    std::optional<Refusal> want;
    Lines wantLines;
};

// Runs one case from body to result. A failed ASSERT leaves this function but not the calling
// test, so the remaining cases still run, and the trace names the one that failed.
void Check(const SettingsCase& c) {
    SCOPED_TRACE(c.name);
    nlohmann::json body = FullSettings(c.kind);
    for (const auto& [key, value] : c.changes.items()) {
        // Null serves as the mark for removal, so a case cannot use it to send a member whose JSON
        // value is null.
        if (value.is_null()) {
            body.erase(key);
        } else {
            body[key] = value;
        }
    }
    RecordingLogger log;
    const auto result = AbsBacnetSettings::FromJsonObject(Body(body.dump()), log);
    // Compared before the branches, so accepted bodies are held to their expected log too.
    EXPECT_EQ(log.plainLines(), c.wantLines);
    if (c.want) {
        ASSERT_TRUE(std::holds_alternative<ClientErrorData>(result));
        const auto& error = std::get<ClientErrorData>(result);
        EXPECT_EQ(error.httpCode(), 400);
        // Comparing the whole object also catches an extra member in the error, which checks on
        // single fields would miss.
        EXPECT_EQ(error.ToJson(),
                  (nlohmann::json{
                      {"code", c.want->code}, {"source", c.want->source}, {"message", c.want->message}}));
        return;
    }
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AbsBacnetSettings>>(result));
    const auto& settings = std::get<std::shared_ptr<AbsBacnetSettings>>(result);
    // The variant can hold the pointer alternative and still be null, so this must pass before the
    // pointer is used.
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->isDeviceMode(), c.kind == DeviceIp || c.kind == DeviceMstp);
    EXPECT_EQ(settings->isIp(), c.kind == DeviceIp || c.kind == ObjectIp);
    // The two flags could be right on an object of the wrong class, so the dynamic type is tested
    // as well. For DeviceIp only the first line can be true, since the other three compare the
    // kind with a different value.
    const bool rightClass =
        (c.kind == DeviceIp && dynamic_cast<BacnetSettingsDeviceIp*>(settings.get())) ||
        (c.kind == DeviceMstp && dynamic_cast<BacnetSettingsDeviceMstp*>(settings.get())) ||
        (c.kind == ObjectIp && dynamic_cast<BacnetSettingsObjectIp*>(settings.get())) ||
        (c.kind == ObjectMstp && dynamic_cast<BacnetSettingsObjectMstp*>(settings.get()));
    EXPECT_TRUE(rightClass);
    // The expectation comes from the edited body. A changed member must therefore come back with
    // its new value, and a member of another kind that leaks into the output makes the objects
    // differ.
    EXPECT_EQ(settings->ToJson(), Written(c.kind, body));
}

// Passes no refusal and no log lines: an accepted body has to be read silently.
SettingsCase Accepted(std::string name, Kind kind, nlohmann::json changes) {
    return {std::move(name), kind, std::move(changes), std::nullopt, {}};
}

// The lines default to none, for a refusal that logs nothing; the cases here all name the WARN
// line they expect.
SettingsCase Refused(std::string name, Kind kind, nlohmann::json changes, Refusal want, Lines lines = {}) {
    return {std::move(name), kind, std::move(changes), std::move(want), std::move(lines)};
}

TEST(BacnetSettingsBody, ModesAndDatalinks) {
    // Covers the choice of class and the members that the choice makes irrelevant. A member of the
    // other mode or datalink may be absent, of the wrong type or out of range without effect: in
    // object mode a virtualBacnetNetwork of 70000 is accepted. Mode and protocol are matched with
    // letter case, so "bacnetIP" is refused. With two bad members the answer names
    // gatewayInstance, which shows that it is checked before bacnetNetwork and that checking ends
    // at the first error.
    const std::vector<SettingsCase> kCases = {
        Accepted("device mode over IP", DeviceIp, nlohmann::json::object()),
        Accepted("device mode over MS/TP", DeviceMstp, nlohmann::json::object()),
        Accepted("object mode over IP", ObjectIp, nlohmann::json::object()),
        Accepted("object mode over MS/TP", ObjectMstp, nlohmann::json::object()),
        Accepted("object mode without the device members", ObjectIp,
                 {{"tavrinTxInstanceBase", nullptr},
                  {"thirdPartyTxInstanceBase", nullptr},
                  {"virtualBacnetNetwork", nullptr}}),
        Accepted("object mode ignores invalid device members", ObjectMstp,
                 {{"tavrinTxInstanceBase", 0},
                  {"thirdPartyTxInstanceBase", "x"},
                  {"virtualBacnetNetwork", 70000}}),
        Accepted("IP ignores the MS/TP members", DeviceIp,
                 {{"baudRate", 14400}, {"mstpMacAddress", nullptr}}),
        Accepted("MS/TP ignores the IP members", ObjectMstp, {{"udpPort", 1}, {"macAddress", nullptr}}),
        Refused("mode in another letter case", DeviceIp, {{"mode", "DeviceMode"}},
                {3, "mode", "mode must be 'deviceMode' or 'objectMode'."},
                {"WARN Invalid BACnet mode value: DeviceMode"}),
        Refused("mode missing", DeviceIp, {{"mode", nullptr}},
                {8, "mode", "Missing or invalid 'mode' field."}, {"WARN Missing required JSON field: mode"}),
        Refused("mode a number", DeviceIp, {{"mode", 1}}, {8, "mode", "Missing or invalid 'mode' field."},
                {"WARN JSON field 'mode' is not a string"}),
        Refused("protocol unknown", ObjectIp, {{"protocol", "bacnetIP"}},
                {3, "protocol", "protocol must be 'bacnetIp' or 'bacnetMstp'."},
                {"WARN Invalid BACnet protocol value: bacnetIP"}),
        Refused("protocol missing", ObjectIp, {{"protocol", nullptr}},
                {8, "protocol", "Missing or invalid 'protocol' field."},
                {"WARN Missing required JSON field: protocol"}),
        Refused("gatewayInstance a boolean", ObjectIp, {{"gatewayInstance", true}},
                {8, "gatewayInstance", "Missing or invalid 'gatewayInstance' field."},
                {"WARN Error reading JSON field 'gatewayInstance': expected number, got: True"}),
        Refused("the first bad member is named", ObjectIp, {{"gatewayInstance", -1}, {"bacnetNetwork", 0}},
                {5, "gatewayInstance", "gateway instance is below minimum."},
                {"WARN Invalid gateway instance: -1 (must be in range 0-4194302)"}),
    };
    for (const auto& c : kCases) {
        Check(c);
    }
    // A body that is valid JSON but no container has no member to blame, so the error's source is
    // "json". This case bypasses Check, which can only build objects.
    RecordingLogger log;
    const auto result = AbsBacnetSettings::FromJsonObject(Body("5"), log);
    ASSERT_TRUE(std::holds_alternative<ClientErrorData>(result));
    EXPECT_EQ(
        std::get<ClientErrorData>(result).ToJson(),
        Json(
            R"({"code": 8, "source": "json", "message": "BACnet settings configuration request is not valid."})"));
    EXPECT_EQ(log.plainLines(),
              Lines{"WARN Error parsing JSON for BACnet Settings: value is not a container"});
}

TEST(BacnetSettingsBody, RangeEdges) {
    // One numeric member with its limits and a value outside each of them. The log prefix is held
    // twice because bacnetNetwork is worded differently below and above its range; range and
    // subject serve both sides.
    struct Edge {
        const char* key;
        Kind kind;
        std::int64_t below, min, max, above;
        std::string belowLog, aboveLog;  // before the value
        std::string range;               // after the value
        std::string subject;
    };
    // The kind in each row has to be one that reads the member, otherwise a bad value would be
    // ignored and the refusal would not come. The upper limit of the instance bases leaves room
    // for the index: 4193803 + 499 = 4194302, which is the highest gatewayInstance accepted in the
    // first row.
    const Edge kEdges[] = {
        {"gatewayInstance", ObjectMstp, -1, 0, 4194302, 4194303, "Invalid gateway instance: ",
         "Invalid gateway instance: ", " (must be in range 0-4194302)", "gateway instance"},
        {"bacnetNetwork", DeviceIp, 0, 1, 65534, 65535,
         "Invalid bacnetNetwork: ", "Invalid BACnet network: ", " (must be 1-65534)", "BACnet network"},
        // A virtual device's instance is the base plus an index up to 499.
        {"tavrinTxInstanceBase", DeviceIp, 0, 1, 4193803, 4193804, "Invalid tavrinTxInstanceBase: ",
         "Invalid tavrinTxInstanceBase: ", " (must be 1-4193803)", "tavrinTxInstanceBase"},
        {"thirdPartyTxInstanceBase", DeviceMstp, 0, 1, 4193803, 4194302, "Invalid thirdPartyTxInstanceBase: ",
         "Invalid thirdPartyTxInstanceBase: ", " (must be 1-4193803)", "thirdPartyTxInstanceBase"},
        {"virtualBacnetNetwork", DeviceMstp, 0, 1, 65534, 65535, "Invalid virtualBacnetNetwork: ",
         "Invalid virtualBacnetNetwork: ", " (must be 1-65534)", "virtualBacnetNetwork"},
        {"udpPort", ObjectIp, 47807, 47808, 47823, 47824,
         "Invalid udpPort: ", "Invalid udpPort: ", " (must be 47808-47823)", "udpPort"},
        {"macAddress", DeviceIp, -1, 0, 127, 128,
         "Invalid IP macAddress: ", "Invalid IP macAddress: ", " (must be 0-127)", "macAddress"},
        {"mstpMacAddress", ObjectMstp, -1, 0, 127, 128,
         "Invalid mstpMacAddress: ", "Invalid mstpMacAddress: ", " (must be 0-127)", "mstpMacAddress"},
    };
    for (const auto& e : kEdges) {
        const std::string key = e.key;
        // Both limits belong to the range, so these must be accepted with no log line.
        Check(Accepted(key + " at its minimum", e.kind, {{key, e.min}}));
        Check(Accepted(key + " at its maximum", e.kind, {{key, e.max}}));
        Check(Refused(key + " below", e.kind, {{key, e.below}}, {5, key, e.subject + " is below minimum."},
                      {"WARN " + e.belowLog + std::to_string(e.below) + e.range}));
        Check(Refused(key + " above", e.kind, {{key, e.above}}, {4, key, e.subject + " exceeds maximum."},
                      {"WARN " + e.aboveLog + std::to_string(e.above) + e.range}));
        // Null removes the member in Check, so this tests absence. It gives code 8, not the code
        // of a range error.
        Check(Refused(key + " missing", e.kind, {{key, nullptr}},
                      {8, key, "Missing or invalid '" + key + "' field."},
                      {"WARN Missing required JSON field: " + key}));
        // A fraction is no address, instance or network: refused, never cut to the number below it.
        for (const nlohmann::json& fraction :
             {nlohmann::json(static_cast<double>(e.min) + 0.5), nlohmann::json(std::to_string(e.min) + ".5"),
              nlohmann::json(std::to_string(e.max) + "e-1")}) {
            // The three spellings are a JSON number, a decimal text and a text with an exponent.
            // For udpPort the last is "47823e-1", which is 4782.3: below the minimum of 47808, yet
            // answered as not whole, so that test comes before the range test. The exponent form
            // needs a maximum that does not end in 0, because a value such as "120e-1" would be
            // the whole number 12.
            Check(Refused(key + " " + fraction.dump(), e.kind, {{key, fraction}},
                          {3, key, key + " must be a whole number."},
                          {"WARN Invalid " + key + ": not a whole number"}));
        }
    }
    // baudRate has a list of permitted values instead of a range, so it has no row in the table;
    // the rule about fractions holds for it all the same.
    Check(Refused("baud rate with a fraction", DeviceMstp, {{"baudRate", 38400.5}},
                  {3, "baudRate", "baudRate must be a whole number."},
                  {"WARN Invalid baudRate: not a whole number"}));
    // The complete set that MS/TP accepts, the same six rates that the refusal text below lists
    // for the client.
    for (int rate : {9600, 19200, 38400, 57600, 76800, 115200}) {
        Check(Accepted("baud rate " + std::to_string(rate), DeviceMstp, {{"baudRate", rate}}));
    }
    // RS-485 rates of Modbus RTU only.
    for (int rate : {1200, 2400, 4800}) {
        const std::string text = std::to_string(rate);
        // These rates get their own message, which names the usable ones, while 14400 below is
        // refused as no RS-485 rate at all. A change to either list of rates has to keep the two
        // answers apart.
        Check(
            Refused("baud rate " + text, DeviceMstp, {{"baudRate", rate}},
                    {3, "baudRate",
                     "baudRate " + text +
                         " is not a rate BACnet MS/TP can run: 9600, 19200, 38400, 57600, 76800 or 115200."},
                    {"WARN MS/TP cannot run at baudRate " + text}));
    }
    Check(Refused("baud rate 14400", ObjectMstp, {{"baudRate", 14400}},
                  {3, "baudRate", "baudRate is not a valid RS-485 baud rate."},
                  {"WARN Invalid MSTP baudRate: 14400"}));
    // Absence is answered as for the ranged members, with code 8 and the same form of log line.
    Check(Refused("baud rate missing", ObjectMstp, {{"baudRate", nullptr}},
                  {8, "baudRate", "Missing or invalid 'baudRate' field."},
                  {"WARN Missing required JSON field: baudRate"}));
}

// A whole number is read however a client spells it: as a text, as a number with a zero fraction.
TEST(BacnetSettingsBody, WholeNumbersInAnySpelling) {
    // The spellings include surrounding spaces, a plus sign and an exponent: "70e-1" is 7 and
    // passes, since the value has to be whole, not the notation.
    for (const nlohmann::json& seven :
         {nlohmann::json(7), nlohmann::json(7.0), nlohmann::json("7"), nlohmann::json(" 7 "),
          nlohmann::json("+7"), nlohmann::json("7.0"), nlohmann::json("70e-1")}) {
        SCOPED_TRACE(seven.dump());
        // mstpMacAddress is read with the MS/TP protocol only, so the kind must be one of the two
        // MS/TP kinds; with an IP kind the value would be ignored.
        nlohmann::json body = FullSettings(ObjectMstp);
        body["mstpMacAddress"] = seven;
        RecordingLogger log;
        const auto result = AbsBacnetSettings::FromJsonObject(Body(body.dump()), log);
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AbsBacnetSettings>>(result)) << seven.dump();
        // The JSON library compares an integer and a float by value, so this checks the number 7,
        // not how it is stored.
        EXPECT_EQ(std::get<std::shared_ptr<AbsBacnetSettings>>(result)->ToJson()["mstpMacAddress"], 7);
        // An unusual spelling is accepted without a log line.
        EXPECT_TRUE(log.plainLines().empty());
    }
}

// What the store holds is what the settings show: a station number written by hand outside 0..127 is
// never shown as another, wrapped one.
TEST(BacnetSettingsStored, AStoredStationNumberIsShownAsStored) {
    RecordingLogger log;
    // The values around a byte's limits expose a narrowing to 8 bits: unsigned, -1 would be shown
    // as 255, 256 as 0 and 300 as 44. The factories take them as they are and log nothing,
    // although a client's body with the same numbers is refused.
    for (const int stored : {-1, 128, 255, 256, 300}) {
        EXPECT_EQ(BacnetSettingsObjectMstp::Create(7, 3, 38400, stored, log)->ToJson()["mstpMacAddress"],
                  stored);
        EXPECT_EQ(BacnetSettingsDeviceMstp::Create(7, 3, 10001, 20001, 4, 38400, stored, log)
                      ->ToJson()["mstpMacAddress"],
                  stored);
    }
    EXPECT_TRUE(log.plainLines().empty());
}

// Unlike the station number, the baud rate is checked by the MS/TP factories, which return null
// and log the stored value. Their callers must test the result before using it. The IP factories
// have no baud rate and take no logger.
TEST(BacnetSettingsStored, FactoriesCheckTheStoredBaudRate) {
    RecordingLogger log;
    EXPECT_EQ(BacnetSettingsObjectMstp::Create(7, 3, 14400, 2, log), nullptr);
    EXPECT_EQ(BacnetSettingsDeviceMstp::Create(7, 3, 10001, 20001, 4, 1000, 2, log), nullptr);
    // The log is shared by both calls, so the order of its lines follows the order of the calls
    // above.
    EXPECT_EQ(log.plainLines(),
              (Lines{"WARN Invalid stored MSTP baudRate: 14400", "WARN Invalid stored MSTP baudRate: 1000"}));
    // Fixes which argument ends up in which member. The arguments are plain numbers that the
    // compiler would let a caller swap, and here they differ from one another, so an exchange
    // shows in the JSON.
    EXPECT_EQ(
        BacnetSettingsObjectMstp::Create(7, 3, 76800, 2, log)->ToJson(),
        Json(R"({"mode": "objectMode", "protocol": "bacnetMstp", "gatewayInstance": 7, "bacnetNetwork": 3,
                       "baudRate": 76800, "mstpMacAddress": 2})"));
    // The device kinds take the two instance bases and the virtual network after the network
    // number, before the values of the datalink.
    EXPECT_EQ(BacnetSettingsDeviceIp::Create(7, 3, 10001, 20001, 4, 47810, 9)->ToJson(),
              Json(R"({"mode": "deviceMode", "protocol": "bacnetIp", "gatewayInstance": 7, "bacnetNetwork": 3,
                       "tavrinTxInstanceBase": 10001, "thirdPartyTxInstanceBase": 20001, "virtualBacnetNetwork": 4,
                       "udpPort": 47810, "macAddress": 9})"));
    EXPECT_EQ(BacnetSettingsObjectIp::Create(7, 3, 47810, 9)->isIp(), true);
    EXPECT_EQ(BacnetSettingsDeviceMstp::Create(7, 3, 10001, 20001, 4, 9600, 2, log)->isDeviceMode(), true);
}

// The items in the order they are written, with the values of the stored test bodies.
const std::vector<std::string> kAllItems = {
    "bacnet.gateway.device-instance",
    "bacnet.gateway.network",
    "bacnet.device-mode",
    "bacnet.object-mode",
    "bacnet.ip.enabled",
    "bacnet.mstp.enabled",
    "bacnet.vnet.device-instance.tavrin-base",
    "bacnet.vnet.device-instance.third-party-base",
    "bacnet.vnet.network",
    "bacnet.ip.port",
    "bacnet.ip.mac",
    "rs485.baudrate",
    "bacnet.mstp.address",
    "bacnet.mstp.max-master",
    "bacnet.mstp.max-tx-per-token",
};

using BacnetSettingsConf = ConfDbFixture;

TEST_F(BacnetSettingsConf, ObjectModeMstpLeavesTheDeviceItems) {
    // The expectation starts from a snapshot of all the items and changes just those that should
    // be written. The three "bacnet.vnet" items, the two IP items and the last two MS/TP items
    // keep their earlier values and so prove that ToConf leaves them alone.
    const auto before = values(kAllItems);
    RecordingLogger log;
    const auto settings = BacnetSettingsObjectMstp::Create(4000, 7, 57600, 9, log);
    ASSERT_TRUE(settings);
    ASSERT_TRUE(settings->ToConf(*conf));
    auto want = before;
    want["bacnet.gateway.device-instance"] = "4000";
    want["bacnet.gateway.network"] = "7";
    // Mode and protocol are each stored as a pair of opposite flags. Both halves are written, so
    // switching from device mode to object mode cannot leave the two set together.
    want["bacnet.device-mode"] = "0";
    want["bacnet.object-mode"] = "1";
    want["bacnet.ip.enabled"] = "0";
    want["bacnet.mstp.enabled"] = "1";
    want["rs485.baudrate"] = "57600";
    want["bacnet.mstp.address"] = "9";
    EXPECT_EQ(values(kAllItems), want);
    // These are the lines of the fixture's loggers, not of the local log that was passed to
    // Create.
    EXPECT_TRUE(lines().empty()) << loggers.sink->all();
}

TEST_F(BacnetSettingsConf, DeviceModeIpWritesEveryItemOfItsParts) {
    const auto before = values(kAllItems);
    const auto settings = BacnetSettingsDeviceIp::Create(4000, 7, 30001, 40001, 8, 47820, 12);
    // Reached through a part, the whole body is stored.
    const qim::panel::BacnetProtocolIpSettings& part = *settings;
    ASSERT_TRUE(part.ToConf(*conf));
    auto want = before;
    want["bacnet.gateway.device-instance"] = "4000";
    want["bacnet.gateway.network"] = "7";
    want["bacnet.device-mode"] = "1";
    want["bacnet.object-mode"] = "0";
    want["bacnet.ip.enabled"] = "1";
    want["bacnet.mstp.enabled"] = "0";
    want["bacnet.vnet.device-instance.tavrin-base"] = "30001";
    want["bacnet.vnet.device-instance.third-party-base"] = "40001";
    want["bacnet.vnet.network"] = "8";
    want["bacnet.ip.port"] = "47820";
    want["bacnet.ip.mac"] = "12";
    // The RS-485 baud rate and the MS/TP items are still as in the snapshot: choosing IP switches
    // MS/TP off through its flag but keeps its settings.
    EXPECT_EQ(values(kAllItems), want);
}

TEST_F(BacnetSettingsConf, WritesInOrderAndStopsAtTheFirstFailure) {
    const auto deviceIp = BacnetSettingsDeviceIp::Create(4000, 7, 30001, 40001, 8, 47820, 12);
    RecordingLogger log;
    const auto objectMstp = BacnetSettingsObjectMstp::Create(4000, 7, 57600, 9, log);
    // Within this test the name hides the function Written above. The struct holds raw pointers,
    // so the two settings objects created before it have to outlive the table.
    struct Written {
        const AbsBacnetSettings* settings;
        std::vector<std::string> order;
    };
    // The order lists are part of the expectation: they decide which items count as later than the
    // failing one. A new item in ToConf needs its place here, at the position where it is written.
    const Written kBodies[] = {
        {deviceIp.get(),
         {"bacnet.gateway.device-instance", "bacnet.gateway.network", "bacnet.device-mode",
          "bacnet.object-mode", "bacnet.ip.enabled", "bacnet.mstp.enabled",
          "bacnet.vnet.device-instance.tavrin-base", "bacnet.vnet.device-instance.third-party-base",
          "bacnet.vnet.network", "bacnet.ip.port", "bacnet.ip.mac"}},
        {objectMstp.get(),
         {"bacnet.gateway.device-instance", "bacnet.gateway.network", "bacnet.device-mode",
          "bacnet.object-mode", "bacnet.ip.enabled", "bacnet.mstp.enabled", "rs485.baudrate",
          "bacnet.mstp.address"}},
    };
    // Taken while every row exists; it is both the reference for the comparison and the state that
    // is restored after each round.
    const auto original = values(kAllItems);
    for (const auto& body : kBodies) {
        // Each item fails in turn: the ones before it are written, the ones after it are not.
        for (std::size_t failing = 0; failing < body.order.size(); ++failing) {
            const std::string& key = body.order[failing];
            SCOPED_TRACE(key);
            // Setting an item whose row is gone fails, so removing the row makes ToConf fail at
            // exactly this item.
            removeRow(key);
            // Clears what earlier rounds logged, so the lines below belong to this call alone.
            loggers.sink->clear();
            EXPECT_FALSE(body.settings->ToConf(*conf));
            // One failure gives two lines, the first about the missing key and the second about
            // the item that could not be set. More lines would mean that writing went on to
            // another failure.
            EXPECT_EQ(lines(), (Lines{"ERROR Key '" + key + "' not found",
                                      "ERROR Failed to set configuration item:" + key}));
            auto after = values(kAllItems);
            for (std::size_t i = 0; i < body.order.size(); ++i) {
                // With failing = 2, the missing row is "bacnet.device-mode", and the comparison
                // runs from "bacnet.object-mode" to the end of the list.
                if (i > failing) {
                    EXPECT_EQ(after[body.order[i]], original.at(body.order[i]))
                        << body.order[i] << " was written";
                }
            }
            // The fixture reports a missing row as "NULL", so this shows that the failed write did
            // not create the row.
            EXPECT_EQ(after[key], "NULL");
            // Brings back the removed row and undoes the writes of this round. Without it the next
            // round would fail at the old item or compare against changed values.
            restore(original);
        }
    }
}

TEST_F(BacnetSettingsConf, AFailedWriteInsideATransactionLeavesEveryItem) {
    const auto before = values(kAllItems);
    // The port is the tenth item this kind writes, so nine writes succeed before the failure and
    // there is something to roll back.
    removeRow("bacnet.ip.port");
    const auto settings = BacnetSettingsDeviceIp::Create(4000, 7, 30001, 40001, 8, 47820, 12);
    // ToConf on its own keeps the writes made before a failure. Returning its false from the
    // callback is what makes the transaction undo them, so a caller that wants all or nothing has
    // to wrap it like this.
    EXPECT_FALSE(conf->runInTransaction("bacnet-settings-update", [&] { return settings->ToConf(*conf); }));
    auto want = before;
    // The snapshot is older than the removal of the row, and the removal happened outside the
    // transaction, so the rollback does not bring it back.
    want["bacnet.ip.port"] = "NULL";
    EXPECT_EQ(values(kAllItems), want);
}

}  // namespace
