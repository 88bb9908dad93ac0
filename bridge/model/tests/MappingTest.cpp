/*
 * Checks how a whole mapping document becomes Mapping objects and where their fields land in the
 * Modbus address space. MappingModel::FromJsonString takes the text and a device type: the own
 * brand yields two mappings, uplink with metadata and then configuration, while a third-party
 * device yields one merged block. An absolute address combines the base for a device index with
 * the offset of the field, and the helpers below do that sum and compare the result. The remaining
 * tests cover lookups by key, the log of refused documents, the nesting bound and text that is not
 * JSON.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/model/Mapping.h"
#include "bridge/model/MappingModel.h"
#include "bridge/model/RegisterModel.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"

namespace qim::bridge::model {
namespace {

using Lines = std::vector<std::string>;
using qim::testing::RecordingLogger;

// Reads the mapping.json of one fixture directory. A file that cannot be opened gives an empty
// text and no error here, so the failure shows up later, when the text is parsed.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(BRIDGE_MODEL_TEST_DATA) + "/" + name + "/mapping.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines at WARN and above, where the reasons of a refusal are.
Lines problems(const RecordingLogger& log) {
    Lines result;
    for (const auto& line : log.plainLines()) {
        // rfind with position 0 can match only at the start, so this is a prefix test. It drops
        // TRACE and DEBUG lines, and INFO lines stay in.
        if (line.rfind("TRACE ", 0) != 0 && line.rfind("DEBUG ", 0) != 0) {
            result.push_back(line);
        }
    }
    return result;
}

// Carries the configuration flag beside the key, because a key such as "reportInterval" occurs
// both as a measured value and as a setting.
struct Placed {
    std::string key;
    bool isConfig;
    uint16_t address;
};

// Every Modbus field of the mapping with its absolute address for the device index.
std::vector<Placed> addresses(const Mapping& mapping, uint32_t index, const RecordingLogger& log) {
    // The base is absent when the index is refused. The result is then empty, not a list of wrong
    // addresses.
    const auto base = mapping.getModbusBaseAddress(index, log);
    std::vector<Placed> result;
    for (const auto& field : mapping.getFields()) {
        if (field->getModbus() && base) {
            // Offsets count from 1, hence the minus 1: base 57476 with offset 3 gives 57478. The
            // cast is needed because the sum is wider than 16 bits and a braced initialiser does
            // not accept narrowing.
            result.push_back({field->getKey(), field->isConfig(),
                              static_cast<uint16_t>(*base + field->getModbus()->getOffset().getValue() - 1)});
        }
    }
    return result;
}

// Compares position by position, so the order of the fields is part of the expectation.
void expectPlaced(const std::vector<Placed>& got, const std::vector<Placed>& want) {
    // Must be fatal, since the loop uses one index for both vectors.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(want[i].key);
        EXPECT_EQ(got[i].key, want[i].key);
        EXPECT_EQ(got[i].isConfig, want[i].isConfig);
        EXPECT_EQ(got[i].address, want[i].address);
    }
}

// Follows one own-brand document from its text to the absolute addresses of its first and last
// devices.
TEST(MappingTest, OwnBrandFixtureAtTheBaseAddresses) {
    RecordingLogger log;
    const auto mappings = MappingModel::FromJsonString(fixture("own-brand"), DeviceType::TAVRIN, log);
    ASSERT_TRUE(mappings) << log.all();
    EXPECT_TRUE(problems(log).empty()) << log.all();
    // Guards the two index accesses that follow. The order is fixed: uplink first, configuration
    // second.
    ASSERT_EQ(mappings->size(), 2U);
    const auto& uplink = (*mappings)[0];
    const auto& config = (*mappings)[1];
    EXPECT_EQ(uplink.getFrameType(), FrameType::Uplink());
    EXPECT_EQ(config.getFrameType(), FrameType::Downlink());

    struct Case {
        uint32_t index;
        uint16_t uplinkBase;
        uint16_t configBase;
    };
    // Each device has a block of 25 registers in both ranges. Index 1 gives 1 + 25 = 26, and index
    // 499 gives 1 + 12475 = 12476 and 45001 + 12475 = 57476.
    const std::vector<Case> cases = {{0, 1, 45001}, {1, 26, 45026}, {499, 12476, 57476}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // The function returns an optional, and an empty one never equals a number, so a refused
        // index fails here as well.
        EXPECT_EQ(uplink.getModbusBaseAddress(c.index, log), c.uplinkBase);
        EXPECT_EQ(config.getModbusBaseAddress(c.index, log), c.configBase);
    }
    EXPECT_TRUE(problems(log).empty()) << log.all();

    // Uplink fields first, then the metadata; the explicit "door" keeps offset 10.
    expectPlaced(addresses(uplink, 0, log), {{"temperature", false, 1},
                                             {"humidity", false, 3},
                                             {"door", false, 10},
                                             {"reportInterval", false, 4},
                                             {"rssi", false, 5},
                                             {"minutesSinceLastRx", false, 6}});
    // The last allowed index, checked down to the single field. The final setting is a 32-bit
    // number, so it fills 57478 and 57479, still well within the block of 25.
    expectPlaced(addresses(config, 499, log),
                 {{"setpoint", true, 57476}, {"heating", true, 57477}, {"reportInterval", true, 57478}});
    EXPECT_EQ(uplink.getFields().size(), 7U);  // the BACnet-only "firmware" has no address
    // getFields() also holds the field without an address, so an index here need not match a
    // position in the placed list above.
    EXPECT_TRUE(uplink.getFields()[5]->getIsMetadata());
}

// The allowed range is 0 to 499, and the first index past it must already be refused, for uplink
// and configuration alike.
TEST(MappingTest, DeviceIndexBeyondTheBrandIsRefused) {
    RecordingLogger log;
    const auto mappings = MappingModel::FromJsonString(fixture("own-brand"), DeviceType::TAVRIN, log);
    ASSERT_TRUE(mappings);
    // Parsing may have logged lines of its own, and the count below is about the refusals alone.
    log.clear();
    // 520 would run into the third party range, 821 would wrap past 65535.
    for (const uint32_t index : {500U, 520U, 821U}) {
        SCOPED_TRACE(index);
        EXPECT_EQ((*mappings)[0].getModbusBaseAddress(index, log), std::nullopt);
        // With 25 registers per device, index 821 would start at 45001 + 20525 = 65526 and end at
        // 65550, which 16 bits cannot hold.
        EXPECT_EQ((*mappings)[1].getModbusBaseAddress(index, log), std::nullopt);
    }
    // Three indexes times two mappings, with one line for each refusal.
    EXPECT_EQ(log.plainLines().size(), 6U);
    EXPECT_EQ(log.plainLines()[0],
              "ERROR Device index 500 is outside 0..499 of its brand: its Modbus registers would overlap "
              "another block");
}

// A third-party document is merged into a single mapping whose offsets run on across the sections.
TEST(MappingTest, ThirdPartyFixtureIsOneBlockOfItsRegisters) {
    RecordingLogger log;
    const auto mappings = MappingModel::FromJsonString(fixture("third-party"), DeviceType::THIRD_PARTY, log);
    ASSERT_TRUE(mappings) << log.all();
    EXPECT_TRUE(problems(log).empty()) << log.all();
    ASSERT_EQ(mappings->size(), 1U);
    const auto& mapping = (*mappings)[0];
    EXPECT_EQ(mapping.getDeviceType(), DeviceType(DeviceType::THIRD_PARTY));
    // The merged mapping counts as uplink even though it contains a setting. Whether a field is
    // configuration must be asked of the field, as the last line of this test does.
    EXPECT_EQ(mapping.getFrameType(), FrameType::Uplink());
    EXPECT_EQ(countModbusRegisters(mapping.getFields()), 5);
    // The base stays 0 for both indexes, unlike the own brand, where it moves by 25 per device.
    EXPECT_EQ(mapping.getModbusBaseAddress(0, log), 0);
    EXPECT_EQ(mapping.getModbusBaseAddress(499, log), 0);

    // Metadata first, then uplink, then configuration: offsets 1..5 without a gap.
    std::vector<std::pair<std::string, uint16_t>> offsets;
    for (const auto& field : mapping.getFields()) {
        // Dereferences the Modbus part unchecked, so every field of this fixture needs one.
        offsets.emplace_back(field->getKey(), field->getModbus()->getOffset().getValue());
    }
    // "counter" starts at 2 and "valve" at 4, so the counter takes two registers. That makes 5
    // registers for four fields.
    EXPECT_EQ(offsets, (std::vector<std::pair<std::string, uint16_t>>{
                           {"rssi", 1}, {"counter", 2}, {"valve", 4}, {"interval", 5}}));
    // Merging the sections must not lose the flags that tell metadata and settings from measured
    // values.
    EXPECT_TRUE(mapping.getFields()[0]->getIsMetadata());
    EXPECT_TRUE(mapping.getFields()[3]->isConfig());
}

// The example profile the system ships is laid out as the maker's sensor and, imported as a bundle, as
// a third-party one: one block of its 11 registers, the explicitly placed door last.
TEST(MappingTest, ShippedExampleLaysOutForBothBrands) {
    std::ifstream in(qim::testing::SourceDir() / "share/mapping/example-th-sensor/mapping.json");
    std::stringstream text;
    text << in.rdbuf();
    // A missing file would read as an empty text. Stopping here keeps that apart from a real parse
    // failure.
    ASSERT_FALSE(text.str().empty());
    RecordingLogger log;
    // For the own brand only success is checked. The log is shared with the parse below, so the
    // later look for problems covers both.
    ASSERT_TRUE(MappingModel::FromJsonString(text.str(), DeviceType::TAVRIN, log)) << log.all();
    const auto third = MappingModel::FromJsonString(text.str(), DeviceType::THIRD_PARTY, log);
    ASSERT_TRUE(third) << log.all();
    EXPECT_TRUE(problems(log).empty()) << log.all();
    ASSERT_EQ(third->size(), 1U);
    std::vector<std::pair<std::string, uint16_t>> offsets;
    for (const auto& field : (*third)[0].getFields()) {
        // Fields without a Modbus part have no offset and are skipped.
        if (field->getModbus()) {
            offsets.emplace_back(field->getKey(), field->getModbus()->getOffset().getValue());
        }
    }
    // The list is in field order and not in address order, which is why "door" with 11 stands in
    // the middle. "temperature" fills 3 and 4 and the second "reportInterval" fills 9 and 10, so
    // the numbered fields use 1 to 10 and the door follows at 11.
    EXPECT_EQ(offsets, (std::vector<std::pair<std::string, uint16_t>>{{"rssi", 1},
                                                                      {"minutesSinceLastRx", 2},
                                                                      {"temperature", 3},
                                                                      {"humidity", 5},
                                                                      {"door", 11},
                                                                      {"reportInterval", 6},
                                                                      {"setpoint", 7},
                                                                      {"heating", 8},
                                                                      {"reportInterval", 9}}));
}

// Covers both lookups: by key alone for the value type, and by a register with its flags for the
// field itself.
TEST(MappingTest, Lookups) {
    RecordingLogger log;
    const auto mappings = MappingModel::FromJsonString(fixture("own-brand"), DeviceType::TAVRIN, log);
    ASSERT_TRUE(mappings);
    EXPECT_EQ(findMappingFieldValueType(*mappings, "door"), ValueType(ValueType::BOOL));
    // Found although it has no Modbus part, so the lookup does not depend on a field having an
    // address.
    EXPECT_EQ(findMappingFieldValueType(*mappings, "firmware"), ValueType(ValueType::STRING));
    EXPECT_EQ(findMappingFieldValueType(*mappings, "nope"), std::nullopt);

    const RegisterModel measured("0011223344556677", "reportInterval", false, false, RegisterValue(10.0), "",
                                 RegisterValueUnit());
    // Differs from the register above only in the fourth argument, which selects the setting
    // instead of the measured value.
    const RegisterModel setting("0011223344556677", "reportInterval", false, true, RegisterValue(10.0), "",
                                RegisterValueUnit());
    const RegisterModel metadata("0011223344556677", "rssi", true, false, RegisterValue(-80.0), "",
                                 RegisterValueUnit());
    // The key exists, but as metadata, and the third argument says otherwise. The lookup must then
    // find nothing rather than settle for the key.
    const RegisterModel wrongFlag("0011223344556677", "rssi", false, false, RegisterValue(-80.0), "",
                                  RegisterValueUnit());
    ASSERT_TRUE(findMappingField(*mappings, measured));
    EXPECT_FALSE(findMappingField(*mappings, measured)->isConfig());
    // The numeric types differ between the two fields named "reportInterval", UINT16 here and
    // UINT32 below, which proves that two different fields were found.
    EXPECT_EQ(findMappingField(*mappings, measured)->getNumericType(),
              ModbusNumericType(ModbusNumericType::UINT16));
    ASSERT_TRUE(findMappingField(*mappings, setting));
    EXPECT_EQ(findMappingField(*mappings, setting)->getNumericType(),
              ModbusNumericType(ModbusNumericType::UINT32));
    EXPECT_TRUE(findMappingField(*mappings, metadata));
    EXPECT_FALSE(findMappingField(*mappings, wrongFlag));

    std::ostringstream os;
    os << (*mappings)[1];
    // Compares the beginning only, up to the first entry. Three fields need 4 registers because
    // one of them is a 32-bit number.
    EXPECT_EQ(os.str().rfind("Mapping{ Device type:tavrin,\n[3 field(s) for 4 modbus registers]\n  [0] ", 0),
              0U);
}

// Parses the fixture again on each call, so a case can damage its copy without touching the
// others.
nlohmann::json ownBrandDocument() { return nlohmann::json::parse(fixture("own-brand")); }

// Lists which gaps in a document refuse it and which are merely logged, with the lines expected
// for each.
TEST(MappingTest, DocumentFailureTable) {
    struct Case {
        const char* name;
        // A function and not a string, so the text is built inside the loop, under the trace of
        // its case.
        std::function<std::string()> text;
        DeviceType deviceType;
        size_t mappings;  // 0: refused
        Lines lines;
    };
    // The own brand is refused when its metadata or configuration fields are missing, empty or
    // broken. A third-party document may lack sections as long as one field remains: with
    // configuration alone it yields a mapping despite two ERROR lines, so an ERROR in the log does
    // not by itself mean refusal.
    const std::vector<Case> cases = {
        {"own brand without lns_metadata",
         [] {
             auto doc = ownBrandDocument();
             doc.erase("lns_metadata");
             return doc.dump();
         },
         DeviceType::TAVRIN,
         0,
         {"ERROR Missing field: lns_metadata", "ERROR Error: JSON mapping parsing metadata failed.",
          "WARN Uplink mapping integration failed"}},
        {"own brand with empty config",
         [] {
             auto doc = ownBrandDocument();
             // An empty list is valid for the section reader. The refusal comes a step later, when
             // a mapping is to be made from no fields.
             doc["config"]["fields"] = nlohmann::json::array();
             return doc.dump();
         },
         DeviceType::TAVRIN,
         0,
         {"ERROR Error: Mappingfields is unavailable.", "WARN Downlink mapping computation failed",
          "WARN Downlink mapping integration failed"}},
        {"own brand with a broken config field",
         [] {
             auto doc = ownBrandDocument();
             // A single broken field refuses its list, the list refuses the configuration, and
             // that refuses the document, which explains the chain of lines.
             doc["config"]["fields"]["2-heating"].erase("access_mode");
             return doc.dump();
         },
         DeviceType::TAVRIN,
         0,
         {"ERROR Missing field: access_mode", "ERROR Invalid value from JSON key: access_mode",
          "ERROR Mapping field parsing failed", "ERROR Error: JSON mapping parsing downlink fields failed.",
          "WARN Downlink mapping integration failed"}},
        {"own brand without meta",
         [] {
             auto doc = ownBrandDocument();
             // The "meta" section is not needed: both mappings are built and nothing is logged
             // above DEBUG.
             doc.erase("meta");
             return doc.dump();
         },
         DeviceType::TAVRIN,
         2,
         {}},
        {"third party with only config",
         [] {
             // The doubled braces make an object with the one member "config", not an array.
             return nlohmann::json{{"config", ownBrandDocument()["config"]}}.dump();
         },
         DeviceType::THIRD_PARTY,
         1,
         {"ERROR Missing field: lns_metadata", "INFO Error: JSON mapping parsing metadata failed.",
          "ERROR Missing field: uplink", "INFO Error: JSON mapping parsing uplink fields failed."}},
        {"third party without sections",
         [] { return std::string("{}"); },
         DeviceType::THIRD_PARTY,
         0,
         {"ERROR Missing field: lns_metadata", "INFO Error: JSON mapping parsing metadata failed.",
          "ERROR Missing field: uplink", "INFO Error: JSON mapping parsing uplink fields failed.",
          "ERROR Missing field: config", "INFO Error: JSON mapping parsing downlink fields failed.",
          "ERROR Error: Mappingfields is unavailable.", "WARN Third party mapping computation failed",
          "WARN Third-party mapping integration failed"}},
        {"unknown device type",
         [] { return std::string("{}"); },
         DeviceType(2),
         0,
         {"WARN Mapping model parsing from JSON string failed for device type: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto mappings = MappingModel::FromJsonString(c.text(), c.deviceType, log);
        // A refusal counts as 0, which the table uses as its mark for it.
        EXPECT_EQ(mappings ? mappings->size() : 0U, c.mappings);
        Lines got;
        for (const auto& line : log.plainLines()) {
            // The same selection as problems() makes, so the INFO lines of the third-party cases
            // belong to the expected ones.
            if (line.rfind("TRACE ", 0) != 0 && line.rfind("DEBUG ", 0) != 0) {
                got.push_back(line);
            }
        }
        EXPECT_EQ(got, c.lines);
    }
}

// The automatic offsets start at 1 even when no metadata or uplink fields come before the
// configuration.
TEST(MappingTest, ThirdPartyConfigOnlyIsPlacedFromOne) {
    RecordingLogger log;
    const auto mappings = MappingModel::FromJsonString(
        nlohmann::json{{"config", ownBrandDocument()["config"]}}.dump(), DeviceType::THIRD_PARTY, log);
    ASSERT_TRUE(mappings);
    const auto& fields = (*mappings)[0].getFields();
    // Must be fatal, because the first element is read by index further down.
    ASSERT_EQ(fields.size(), 3U);
    for (const auto& field : fields) {
        EXPECT_TRUE(field->isConfig());
    }
    EXPECT_EQ(fields[0]->getModbus()->getOffset().getValue(), 1);
    // Two settings of one register and one of two registers make 4.
    EXPECT_EQ(countModbusRegisters(fields), 4);
}

// A mapping whose Modbus factor is a list nested depth levels deep.
std::string NestedFactorMapping(std::size_t depth) {
    // Six levels already surround the factor: the document, "config", the "fields" array, the
    // field, "protocol_specific" and "modbus". The total depth is therefore depth + 6. If this
    // text gains or loses a level, the depths 59 and 58 used below must move with it.
    return R"({"config": {"fields": [{"name": "tx_period", "description": "Period", "data_type": "NUMBER",)"
           R"( "numeric_type": "UINT16", "access_mode": "R/W", "protocol_specific": {"modbus":)"
           R"( {"register_type": "holding", "factor": )" +
           std::string(depth, '[') + "1" + std::string(depth, ']') + "}}}]}, \"meta\": {}}";
}

// Profile texts come from clients and from ChirpStack: nested past the request bodies' bound they are
// refused before anything copies or walks them, whatever their depth.
TEST(MappingTest, TextsNestedDeeperThanRequestBodiesAreRefused) {
    // The two large depths stand for extreme input, and 59 is the tightest case: 59 + 6 = 65, one
    // more than the 64 levels allowed.
    for (const std::size_t depth : {std::size_t{300000}, std::size_t{20000}, std::size_t{59}}) {
        SCOPED_TRACE(depth);
        for (const auto type : {DeviceType::TAVRIN, DeviceType::THIRD_PARTY}) {
            RecordingLogger log;
            EXPECT_FALSE(MappingModel::FromJsonString(NestedFactorMapping(depth), type, log));
            // Fatal, so that the access to the first line below cannot run past an empty log.
            ASSERT_FALSE(log.plainLines().empty());
            EXPECT_EQ(log.plainLines()[0],
                      "ERROR Failed parsing mapping JSON string: nested deeper than 64 levels");
        }
        RecordingLogger log;
        // The second entry point, which takes a profile text, must apply the same bound and log
        // the same line.
        EXPECT_FALSE(MappingModel::FromProfileJson("p", NestedFactorMapping(depth), DeviceType::TAVRIN, log));
        EXPECT_EQ(log.plainLines()[0],
                  "ERROR Failed parsing mapping JSON string: nested deeper than 64 levels");
    }
    // At the bound the text is read; what becomes of the factor is the field reader's business.
    RecordingLogger log;
    (void)MappingModel::FromJsonString(NestedFactorMapping(58), DeviceType::THIRD_PARTY, log);
    // 58 + 6 = 64 is exactly the bound, so no complaint about the document text may appear.
    EXPECT_EQ(log.all().find("Failed parsing mapping JSON string"), std::string::npos) << log.all();
    // A line that names the factor shows that the text got through the depth check and as far as
    // the reader of that key.
    EXPECT_NE(log.all().find("factor"), std::string::npos) << log.all();
}

// Text that does not parse is refused for both device types before the sections are looked at.
TEST(MappingTest, NotJson) {
    for (const auto type : {DeviceType::TAVRIN, DeviceType::THIRD_PARTY}) {
        RecordingLogger log;
        EXPECT_FALSE(MappingModel::FromJsonString("{\"uplink\": ", type, log));
        // Exactly one line: after the parse error nothing goes on to report missing sections as
        // well.
        ASSERT_EQ(log.plainLines().size(), 1U);
        // Only the start is compared, since the rest of the message is the JSON library's own
        // wording about position and cause.
        EXPECT_EQ(log.plainLines()[0].rfind(
                      "ERROR Failed parsing mapping JSON string: [json.exception.parse_error.101]", 0),
                  0U);
    }
    RecordingLogger log;
    // A comment ahead of an otherwise valid object is an error too, as nlohmann::json does not
    // accept comments unless told to ignore them.
    EXPECT_FALSE(MappingModel::FromProfileJson("p", "// comment\n{}", DeviceType::TAVRIN, log));
    EXPECT_EQ(log.plainLines()[0].rfind("ERROR Failed parsing mapping JSON string: ", 0), 0U);
}

}  // namespace
}  // namespace qim::bridge::model
