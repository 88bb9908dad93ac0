/*
 * Checks the conversions of LoRaWAN versions and regional parameters, the reading of a whole
 * mapping document, and the protobuf helpers. Most tests compare the result and also the exact
 * lines caught by a RecordingLogger, so rewording a message breaks them. The mapping tests start
 * from one JSON fixture on disk; the failure table edits a parsed copy of it in memory, one fault
 * per case, and expects the chain of messages that fault causes.
 */
#include <gtest/gtest.h>

#include <google/protobuf/timestamp.pb.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/device.pb.h"
#include "api/device_profile.pb.h"
#include "bridge/model/ChirpstackLorawanVersion.h"
#include "bridge/model/ChirpstackRegionalParameters.h"
#include "bridge/model/MappingModel.h"
#include "bridge/model/ProtobufUtil.h"
#include "integration/integration.pb.h"
#include "testing/RecordingLogger.h"

namespace qim::bridge::model {
namespace {

using Lines = std::vector<std::string>;
using qim::testing::RecordingLogger;

// An accepted text makes the full round: to its number, back to text, to the ChirpStack number and
// back again. The refused texts show that the match is exact, since a trailing space, a "v" prefix
// or the LORAWAN_1_0_3 spelling is enough to fail.
TEST(ChirpstackLorawanVersionTest, TextTable) {
    struct Case {
        std::string text;
        // Empty for a text that must be refused.
        std::optional<int> want;
    };
    const std::vector<Case> cases = {
        {"1.0.0", 0}, {"1.0.1", 1},  {"1.0.2", 2},   {"1.0.3", 3},   {"1.0.4", 4},          {"1.1.0", 5},
        {"1.0", {}},  {"1.2.0", {}}, {"1.0.3 ", {}}, {"v1.0.3", {}}, {"LORAWAN_1_0_3", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new logger for each case keeps the lines of one case out of the comparison of the
        // next.
        RecordingLogger log;
        const auto got = ChirpstackLorawanVersion::FromString(c.text, log);
        // A mismatch ends the test here, so the optional want is read below only when it holds a
        // number.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->number(), *c.want);
            EXPECT_EQ(ChirpstackLorawanVersion::ToString(*got, log), c.text);
            EXPECT_EQ(got->toChirpstack(log), *c.want);
            EXPECT_EQ(ChirpstackLorawanVersion::FromChirpstack(*c.want, log), got);
            // Covers the whole round trip, so none of the conversions above may log for a known
            // version.
            EXPECT_TRUE(log.plainLines().empty());
        } else {
            EXPECT_EQ(log.plainLines(), (Lines{"WARN LoRaWAN version '" + c.text + "' not implemented"}));
        }
    }
}

// The two directions treat an unknown number differently. The 9 kept by the constructor still
// prints, as LORAWAN_1_0_0 after two warnings, while the ChirpStack number 7 gives no version at
// all and ends in an error.
TEST(ChirpstackLorawanVersionTest, UnknownValues) {
    RecordingLogger log;
    EXPECT_EQ(ChirpstackLorawanVersion::ToString(ChirpstackLorawanVersion(9), log), "LORAWAN_1_0_0");
    EXPECT_EQ(log.plainLines(), (Lines{"WARN LoRaWAN version '9' not implemented",
                                       "WARN LoRaWAN version 'ToChirpstack' not implemented"}));
    log.clear();
    EXPECT_FALSE(ChirpstackLorawanVersion::FromChirpstack(7, log));
    EXPECT_EQ(log.plainLines(),
              (Lines{"WARN LoRaWAN version '' not implemented", "ERROR Invalid value from data: 7"}));
}

// Refusals are not reported alike here: RP002_1_0_5 gives a warning, while "C", the lower-case
// spelling and the empty text are refused without a line. The lines column pins down that
// difference.
TEST(ChirpstackRegionalParametersTest, TextTable) {
    struct Case {
        std::string text;
        std::optional<int> want;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"A", 0, {}},
        {"B", 1, {}},
        {"RP002_1_0_0", 2, {}},
        {"RP002_1_0_1", 3, {}},
        {"RP002_1_0_2", 4, {}},
        {"RP002_1_0_3", 5, {}},
        {"RP002_1_0_4", 6, {}},
        {"RP002_1_0_5", {}, {"WARN Regional parameters 'RP002_1_0_5' not implemented"}},
        {"rp002_1_0_4", {}, {}},
        {"C", {}, {}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RecordingLogger log;
        const auto got = ChirpstackRegionalParameters::FromString(c.text, log);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        // Compared before the other conversions run, so these lines belong to FromString alone.
        EXPECT_EQ(log.plainLines(), c.lines);
        if (got) {
            EXPECT_EQ(got->number(), *c.want);
            EXPECT_EQ(got->toString(log), c.text);
            EXPECT_EQ(got->toChirpstack(log), *c.want);
            EXPECT_EQ(ChirpstackRegionalParameters::FromChirpstack(*c.want, log), got);
            // An accepted text has no expected lines, so this shows that the conversions back
            // added none either.
            EXPECT_TRUE(log.plainLines().empty());
        }
    }
}

// Number 9 prints as "A" after one warning. Reading from ChirpStack gives nothing for 7 or 12, but
// the warning for 7 names RP002_1_0_5 while the one for 12 has an empty name.
TEST(ChirpstackRegionalParametersTest, UnknownValues) {
    RecordingLogger log;
    EXPECT_EQ(ChirpstackRegionalParameters(9).toString(log), "A");
    EXPECT_EQ(log.plainLines(), (Lines{"WARN Regional parameters 'ToChirpstack' not implemented"}));
    log.clear();
    EXPECT_FALSE(ChirpstackRegionalParameters::FromChirpstack(7, log));
    EXPECT_FALSE(ChirpstackRegionalParameters::FromChirpstack(12, log));
    EXPECT_EQ(
        log.plainLines(),
        (Lines{"WARN Regional parameters 'RP002_1_0_5' not implemented", "ERROR Invalid value from data: 7",
               "WARN Regional parameters '' not implemented", "ERROR Invalid value from data: 12"}));
}

// A file that cannot be opened yields an empty string here, so the failure shows up only where the
// text is parsed; in the failure table nlohmann::json::parse throws on it.
std::string ownBrandFixture() {
    std::ifstream in(std::string(BRIDGE_MODEL_TEST_DATA) + "/own-brand/mapping.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Apart from the name, which is passed in, the expected values have to match mapping.json, so an
// edit to the fixture may need one here too.
TEST(MappingMetaTest, OwnBrandFixture) {
    RecordingLogger log;
    const auto model =
        MappingModel::FromProfileJson("Room sensor", ownBrandFixture(), DeviceType::TAVRIN, log);
    // The log is printed on failure because an empty result does not carry its reason.
    ASSERT_TRUE(model) << log.all();
    EXPECT_EQ(model->getName(), "Room sensor");
    EXPECT_EQ(model->getLorawanVersion(), ChirpstackLorawanVersion(ChirpstackLorawanVersion::V1_0_3));
    EXPECT_EQ(model->getRegionalParameters().toString(log), "RP002_1_0_3");
    EXPECT_EQ(model->getRegionalParameters().number(), 5);
    EXPECT_TRUE(model->getConfirmDownlinks().getValue());
    // Has to stop the test on a mismatch, since the next line indexes the first mapping.
    ASSERT_EQ(model->getMappings().size(), 2U);
    EXPECT_EQ(model->getMappings()[0].getFrameType(), FrameType::Uplink());
}

// The expected lines run from the innermost cause outwards. An uplink field without data_type, for
// instance, gives four errors and then two warnings, from the missing field up to the mapping as a
// whole. The third-party case leaves the document intact, so its refusal comes from the device
// type alone.
TEST(MappingMetaTest, FailureTable) {
    struct Case {
        const char* name;
        // Changes the parsed fixture in place before it is dumped back to text.
        std::function<void(nlohmann::json&)> edit;
        DeviceType deviceType;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"no meta",
         [](auto& d) { d.erase("meta"); },
         DeviceType::TAVRIN,
         {"ERROR Missing field: meta", "WARN Tavrin LoRaWAN version parsing failed"}},
        {"unknown version",
         [](auto& d) { d["meta"]["lorawan_version"] = "1.0.5"; },
         DeviceType::TAVRIN,
         {"WARN LoRaWAN version '1.0.5' not implemented", "ERROR Invalid value for JSON key: lorawan_version",
          "WARN Tavrin LoRaWAN version parsing failed"}},
        {"no version",
         [](auto& d) { d["meta"].erase("lorawan_version"); },
         DeviceType::TAVRIN,
         {"ERROR Missing field: lorawan_version", "WARN Tavrin LoRaWAN version parsing failed"}},
        {"RP002_1_0_5",
         [](auto& d) { d["meta"]["regional_parameters"] = "RP002_1_0_5"; },
         DeviceType::TAVRIN,
         {"WARN Regional parameters 'RP002_1_0_5' not implemented",
          "ERROR Invalid value for JSON key: regional_parameters",
          "WARN Tavrin regional parameters parsing failed"}},
        {"confirm as text",
         [](auto& d) { d["meta"]["confirmed_downlinks_config"] = "TRUE"; },
         DeviceType::TAVRIN,
         {"ERROR Error parsing JSON field 'confirmed_downlinks_config': [json.exception.type_error.302] type "
          "must be "
          "boolean, but is string",
          "WARN Tavrin confirm downlinks parsing failed"}},
        {"broken uplink",
         [](auto& d) { d["uplink"]["fields"][0].erase("data_type"); },
         DeviceType::TAVRIN,
         {"ERROR Missing field: data_type", "ERROR Invalid value from JSON key: data_type",
          "ERROR Mapping field parsing failed", "ERROR Error: JSON mapping parsing uplink fields failed.",
          "WARN Uplink mapping integration failed", "WARN Tavrin mapping parsing failed"}},
        {"third party",
         [](auto&) {},
         DeviceType::THIRD_PARTY,
         {"WARN Profile name parsing is not implemented for device type: thirdparty"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed again for each case, so that an edit cannot carry over to the next one.
        auto doc = nlohmann::json::parse(ownBrandFixture());
        c.edit(doc);
        RecordingLogger log;
        EXPECT_FALSE(MappingModel::FromProfileJson("p", doc.dump(), c.deviceType, log));
        Lines got;
        for (const auto& line : log.plainLines()) {
            // With a start position of 0, rfind matches only at the beginning of the line, which
            // makes it a prefix test. Lines of these two levels are dropped so that the table
            // lists warnings and errors without the tracing around them.
            if (line.rfind("TRACE ", 0) != 0 && line.rfind("DEBUG ", 0) != 0) {
                got.push_back(line);
            }
        }
        EXPECT_EQ(got, c.lines);
    }
}

// Two kinds of absence are kept apart: an event without tx_info gives an empty result, while one
// that has tx_info but no LoRa modulation gives 0. FSK falls in the second group even though it
// has a data rate.
TEST(ProtobufUtilTest, SpreadingFactorTable) {
    integration::UplinkEvent none;
    integration::UplinkEvent noModulation;
    // Setting one field through the mutable accessor is enough to make tx_info present.
    noModulation.mutable_tx_info()->set_frequency(868100000);
    integration::UplinkEvent fsk;
    fsk.mutable_tx_info()->mutable_modulation()->mutable_fsk()->set_datarate(50000);
    integration::UplinkEvent lora;
    lora.mutable_tx_info()->mutable_modulation()->mutable_lora()->set_spreading_factor(9);
    EXPECT_EQ(getUplinkSpreadingFactor(none), std::nullopt);
    EXPECT_EQ(getUplinkSpreadingFactor(noModulation), 0U);
    EXPECT_EQ(getUplinkSpreadingFactor(fsk), 0U);
    EXPECT_EQ(getUplinkSpreadingFactor(lora), 9U);
}

TEST(ProtobufUtilTest, MapToString) {
    api::DeviceProfile profile;
    EXPECT_EQ(protoMapToString(profile.tags()), "");
    (*profile.mutable_tags())["BRAND"] = "THIRD";
    EXPECT_EQ(protoMapToString(profile.tags()), "BRAND: THIRD");
    (*profile.mutable_tags())["CONFIRM_DOWNLINKS"] = "TRUE";
    const auto text = protoMapToString(profile.tags());
    // Protobuf maps have no defined iteration order, so both orders of the two tags are right.
    EXPECT_TRUE(text == "BRAND: THIRD, CONFIRM_DOWNLINKS: TRUE" ||
                text == "CONFIRM_DOWNLINKS: TRUE, BRAND: THIRD")
        << text;
}

// The last argument of protoMessageToJson chooses between one line and several. With false the
// logged text must equal the returned text; with true only the presence of a line break is
// checked.
TEST(ProtobufUtilTest, MessageToJson) {
    api::DeviceProfile profile;
    profile.set_name("Room sensor");
    profile.set_mac_version(common::LORAWAN_1_0_3);
    RecordingLogger log;
    const auto json = protoMessageToJson(profile, log, false);
    const auto parsed = nlohmann::json::parse(json);
    EXPECT_EQ(parsed.at("name"), "Room sensor");
    // The enum is printed by name, not number, and the field keeps its proto spelling, where
    // protobuf's JSON default would be macVersion.
    EXPECT_EQ(parsed.at("mac_version"), "LORAWAN_1_0_3");
    EXPECT_EQ(parsed.at("supports_otaa"), false);  // primitive fields are always printed
    EXPECT_EQ(log.plainLines(), (Lines{"TRACE JSON parsed as: " + json}));
    EXPECT_EQ(protoMessageToJson(profile, log, true).find('\n') != std::string::npos, true);
}

// Device keys, session keys and wrapped keys must never reach the log, whatever its level.
TEST(ProtobufUtilTest, KeysAreBlankedInTheLog) {
    // The same text goes into each key field set below, so one search can find a leak from any of
    // them.
    const std::string secret = "0123456789abcdef0123456789abcdef";
    api::CreateDeviceKeysRequest keys;
    keys.mutable_device_keys()->set_dev_eui("0011223344556677");
    keys.mutable_device_keys()->set_nwk_key(secret);
    keys.mutable_device_keys()->set_app_key(secret);
    api::GetDeviceActivationResponse activation;
    activation.mutable_device_activation()->set_app_s_key(secret);
    activation.mutable_device_activation()->set_f_nwk_s_int_key(secret);
    integration::UplinkEvent uplink;
    uplink.mutable_device_info()->set_dev_eui("0011223344556677");
    uplink.mutable_join_server_context()->mutable_app_s_key()->set_aes_key(secret);
    (*uplink.mutable_object()->mutable_fields())["app_key_hint"].set_string_value("decoded values stay");

    // The nested device keys are tested on their own as well as inside their request, so the
    // blanking cannot depend on the outer message type.
    const std::vector<const google::protobuf::Message*> messages = {&keys, &keys.device_keys(), &activation,
                                                                    &uplink};
    for (const auto* message : messages) {
        SCOPED_TRACE(message->GetDescriptor()->full_name());
        EXPECT_TRUE(protoMessageCanCarrySecrets(*message));
        RecordingLogger log;
        const auto json = protoMessageToJson(*message, log, false);
        // Parsing and dumping again removes optional JSON escapes, so the search below sees plain
        // characters. Two spellings are accepted because protobuf's JSON form writes string fields
        // as they are and bytes fields in base64.
        const auto full = nlohmann::json::parse(json).dump();
        // The caller still gets the whole message.
        EXPECT_TRUE(full.find(secret) != std::string::npos ||
                    full.find("MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=") != std::string::npos);
        // Guards the index on the next line and rules out a second message that could print the
        // key elsewhere.
        ASSERT_EQ(log.plainLines().size(), 1U);
        EXPECT_EQ(log.plainLines()[0].rfind("TRACE JSON parsed as: {", 0), 0U);
        EXPECT_EQ(log.all().find(secret), std::string::npos) << log.all();
        EXPECT_EQ(log.all().find("MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="), std::string::npos)
            << log.all();
    }
    RecordingLogger log;
    protoMessageToJson(keys, log, false);
    // Only the value is replaced: the field name stays in the log, and so does the dev_eui next to
    // it.
    EXPECT_NE(log.all().find(R"x("app_key":"(not logged)")x"), std::string::npos) << log.all();
    EXPECT_NE(log.all().find(R"x("dev_eui":"0011223344556677")x"), std::string::npos) << log.all();
    log.clear();
    protoMessageToJson(uplink, log, false);
    // The decoded field is named app_key_hint, so blanking each name that merely contains app_key
    // would lose this text.
    EXPECT_NE(log.all().find("decoded values stay"), std::string::npos) << log.all();

    // Counterpart to the loop above, which a function that answered true for any message would
    // also pass.
    EXPECT_FALSE(protoMessageCanCarrySecrets(api::DeviceProfile()));
    EXPECT_FALSE(protoMessageCanCarrySecrets(api::DeviceQueueItem()));
}

// A top-level array is valid JSON but cannot fill a Struct, which holds named fields. It gives an
// empty Struct and a warning instead of an exception.
TEST(ProtobufUtilTest, JsonToStruct) {
    RecordingLogger log;
    const auto parsed = jsonToProtoStruct(R"({"setpoint": 21.5, "heating": true})", log);
    EXPECT_EQ(parsed.fields().at("setpoint").number_value(), 21.5);
    EXPECT_TRUE(parsed.fields().at("heating").bool_value());
    ASSERT_EQ(log.plainLines().size(), 1U);
    EXPECT_EQ(log.plainLines()[0].rfind("TRACE JSON extracted as: ", 0), 0U);

    log.clear();
    EXPECT_EQ(jsonToProtoStruct("[1, 2]", log).fields_size(), 0);
    // Only the last line is compared, so others may come before it.
    EXPECT_EQ(log.plainLines().back(), "WARN Failed to parse JSON value to data: [1, 2]");
}

TEST(ProtobufUtilTest, TimestampSeconds) {
    google::protobuf::Timestamp ts;
    ts.set_seconds(1700000000);
    // One nanosecond short of the next second, so rounding instead of cutting would give
    // 1700000001.
    ts.set_nanos(999999999);
    EXPECT_EQ(timestampToSeconds(ts), 1700000000);
}

}  // namespace
}  // namespace qim::bridge::model
