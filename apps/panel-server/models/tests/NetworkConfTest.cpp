/*
 * Checks the network settings on their way between JSON bodies, the NetworkConf model and the
 * configuration database. A single address is tested first, then whole bodies, then reading with
 * FromConf and writing with ToConf on the database of ConfDbFixture. One rule runs through the
 * tests: a static setup needs address, mask and gateway, while with DHCP on an incomplete or
 * invalid set is dropped and the model keeps just the flag. ToConf writes item by item, so the
 * caller has to wrap it in a transaction to get all or nothing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/NetworkConf.h"
#include "apps/panel-server/models/tests/ConfDbFixture.h"
#include "apps/panel-server/models/tests/ModelTestSupport.h"

using qim::panel::ClearNetworkModel;
using qim::panel::IpAddressType;
using qim::panel::NetworkConf;
using qim::panel::NetworkConfBase;
using qim::panel::readIpAddressField;
using qim::panel::testing::Body;
using qim::panel::testing::ConfDbFixture;
using qim::panel::testing::ErrorOf;
using qim::panel::testing::Json;
using qim::testing::RecordingLogger;
using Lines = std::vector<std::string>;

namespace {

// The items that ToConf writes, in its order of writing; the rollback test relies on the mask
// coming after the address and before the gateway.
const std::vector<std::string> kNetworkItems = {"network.dhcp.enabled", "network.static.ip",
                                                "network.static.mask", "network.static.gateway"};

// Runs each text through both ways in, FromData for stored values and readIpAddressField for JSON
// members, which must agree on what is valid.
TEST(IpAddressText, Table) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Four parts from 0 to 255 are needed, with no blanks around them. A part may be 0 but not 000
    // or 005, so a leading zero is refused even where the number itself would fit.
    const Case kCases[] = {
        {"192.168.1.10", true},
        {"10.0.0.1", true},
        {"0.0.0.0", true},
        // Dotted decimal only: "010" is 8 to a reader of octal.
        {"010.0.0.1", false},
        {"192.168.001.010", false},
        {"192.168.1.005", false},
        {"000.000.000.000", false},
        {"255.255.255.255", true},
        {"256.1.1.1", false},
        {"1.2.3", false},
        {" 192.168.1.10", false},
        {"192.168.1.10 ", false},
        {"1.2.3.4.5", false},
        {"1..2.3", false},
        {"0001.2.3.4", false},
        {"", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        RecordingLogger log;
        const auto fromData = IpAddressType::FromData(c.text, log);
        const auto fromJson =
            readIpAddressField(Body(nlohmann::json{{"ip", c.text}}.dump()), "ip", log, true);
        // These two checks must stop the test, because fromData is dereferenced below.
        ASSERT_EQ(fromData.has_value(), c.valid);
        ASSERT_EQ(fromJson.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(fromData->ToJson(), c.text);  // kept as given
            EXPECT_TRUE(log.plainLines().empty());
        } else {
            // The first line comes from FromData, the other two from the field reader, in the
            // order of the calls above. The last line is DEBUG here, while the NetworkConf bodies
            // below get the same message as WARN.
            EXPECT_EQ(log.plainLines(), (Lines{"ERROR Invalid value from data: " + c.text,
                                               "WARN Invalid value for JSON key: ip",
                                               "DEBUG Invalid value from JSON key: ip"}));
        }
    }
}

TEST(NetworkConfBody, Table) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> want;  // the model's JSON
        Lines wantLines;
    };
    // A valid address and mask without braces, so that a case can add its own flag and gateway.
    const std::string kStatic = R"("ipAddress": "192.168.1.10", "subnetMask": "255.255.255.0")";
    const Case kCases[] = {
        {"static",
         R"({"dhcp": false, )" + kStatic + R"(, "gateway": "192.168.1.1"})",
         R"({"dhcp": false, "ipAddress": "192.168.1.10", "subnetMask": "255.255.255.0", "gateway": "192.168.1.1"})",
         {}},
        {"DHCP with all addresses",
         R"({"dhcp": true, )" + kStatic + R"(, "gateway": "10.0.0.1"})",
         R"({"dhcp": true, "ipAddress": "192.168.1.10", "subnetMask": "255.255.255.0", "gateway": "10.0.0.1"})",
         {}},
        {"static with a gateway part 256",
         R"({"dhcp": false, )" + kStatic + R"(, "gateway": "192.168.1.256"})",
         std::nullopt,
         {"WARN Invalid value for JSON key: gateway", "WARN Invalid value from JSON key: gateway"}},
        {"DHCP with only an address",
         R"({"dhcp": true, "ipAddress": "192.168.1.10"})",
         R"({"dhcp": true})",
         {"WARN Missing field: subnetMask", "WARN Invalid value from JSON key: subnetMask"}},
        {"DHCP alone",
         R"({"dhcp": true})",
         R"({"dhcp": true})",
         {"WARN Missing field: ipAddress", "WARN Invalid value from JSON key: ipAddress"}},
        {"static with the address a number",
         R"({"dhcp": false, "ipAddress": 3232235786, "subnetMask": "255.0.0.0",
           "gateway": "10.0.0.1"})",
         std::nullopt,
         {"WARN Error parsing JSON field 'ipAddress': value is not string",
          "WARN Invalid value from JSON key: ipAddress"}},
        {"static with a leading blank",
         R"({"dhcp": false, "ipAddress": " 10.0.0.2", "subnetMask": "255.0.0.0",
           "gateway": "10.0.0.1"})",
         std::nullopt,
         {"WARN Invalid value for JSON key: ipAddress", "WARN Invalid value from JSON key: ipAddress"}},
        {"dhcp a string",
         R"({"dhcp": "true"})",
         std::nullopt,
         {"DEBUG Error parsing JSON field 'dhcp': value is not boolean",
          "WARN Error parsing JSON for NetworkConf: Invalid base configuration"}},
        {"empty object",
         R"({})",
         std::nullopt,
         {"DEBUG Missing field: dhcp",
          "WARN Error parsing JSON for NetworkConf: Invalid base configuration"}},
        {"a bare number",
         R"(7)",
         std::nullopt,
         {"WARN Error parsing JSON for NetworkConf: value is not a container",
          "WARN Error parsing JSON for NetworkConf: Invalid base configuration"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto model = NetworkConf::FromJsonObject(Body(c.body), log);
        // Ends the test on a mismatch, since both the model and the expected text are dereferenced
        // next.
        ASSERT_EQ(model != nullptr, c.want.has_value());
        if (model) {
            EXPECT_EQ(model->ToJson(), Json(*c.want));
        }
        // TRACE lines are not filtered out here, so a new line at that level would fail the test
        // too.
        EXPECT_EQ(log.plainLines(), c.wantLines);
    }
}

TEST(NetworkConfBody, BaseAndClearBodies) {
    RecordingLogger log;
    EXPECT_EQ(NetworkConfBase::FromJsonObject(Body(R"({"dhcp": true})"), log)->ToJson(),
              Json(R"({"dhcp": true})"));
    // The number 1 does not count as true; the flag has to be a JSON boolean.
    EXPECT_FALSE(NetworkConfBase::FromJsonObject(Body(R"({"dhcp": 1})"), log));
    EXPECT_EQ(log.plainLines(), Lines{"DEBUG Error parsing JSON field 'dhcp': value is not boolean"});

    // Drops the line of the base body, so that the next comparison sees those of ClearNetworkModel
    // alone.
    log.clear();
    // A false flag still gives a model. The caller has to ask clearAll() and must not take a
    // non-null result as consent to clear.
    EXPECT_EQ(ClearNetworkModel::FromJsonObject(Body(R"({"clearAll": false})"), log)->ToJson(),
              Json(R"({"clearAll": false})"));
    EXPECT_TRUE(ClearNetworkModel::FromJsonObject(Body(R"({"clearAll": true})"), log)->clearAll());
    EXPECT_FALSE(ClearNetworkModel::FromJsonObject(Body(R"({"clearAll": "yes"})"), log));
    EXPECT_FALSE(ClearNetworkModel::FromJsonObject(Body(R"({})"), log));
    EXPECT_EQ(log.plainLines(), (Lines{"DEBUG Error parsing JSON field 'clearAll': value is not boolean",
                                       "DEBUG Missing field: clearAll"}));
    // Input that is no JSON object raises an exception here, whereas NetworkConf logs a warning
    // for a bare number and returns null. Callers of ClearNetworkModel need to catch it.
    EXPECT_EQ(ErrorOf([&] { ClearNetworkModel::FromJsonObject(Body("[true"), log); }), "invalid json object");
    EXPECT_EQ(ErrorOf([&] { ClearNetworkModel::FromJsonObject(Body("true"), log); }),
              "value is not a container");
}

using NetworkConfStore = ConfDbFixture;

TEST_F(NetworkConfStore, ReadsTheStoredSettings) {
    struct Case {
        const char* name;
        // Written as SQL literals, so texts bring their own single quotes and the flag stands
        // without them.
        std::string dhcp, ip, mask, gateway;  // SQL values
        std::optional<std::string> want;
        Lines wantLines;  // of the store's and the reader's loggers together
    };
    // An invalid address is tolerated with DHCP on and fatal with DHCP off, as for JSON bodies. A
    // stored flag of 2 is neither 0 nor 1; it is reported as a missing item and gives no model,
    // even though the three addresses are valid.
    const Case kCases[] = {
        {"all valid, DHCP off",
         "0",
         "'10.0.0.2'",
         "'255.0.0.0'",
         "'10.0.0.1'",
         R"({"dhcp": false, "ipAddress": "10.0.0.2", "subnetMask": "255.0.0.0", "gateway": "10.0.0.1"})",
         {}},
        {"all valid, DHCP on",
         "1",
         "'10.0.0.2'",
         "'255.0.0.0'",
         "'10.0.0.1'",
         R"({"dhcp": true, "ipAddress": "10.0.0.2", "subnetMask": "255.0.0.0", "gateway": "10.0.0.1"})",
         {}},
        {"empty address, DHCP on",
         "1",
         "''",
         "'255.0.0.0'",
         "'10.0.0.1'",
         R"({"dhcp": true})",
         {"ERROR Invalid value from data: ", "WARN Invalid required value for networkStaticIp"}},
        {"empty address, DHCP off",
         "0",
         "''",
         "'255.0.0.0'",
         "'10.0.0.1'",
         std::nullopt,
         {"ERROR Invalid value from data: ", "WARN Invalid required value for networkStaticIp"}},
        {"bad gateway, DHCP off",
         "0",
         "'10.0.0.2'",
         "'255.0.0.0'",
         "'1.2.3'",
         std::nullopt,
         {"ERROR Invalid value from data: 1.2.3", "WARN Invalid required value for networkStaticGateway"}},
        {"DHCP stored as 2",
         "2",
         "'10.0.0.2'",
         "'255.0.0.0'",
         "'10.0.0.1'",
         std::nullopt,
         {"WARN Configuration item missing:network.dhcp.enabled",
          "WARN Failed to get base network configuration from ConfManager"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The database lives through the whole loop, so each case sets all four items and inherits
        // nothing from the one before.
        store("network.dhcp.enabled", c.dhcp);
        store("network.static.ip", c.ip);
        store("network.static.mask", c.mask);
        store("network.static.gateway", c.gateway);
        // Has to come after the stores and before the read, so that the lines compared below
        // belong to FromConf alone.
        loggers.sink->clear();
        // The reader's own lines go to the same sink as the store's.
        const auto model = NetworkConf::FromConf(*conf, *loggers.manager.createSubLogger(0));
        ASSERT_EQ(model != nullptr, c.want.has_value());
        if (model) {
            EXPECT_EQ(model->ToJson(), Json(*c.want));
        }
        EXPECT_EQ(lines(), c.wantLines);
    }
    // Relies on the last case, which leaves the flag at 2: the base settings cannot be read from
    // it either.
    EXPECT_FALSE(NetworkConfBase::FromConf(*conf));
}

TEST_F(NetworkConfStore, WritesTheFourItemsWithoutMarkingTheReboot) {
    RecordingLogger log;
    const auto model = NetworkConf::FromJsonObject(
        Body(
            R"({"dhcp": false, "ipAddress": "10.1.2.3", "subnetMask": "255.255.0.0", "gateway": "10.1.0.1"})"),
        log);
    ASSERT_TRUE(model);
    ASSERT_TRUE(model->ToConf(*conf));
    // values() gives SQL literals back: false is stored as 0, and the texts carry quotes.
    EXPECT_EQ(values(kNetworkItems),
              (std::map<std::string, std::string>{{"network.dhcp.enabled", "0"},
                                                  {"network.static.ip", "'10.1.2.3'"},
                                                  {"network.static.mask", "'255.255.0.0'"},
                                                  {"network.static.gateway", "'10.1.0.1'"}}));

    // DHCP alone keeps the static address for a later switch back.
    const auto dhcpOnly =
        NetworkConf::FromJsonObject(Body(R"({"dhcp": true, "ipAddress": "10.9.9.9"})"), log);
    ASSERT_TRUE(dhcpOnly);
    ASSERT_TRUE(dhcpOnly->ToConf(*conf));
    EXPECT_EQ(values(kNetworkItems),
              (std::map<std::string, std::string>{{"network.dhcp.enabled", "1"},
                                                  {"network.static.ip", "'10.1.2.3'"},
                                                  {"network.static.mask", "'255.255.0.0'"},
                                                  {"network.static.gateway", "'10.1.0.1'"}}));
    // The warnings about the missing mask went to the local log, so a line in the sink would have
    // to come from the store.
    EXPECT_TRUE(lines().empty()) << loggers.sink->all();
}

TEST_F(NetworkConfStore, AFailedWriteHalfwayIsRolledBackByTheTransaction) {
    const auto before = values(kNetworkItems);
    // With its row gone, writing the mask fails. That is the third of four writes, so the flag and
    // the address have already been written by then.
    removeRow("network.static.mask");
    const NetworkConf model(false, *IpAddressType::Validate("10.1.2.3"),
                            *IpAddressType::Validate("255.255.0.0"), *IpAddressType::Validate("10.1.0.1"));

    // ToConf returns false inside the callback; the transaction then undoes the first two writes
    // and returns false itself.
    EXPECT_FALSE(conf->runInTransaction("network-config-update", [&] { return model.ToConf(*conf); }));
    auto want = before;
    // The row was removed before the transaction began, so the rollback does not bring it back,
    // and values() shows NULL for it.
    want["network.static.mask"] = "NULL";
    EXPECT_EQ(values(kNetworkItems), want);
    // A single error shows that the failed item was tried once, with no second attempt.
    EXPECT_EQ(loggers.sink->count("[ERROR] [conf] Failed to set configuration item:network.static.mask"), 1)
        << loggers.sink->all();

    // Without a transaction the items before the failure stay written.
    loggers.sink->clear();
    // The same model and the same failure, this time called directly.
    EXPECT_FALSE(model.ToConf(*conf));
    const auto after = values(kNetworkItems);
    EXPECT_EQ(after.at("network.dhcp.enabled"), "0");
    EXPECT_EQ(after.at("network.static.ip"), "'10.1.2.3'");
    // ToConf stops at the mask, so the gateway behind it keeps its old value. The result is a mix
    // of old and new settings, which is why a caller needs the transaction.
    EXPECT_EQ(after.at("network.static.gateway"), before.at("network.static.gateway"));
}

}  // namespace
