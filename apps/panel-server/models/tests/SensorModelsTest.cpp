/*
 * Checks how sensor models are built from ChirpStack answers and from REST bodies, and how they
 * are written back out. The helpers build one valid input each; a test breaks a single member of
 * it and compares both the result and the recorded log lines. Table-driven tests loop over rows
 * and use a fresh logger per row, so expected lines never mix between rows. The register tests
 * turn a config object into registers and registers into JSON, with a field mapping deciding which
 * keys and values are acceptable.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/device.pb.h"
#include "apps/panel-server/models/RestRegistersUtil.h"
#include "apps/panel-server/models/SensorModels.h"
#include "apps/panel-server/models/tests/ModelTestSupport.h"
#include "bridge/model/MappingModel.h"

using qim::bridge::model::DeviceType;
using qim::bridge::model::Mapping;
using qim::bridge::model::MappingModel;
using qim::bridge::model::RegisterModel;
using qim::bridge::model::RegisterValue;
using qim::bridge::model::RegisterValueUnit;
using qim::panel::LookupStatus;
using qim::panel::RestRegistersUtil;
using qim::panel::SensorData;
using qim::panel::SensorDataList;
using qim::panel::SensorItem;
using qim::panel::toLookupStatus;
using qim::panel::testing::Body;
using qim::panel::testing::ScopedTz;
using qim::testing::RecordingLogger;
using Lines = std::vector<std::string>;

namespace {

const std::string kAppKey = "00112233445566778899AABBCCDDEEFF";
// The same key in lower case. Inputs carry the upper-case form and results are compared with this
// one, which pins down that the models normalise the case of hex digits.
const std::string kAppKeyLower = "00112233445566778899aabbccddeeff";

// A third-party mapping: tx_period a number, enabled a boolean.
std::vector<Mapping> Mappings() {
    RecordingLogger quiet;
    auto mappings = MappingModel::FromJsonString(
        R"({"config": {"fields": [)"
        R"({"name": "tx_period", "description": "d", "data_type": "NUMBER", "numeric_type": "UINT16",)"
        R"( "access_mode": "R/W", "protocol_specific": {"modbus": {"register_type": "holding"},)"
        R"( "bacnet": {"object_type": "analogValue"}}},)"
        R"({"name": "enabled", "description": "d", "data_type": "BOOL", "access_mode": "R/W",)"
        R"( "protocol_specific": {"modbus": {"register_type": "holding"}, "bacnet": {"object_type": "binaryValue"}}})"
        R"(]}})",
        DeviceType::THIRD_PARTY, quiet);
    EXPECT_TRUE(mappings) << quiet.all();
    return mappings.value_or(std::vector<Mapping>{});
}

// A creation request that is accepted as it stands. The DevEUI, profile and key are in upper case
// to exercise the lower-casing, and createdAt holds text that is no date, to show that a client
// cannot make the request fail through it. Tests change their own copy.
nlohmann::json CreationBody() {
    return nlohmann::json{
        {"deveui", "70B3D57ED0000001"}, {"profileId", "AA-BB"}, {"appEui", "0102030405060708"},
        {"location", "room 1"},         {"appKey", kAppKey},    {"createdAt", "ignored"}};
}

// Builds a ChirpStack answer whose JoinEUI and last-seen time vary, since these two decide the
// joined state. Creation and update times are left unset, and the profile id is in upper case so
// that a test can see it lower-cased.
api::GetDeviceResponse DeviceAnswer(const std::string& joinEui, bool seen) {
    api::GetDeviceResponse response;
    auto* device = response.mutable_device();
    device->set_dev_eui("70b3d57ed0000001");
    device->set_join_eui(joinEui);
    device->set_device_profile_id("PROFILE-ID");
    (*device->mutable_tags())["LOCATION"] = "hall";
    // Without this call the timestamp message stays absent, which stands for a device that has
    // never been heard.
    if (seen) {
        response.mutable_last_seen_at()->set_seconds(30);
    }
    return response;
}

TEST(SensorItem, DatesAreNullAtTheEpoch) {
    // Dates are printed as local time, so the zone is fixed; otherwise the expected text for 30
    // seconds after the epoch would depend on the machine.
    ScopedTz tz("UTC");
    RecordingLogger log;
    const auto item = SensorItem::FromChirpStack(DeviceAnswer("0000000000000000", false), log);
    ASSERT_TRUE(item);
    auto json = item->ToJson();
    EXPECT_TRUE(json["createdAt"].is_null());
    EXPECT_TRUE(json["updatedAt"].is_null());
    EXPECT_TRUE(json["lastSeenAt"].is_null());
    // An item that was given no configuration leaves the member out instead of sending an empty
    // object.
    EXPECT_FALSE(json.contains("config"));
    EXPECT_EQ(json["profileId"], "profile-id");
    EXPECT_EQ(json["location"], "hall");
    const auto seen = SensorItem::FromChirpStack(DeviceAnswer("0102030405060708", true), log);
    EXPECT_EQ(seen->ToJson()["lastSeenAt"], "1970-01-01 00:00:30");
}

// Being joined needs both a last-seen time and a JoinEUI other than all zeros. The rows take away
// one condition at a time, then supply both, and the getter and the JSON must agree.
TEST(SensorItem, JoinedFromLastSeenAndJoinEui) {
    struct Case {
        const char* name;
        std::string joinEui;
        bool seen;
        bool want;
    };
    const Case kCases[] = {
        {"never seen", "0102030405060708", false, false},
        {"seen, zero JoinEUI", "0000000000000000", true, false},
        {"seen, JoinEUI", "0102030405060708", true, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto item = SensorItem::FromChirpStack(DeviceAnswer(c.joinEui, c.seen), log);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->isJoined(), c.want);
        EXPECT_EQ(item->ToJson()["joined"], c.want);
    }
}

// A bad identifier refuses the whole item and logs two errors: first the value that failed, then
// the field of the answer it came from. Comparing the complete list of lines also catches an
// unexpected extra message.
TEST(SensorItem, ChirpStackRefusals) {
    struct Case {
        const char* name;
        std::function<void(api::GetDeviceResponse&)> change;
        bool ok;
        // Complete log output in order, each line prefixed by its level; an empty list demands
        // silence.
        Lines want;
    };
    const Case kCases[] = {
        // An optional tag: a sensor added in ChirpStack itself has none, and that is no fault.
        {"no LOCATION tag", [](auto& r) { r.mutable_device()->mutable_tags()->clear(); }, true, {}},
        {"DevEUI of 15 digits",
         [](auto& r) { r.mutable_device()->set_dev_eui("70b3d57ed000001"); },
         false,
         {"ERROR Invalid value from data: 70b3d57ed000001",
          "ERROR Invalid value from ChirpStack for variable: deviceResponse.device().dev_eui()"}},
        {"no JoinEUI",
         [](auto& r) { r.mutable_device()->clear_join_eui(); },
         false,
         {"ERROR Invalid value from data: ",
          "ERROR Invalid value from ChirpStack for variable: deviceResponse.device().join_eui()"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Every row starts from a valid answer, so a refusal can only come from that row's change.
        auto answer = DeviceAnswer("0102030405060708", true);
        c.change(answer);
        RecordingLogger log;
        const auto item = SensorItem::FromChirpStack(answer, log);
        EXPECT_EQ(static_cast<bool>(item), c.ok);
        EXPECT_EQ(log.plainLines(), c.want);
    }
}

// Follows the key in both directions: from a creation body into the ChirpStack messages, then from
// a ChirpStack keys answer back into a sensor. One logger serves the whole test, so the search at
// the end covers successful and refused calls alike.
TEST(SensorData, AppKeyTravelsInNwkKeyAndNeverInTheLog) {
    const auto mappings = Mappings();
    RecordingLogger log;
    const auto sensor = SensorData::FromJsonObject(Body(CreationBody().dump()), mappings, log);
    ASSERT_TRUE(sensor) << log.all();
    EXPECT_EQ(sensor->getDevEui().getData(), "70b3d57ed0000001");
    EXPECT_EQ(sensor->getProfileId().getData(), "aa-bb");
    EXPECT_TRUE(sensor->getConfig().empty());
    // The device already has tags, as it would on an update. Writing the sensor into it must
    // replace LOCATION and leave the unrelated tag alone.
    api::Device device;
    (*device.mutable_tags())["OTHER"] = "kept";
    (*device.mutable_tags())["LOCATION"] = "old";
    api::DeviceKeys keys;
    sensor->ToChirpStack(device, keys, "app-1");
    EXPECT_EQ(device.dev_eui(), "70b3d57ed0000001");
    // A sensor has no name of its own in the creation body, so the DevEUI doubles as the device
    // name.
    EXPECT_EQ(device.name(), "70b3d57ed0000001");
    EXPECT_EQ(device.application_id(), "app-1");
    EXPECT_EQ(device.device_profile_id(), "aa-bb");
    EXPECT_EQ(device.join_eui(), "0102030405060708");
    EXPECT_EQ(device.tags().at("LOCATION"), "room 1");
    EXPECT_EQ(device.tags().at("OTHER"), "kept");
    EXPECT_EQ(keys.dev_eui(), "70b3d57ed0000001");
    // The AppKey goes into nwk_key while app_key stays empty. Reading back uses the same field, so
    // both directions must change together.
    EXPECT_EQ(keys.nwk_key(), kAppKeyLower);
    EXPECT_TRUE(keys.app_key().empty());

    api::GetDeviceKeysResponse keysAnswer;
    keysAnswer.mutable_device_keys()->set_nwk_key(kAppKey);
    // The keys answer holds the upper-case form here, so lower-casing is checked on the way in
    // from ChirpStack too.
    const auto read = SensorData::GetSensorAppKey(DeviceAnswer("0102030405060708", true), keysAnswer, log);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->getAppKey().getData(), kAppKeyLower);
    EXPECT_EQ(read->ToJson()["appKey"], kAppKeyLower);

    // A malformed key is refused without being shown.
    keysAnswer.mutable_device_keys()->set_nwk_key(kAppKey.substr(1) + "Z");
    // This key has the right length, 31 digits plus one character, but Z is not a hex digit. The
    // body below tests the other fault, a key of only 31 digits.
    EXPECT_FALSE(SensorData::GetSensorAppKey(*read, keysAnswer, log));
    auto body = CreationBody();
    body["appKey"] = kAppKey.substr(1);
    EXPECT_FALSE(SensorData::FromJsonObject(Body(body.dump()), mappings, log));
    const auto all = log.all();
    // The searched piece starts at the second digit because the malformed keys lack the first one;
    // a search from the start would miss them. It is 20 characters long and ends in a letter, so
    // the upper-case and lower-case forms differ and both are looked for.
    EXPECT_EQ(all.find(kAppKey.substr(1, 20)), std::string::npos) << all;
    EXPECT_EQ(all.find(kAppKeyLower.substr(1, 20)), std::string::npos) << all;
}

// Each refusal logs the precise cause first and the wider context after it. Faults in the item's
// own members end with the SensorItem line, whereas AppKey faults do not, since the key is
// reported separately from the item.
TEST(SensorData, CreationBodyRefusals) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        bool ok;
        Lines want;
    };
    // The first row changes nothing and proves the base body is valid. A DevEUI has 16 digits, so
    // 15 and 17 test both sides. The message for a config array already shows the DevEUI in lower
    // case, so the DevEUI has been parsed by the time the config is read. An empty config object
    // is accepted, just like a missing one.
    const Case kCases[] = {
        {"upper-case DevEUI accepted", [](auto&) {}, true, {}},
        {"DevEUI of 15 digits",
         [](auto& b) { b["deveui"] = "70B3D57ED000001"; },
         false,
         {"WARN Invalid value for JSON key: deveui",
          "WARN Invalid SensorItem in SensorData::FromJsonObject()"}},
        {"DevEUI of 17 digits",
         [](auto& b) { b["deveui"] = "70B3D57ED00000011"; },
         false,
         {"WARN Invalid value for JSON key: deveui",
          "WARN Invalid SensorItem in SensorData::FromJsonObject()"}},
        {"AppKey of 31 digits",
         [](auto& b) { b["appKey"] = kAppKey.substr(1); },
         false,
         {"WARN Invalid value for JSON key: appKey", "WARN Invalid value from JSON key: appKey"}},
        {"no AppKey",
         [](auto& b) { b.erase("appKey"); },
         false,
         {"WARN Missing field: appKey", "WARN Invalid value from JSON key: appKey"}},
        {"location not a string",
         [](auto& b) { b["location"] = 3; },
         false,
         {"WARN Error parsing JSON field 'location': value is not string",
          "WARN Invalid value from JSON key: location",
          "WARN Invalid SensorItem in SensorData::FromJsonObject()"}},
        {"config an array",
         [](auto& b) { b["config"] = nlohmann::json::array(); },
         false,
         {"DEBUG Error while trying to get the config object keys of a sensor: 70b3d57ed0000001. Exception: "
          "value "
          "is not an object",
          "WARN Failed to parse sensor config from JSON",
          "WARN Invalid SensorItem in SensorData::FromJsonObject()"}},
        {"config empty", [](auto& b) { b["config"] = nlohmann::json::object(); }, true, {}},
    };
    const auto mappings = Mappings();
    // The body is built anew for each row, because the change is made in place and would otherwise
    // carry over to the next one.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto body = CreationBody();
        c.change(body);
        RecordingLogger log;
        EXPECT_EQ(SensorData::FromJsonObject(Body(body.dump()), mappings, log).has_value(), c.ok);
        EXPECT_EQ(log.plainLines(), c.want);
    }
}

// A member is read leniently ({"value": v} or the bare v, "isMetadata" false when absent); a value a
// configuration field cannot use refuses the whole configuration, naming its key.
TEST(RestRegistersUtil, ConfigFromARequest) {
    using qim::panel::ConfigRefusal;
    struct Case {
        const char* name;
        nlohmann::json config;
        std::vector<std::pair<std::string, RegisterValue>> want;  // empty when refused
        // Left out by accepted rows. The loop recognises a refusal by this key and not by an empty
        // want, because the co2 row is accepted and yet yields no registers.
        std::string refusedKey{};
        std::string reason{};
    };
    // Numbers are expected as doubles even when the body holds integers. The limits are tested at
    // their edges: 4294967295 is the largest UINT32 and passes, 65536 is one more than a UINT16
    // holds and is refused. For a boolean field 1 counts as true but 2 is refused, while a number
    // field does not take true. In the row with setpoint 31, the valid tx_period is lost as well.
    const Case kCases[] = {
        {"known and unknown key",
         {{"tx_period", {{"value", 60}, {"isMetadata", false}}},
          {"foo", {{"value", 1}, {"isMetadata", false}}}},
         {{"tx_period", RegisterValue(60.0)}}},
        {"an uplink field is not configured", {{"co2", 400}}, {}},
        {"isMetadata missing", {{"tx_period", {{"value", 60}}}}, {{"tx_period", RegisterValue(60.0)}}},
        {"a bare value",
         {{"tx_period", 60}, {"enabled", false}},
         {{"enabled", RegisterValue(false)}, {"tx_period", RegisterValue(60.0)}}},
        {"a boolean as 1", {{"enabled", 1}}, {{"enabled", RegisterValue(true)}}},
        {"a 32-bit field beyond 16 bits", {{"counter", 70000}}, {{"counter", RegisterValue(70000.0)}}},
        {"at the limits",
         {{"setpoint", 5}, {"counter", 4294967295.0}},
         {{"counter", RegisterValue(4294967295.0)}, {"setpoint", RegisterValue(5.0)}}},
        {"a string where a number is expected",
         {{"tx_period", {{"value", "60"}, {"isMetadata", false}}}},
         {},
         "tx_period",
         "The value of tx_period must be a number"},
        {"a boolean where a number is expected",
         {{"setpoint", true}},
         {},
         "setpoint",
         "The value of setpoint must be a number"},
        {"a number where a boolean is expected",
         {{"enabled", 2}},
         {},
         "enabled",
         "The value of enabled must be true or false"},
        {"above the maximum",
         {{"tx_period", 60}, {"setpoint", 31}},
         {},
         "setpoint",
         "The value of setpoint must lie between 5 and 30"},
        {"beyond the register",
         {{"tx_period", 65536}},
         {},
         "tx_period",
         "The value of tx_period does not fit its UINT16 register"},
        {"negative into an unsigned register",
         {{"counter", -1}},
         {},
         "counter",
         "The value of counter does not fit its UINT32 register"},
        {"no value",
         {{"tx_period", {{"isMetadata", false}}}},
         {},
         "tx_period",
         "The value of tx_period is missing"},
        {"isMetadata not a boolean",
         {{"tx_period", {{"value", 1}, {"isMetadata", "no"}}}},
         {},
         "tx_period",
         "isMetadata of tx_period must be true or false"},
        {"metadata flag on a configuration value",
         {{"tx_period", {{"value", 1}, {"isMetadata", true}}}},
         {},
         "tx_period",
         "tx_period is a configuration value, not metadata"},
    };
    RecordingLogger quiet;
    // One field per rule: co2 exists only as an uplink, tx_period and counter differ in register
    // width, enabled is a boolean, and setpoint has limits. Although setpoint has a factor of 10,
    // a sent 5 is accepted and comes back as 5, not 50, so limits and results use the value as
    // sent.
    const auto mappings = MappingModel::FromJsonString(
        R"({"uplink": {"fields": [)"
        R"({"name": "co2", "description": "d", "data_type": "NUMBER", "numeric_type": "UINT16",)"
        R"( "access_mode": "R", "protocol_specific": {"modbus": {"register_type": "input"}}}]},)"
        R"("config": {"fields": [)"
        R"({"name": "tx_period", "description": "d", "data_type": "NUMBER", "numeric_type": "UINT16",)"
        R"( "access_mode": "R/W", "protocol_specific": {"modbus": {"register_type": "holding"}}},)"
        R"({"name": "enabled", "description": "d", "data_type": "BOOL", "access_mode": "R/W",)"
        R"( "protocol_specific": {"modbus": {"register_type": "holding"}}},)"
        R"({"name": "setpoint", "description": "d", "data_type": "NUMBER", "numeric_type": "INT16",)"
        R"( "access_mode": "R/W", "min_value": 5, "max_value": 30,)"
        R"( "protocol_specific": {"modbus": {"register_type": "holding", "factor": 10}}},)"
        R"({"name": "counter", "description": "d", "data_type": "NUMBER", "numeric_type": "UINT32",)"
        R"( "access_mode": "R/W", "protocol_specific": {"modbus": {"register_type": "holding"}}})"
        R"(]}})",
        DeviceType::THIRD_PARTY, quiet);
    ASSERT_TRUE(mappings) << quiet.all();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        ConfigRefusal refusal;
        // Dumping an nlohmann object writes its keys alphabetically, so the registers arrive in
        // that order. This is why a row written with tx_period before enabled expects enabled
        // first.
        const auto regs = RestRegistersUtil::RegistersFromJson("70b3d57ed0000001", Body(c.config.dump()),
                                                               *mappings, log, &refusal);
        EXPECT_EQ(refusal.key, c.refusedKey);
        EXPECT_EQ(refusal.reason, c.reason);
        // A refused configuration has no registers to inspect, so the row ends here before the
        // result is dereferenced.
        if (!c.refusedKey.empty()) {
            EXPECT_FALSE(regs);
            continue;
        }
        ASSERT_TRUE(regs);
        std::vector<std::pair<std::string, RegisterValue>> got;
        for (const auto& reg : *regs) {
            got.emplace_back(reg->getCodecKey(), reg->getValue());
            EXPECT_TRUE(reg->getIsConfig());
            EXPECT_FALSE(reg->getIsMetadata());
            EXPECT_EQ(reg->getDevEui(), "70b3d57ed0000001");
        }
        EXPECT_EQ(got, c.want);
    }
    RecordingLogger log;
    // The refusal argument can be omitted. An unknown key on its own still gives a result, and the
    // skipped entry is only noted in the log with its key and DevEUI.
    EXPECT_TRUE(
        RestRegistersUtil::RegistersFromJson("70b3d57ed0000001", Body(R"({"foo": 1})"), *mappings, log));
    EXPECT_NE(log.all().find("The config entry with key foo of sensor with DevEUI 70b3d57ed0000001 has a key "
                             "that is not present"),
              std::string::npos)
        << log.all();
    // A body that is valid JSON but not an object gives no result at all, unlike an object whose
    // keys are all unknown.
    EXPECT_FALSE(RestRegistersUtil::RegistersFromJson("x", Body("5"), *mappings, log));
}

// Registers must follow the order in which the client wrote the keys. The two rows hold the same
// entries in opposite order, so sorting by name would fail the first one.
TEST(RestRegistersUtil, ConfigInTheOrderOfTheBody) {
    const auto mappings = Mappings();
    struct Case {
        const char* name;
        // Kept as raw text on purpose: going through an nlohmann object would sort the keys and
        // make both rows identical.
        std::string config;
        Lines wantKeys;
    };
    const Case kCases[] = {
        {"against the alphabet",
         R"({"tx_period": {"value": 60, "isMetadata": false}, "enabled": {"value": true, "isMetadata": false}})",
         {"tx_period", "enabled"}},
        {"with the alphabet",
         R"({"enabled": {"value": true, "isMetadata": false}, "tx_period": {"value": 60, "isMetadata": false}})",
         {"enabled", "tx_period"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto regs =
            RestRegistersUtil::RegistersFromJson("70b3d57ed0000001", Body(c.config), mappings, log);
        ASSERT_TRUE(regs);
        Lines keys;
        for (const auto& reg : *regs) {
            keys.push_back(reg->getCodecKey());
        }
        EXPECT_EQ(keys, c.wantKeys);
    }
}

// Covers the reverse direction, from registers to the JSON of an answer. Two registers share the
// codec key mode, and the later one determines the entry: the result is true, not 1.5.
TEST(RestRegistersUtil, ConfigInAnAnswer) {
    auto uplink = std::make_shared<RegisterModel>("e", "mode", false, false, RegisterValue(1.5), "",
                                                  RegisterValueUnit());
    auto config = std::make_shared<RegisterModel>("e", "mode", true, true, RegisterValue(true), "",
                                                  RegisterValueUnit());
    // Only this register gets a downlink id, so the expected JSON also shows that
    // latestDownlinkUuid is left out where none was set.
    config->setLatestDownlinkUuid("dl-1");
    auto text = std::make_shared<RegisterModel>("e", "fw", false, false, RegisterValue("v2"), "",
                                                RegisterValueUnit());
    nlohmann::json json = nlohmann::json::object();
    RestRegistersUtil::RegistersToJson({uplink, config, text}, json);
    EXPECT_EQ(json, (nlohmann::json{
                        {"mode", {{"value", true}, {"isMetadata", true}, {"latestDownlinkUuid", "dl-1"}}},
                        {"fw", {{"value", "v2"}, {"isMetadata", false}}}}));

    RecordingLogger log;
    auto item = SensorItem::FromChirpStack(DeviceAnswer("0102030405060708", true), log);
    // Setting a configuration makes the config member appear in the item's JSON, in the same shape
    // that RegistersToJson produces.
    item->setConfig({uplink});
    EXPECT_EQ(item->ToJson()["config"], (nlohmann::json{{"mode", {{"value", 1.5}, {"isMetadata", false}}}}));
}

TEST(SensorLists, OrderAndLookupStatus) {
    RecordingLogger log;
    // The keys answer is built by a lambda called on the spot, so no half-filled message stays
    // around in the test.
    auto a = SensorData::GetSensorAppKey(
        DeviceAnswer("0102030405060708", true),
        [] {
            api::GetDeviceKeysResponse keys;
            keys.mutable_device_keys()->set_nwk_key(kAppKey);
            return keys;
        }(),
        log);
    ASSERT_TRUE(a);
    // Ownership of the sensor moves into the list, so the local pointer must not be used
    // afterwards. The null entry is passed last but must come out first, and the size of 2 shows
    // that it is kept, so code walking the items has to expect null.
    const SensorDataList list({std::shared_ptr<const SensorData>(std::move(a)), nullptr});
    ASSERT_EQ(list.items().size(), 2u);
    EXPECT_FALSE(list.items()[0]);
    // Only 0 and 1 have a meaning of their own; other codes, tested with 7 and the negative -1,
    // count as errors and not as a missing sensor.
    EXPECT_EQ(toLookupStatus(0), LookupStatus::Found);
    EXPECT_EQ(toLookupStatus(1), LookupStatus::NotFound);
    EXPECT_EQ(toLookupStatus(7), LookupStatus::Error);
    EXPECT_EQ(toLookupStatus(-1), LookupStatus::Error);
}

}  // namespace
