/*
 * Checks the small value types of the bridge model in their conversions from text, database
 * number, JSON and profile tag, and back again. Most tests run a table of inputs and compare the
 * exact log lines as well as the result, because the types report a refusal differently: some stay
 * silent, some warn, some log an error. They also differ in what they return, either nothing or a
 * default, and the tables hold each type to its own choice.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/device_profile.pb.h"
#include "bridge/model/AccessMode.h"
#include "bridge/model/BacnetObjectType.h"
#include "bridge/model/ConfirmDownlinks.h"
#include "bridge/model/DataTypeUnit.h"
#include "bridge/model/FrameType.h"
#include "bridge/model/ModbusNumericType.h"
#include "bridge/model/RegisterValueUnit.h"
#include "bridge/model/ValueType.h"
#include "bridge/model/WordIndex.h"
#include "foundation/util/JsonValue.h"
#include "testing/RecordingLogger.h"

namespace qim::bridge::model {
namespace {

using Lines = std::vector<std::string>;
using qim::testing::RecordingLogger;

// Goes through the type's own stream operator, so that its output can be compared as a string in
// one expression.
template <typename T>
std::string printed(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// An accepted text must come back unchanged from ToString. The other rows show that case matters
// and that an empty text is no type.
TEST(ValueTypeTest, TextTable) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<int> want;
    };
    const std::vector<Case> cases = {
        {"bool", "BOOL", 0},        {"number", "NUMBER", 1},      {"string", "STRING", 2},
        {"lower case", "bool", {}}, {"mixed case", "Number", {}}, {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ValueType::FromString(c.text);
        // A mismatch ends the test, so the optional want is read below only when it holds a
        // number.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->number(), *c.want);
            EXPECT_EQ(ValueType::ToString(*got), c.text);
        }
    }
    // The constructor keeps 7 as it is, and the fallback appears only when the type is printed.
    EXPECT_EQ(ValueType::ToString(ValueType(7)), "NUMBER");
    EXPECT_EQ(printed(ValueType(ValueType::STRING)), "ValueType: STRING(2)");
}

TEST(ValueTypeTest, DbValueTable) {
    struct Case {
        const char* name;
        int64_t number;
        std::optional<int> want;
        Lines lines;
    };
    // The refused numbers 3 and -1 are the direct neighbours of the range 0..2, so a bound that is
    // off by one fails here.
    const std::vector<Case> cases = {
        {"bool", 0, 0, {}},
        {"string", 2, 2, {}},
        {"three", 3, {}, {"ERROR Invalid data_type DB value: 3"}},
        {"negative", -1, {}, {"ERROR Invalid data_type DB value: -1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto got = ValueType::FromDbValue(c.number, log);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->number(), *c.want);
        }
        EXPECT_EQ(log.plainLines(), c.lines);
        // The silent reader must accept and refuse the same numbers as the logging one.
        EXPECT_EQ(ValueType::FromDbValueSilent(c.number).has_value(), c.want.has_value());
    }
}

// The generic mapping-field reader as seen through the enumerations that use it.
TEST(JsonFieldReaderTest, EnumerationFieldTable) {
    struct Case {
        const char* name;
        nlohmann::json object;
        bool optionalField;
        bool ok;
        Lines lines;
    };
    // The optional flag changes only the level of the message, DEBUG instead of ERROR; the result
    // is empty in both cases. A value that is not an object counts as a missing field, while a
    // text outside the table and a value of the wrong JSON type each have their own message.
    const std::vector<Case> cases = {
        {"valid", {{"access_mode", "R/W"}}, false, true, {}},
        {"missing required", {{"other", 1}}, false, false, {"ERROR Missing field: access_mode"}},
        {"missing optional", {{"other", 1}}, true, false, {"DEBUG Missing field: access_mode"}},
        {"not an object", nlohmann::json::array({1}), false, false, {"ERROR Missing field: access_mode"}},
        {"refused text",
         {{"access_mode", "RW"}},
         false,
         false,
         {"ERROR Invalid value for JSON key: access_mode"}},
        {"number",
         {{"access_mode", 1}},
         false,
         false,
         {"ERROR Error parsing JSON field 'access_mode': [json.exception.type_error.302] type must be "
          "string, but "
          "is number"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto got = AccessMode::FromJson(c.object, "access_mode", log, c.optionalField);
        EXPECT_EQ(got.has_value(), c.ok);
        EXPECT_EQ(log.plainLines(), c.lines);
    }
    RecordingLogger log;
    // A second type is read through the same kind of call, here with the optional flag left at its
    // default of false.
    EXPECT_EQ(ValueType::FromJson({{"data_type", "STRING"}}, "data_type", log), ValueType(ValueType::STRING));
    EXPECT_TRUE(log.plainLines().empty());
}

TEST(ModbusNumericTypeTest, TextAndRegisterCountTable) {
    struct Case {
        std::string text;
        int number;
        uint16_t registers;
        bool is32;
    };
    const std::vector<Case> cases = {
        {"UINT8", 0, 1, false}, {"UINT16", 1, 1, false}, {"UINT32", 2, 2, true}, {"INT8", 3, 1, false},
        {"INT16", 4, 1, false}, {"INT32", 5, 2, true},   {"FLOAT", 6, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = ModbusNumericType::FromString(c.text);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->number(), c.number);
        // A Modbus register holds 16 bits, so the 32-bit types and FLOAT need two, while an 8-bit
        // type still takes a whole one.
        EXPECT_EQ(got->getRegisterCount(), c.registers);
        EXPECT_EQ(got->is32Bit(), c.is32);
        EXPECT_EQ(ModbusNumericType::ToString(*got), c.text);
    }
    // Narrower than is32Bit, which is also true for UINT32 and FLOAT.
    EXPECT_TRUE(ModbusNumericType(ModbusNumericType::INT32).isInt32());
    EXPECT_FALSE(ModbusNumericType(ModbusNumericType::UINT32).isInt32());
    EXPECT_TRUE(ModbusNumericType(ModbusNumericType::FLOAT).isFloat());
    // An unknown number prints as UINT16, the type that FromJsonOrDefault also falls back to.
    EXPECT_EQ(ModbusNumericType::ToString(ModbusNumericType(9)), "UINT16");
    EXPECT_EQ(printed(ModbusNumericType(ModbusNumericType::FLOAT)), "ModbusNumericType: FLOAT");
}

// One logger collects the lines of several calls, so the accepted number 6 among them must add
// none. The refused text keeps its leading space in the message, which is why two spaces follow
// the colon.
TEST(ModbusNumericTypeTest, RefusalsTable) {
    RecordingLogger log;
    EXPECT_FALSE(ModbusNumericType::FromString(" UINT16", log));
    EXPECT_FALSE(ModbusNumericType::FromDbValue(7, log));
    EXPECT_EQ(ModbusNumericType::FromDbValue(6, log), ModbusNumericType(ModbusNumericType::FLOAT));
    EXPECT_EQ(log.plainLines(), (Lines{"ERROR Invalid numeric type string:  UINT16",
                                       "ERROR Invalid numeric_type DB value: 7"}));

    log.clear();
    // The last argument marks the field as optional, so its absence is logged at DEBUG before the
    // default is returned.
    EXPECT_EQ(ModbusNumericType::FromJsonOrDefault({{"x", 1}}, "numeric_type", log, true),
              ModbusNumericType(ModbusNumericType::UINT16));
    EXPECT_EQ(ModbusNumericType::FromJsonOrDefault({{"numeric_type", "INT32"}}, "numeric_type", log),
              ModbusNumericType(ModbusNumericType::INT32));
    EXPECT_EQ(log.plainLines(), (Lines{"DEBUG Missing field: numeric_type"}));
}

TEST(WordIndexTest, DbValueTable) {
    struct Case {
        int64_t number;
        bool ok;
        Lines lines;
    };
    // Only 0 and 1 name a word; the two numbers next to them must be refused with an error.
    const std::vector<Case> cases = {
        {0, true, {}},
        {1, true, {}},
        {2, false, {"ERROR Unknown word_index value: 2"}},
        {-1, false, {"ERROR Unknown word_index value: -1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        RecordingLogger log;
        const auto got = WordIndex::FromDbValue(c.number, log);
        ASSERT_EQ(got.has_value(), c.ok);
        if (got) {
            // An accepted number must be written back to the database unchanged.
            EXPECT_EQ(WordIndex::ToDbValue(*got), c.number);
            EXPECT_EQ(WordIndex::ToString(*got), std::to_string(c.number));
        }
        EXPECT_EQ(log.plainLines(), c.lines);
    }
    EXPECT_EQ(printed(WordIndex(WordIndex::HIGH)), "WordIndex: 1");
}

// The object type numbers have gaps, so a plain range check would not do: 6 lies between
// binaryValue at 5 and accumulator at 23 and still has to be refused. Each row is read from text
// and from its number, and both must agree.
TEST(BacnetObjectTypeTest, TextAndDbTable) {
    struct Case {
        std::string text;
        int number;
    };
    const std::vector<Case> cases = {
        {"analogInput", 0},  {"analogOutput", 1}, {"analogValue", 2},  {"binaryInput", 3},
        {"binaryOutput", 4}, {"binaryValue", 5},  {"accumulator", 23}, {"characterstringValue", 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RecordingLogger log;
        const auto fromText = BacnetObjectType::FromString(c.text, log);
        ASSERT_TRUE(fromText);
        EXPECT_EQ(fromText->number(), c.number);
        const auto fromDb = BacnetObjectType::FromDbValue(c.number, log);
        ASSERT_TRUE(fromDb);
        EXPECT_EQ(BacnetObjectType::ToString(*fromDb), c.text);
        EXPECT_TRUE(log.plainLines().empty());
    }
    RecordingLogger log;
    EXPECT_FALSE(BacnetObjectType::FromDbValue(6, log));
    EXPECT_FALSE(BacnetObjectType::FromString("AnalogInput", log));
    // Unlike the types above, this one does not print an unknown number as one of its valid texts.
    EXPECT_EQ(BacnetObjectType::ToString(BacnetObjectType(6)), "unknown");
    EXPECT_EQ(log.plainLines(), (Lines{"WARN Unknown BACnet object type DB value: 6",
                                       "WARN Unknown BACnet object type string: 'AnalogInput'"}));
}

TEST(AccessModeAndFrameTypeTest, TextTable) {
    EXPECT_EQ(AccessMode::FromString("R"), AccessMode(AccessMode::R));
    EXPECT_EQ(AccessMode::FromString("R/W"), AccessMode(AccessMode::RW));
    EXPECT_FALSE(AccessMode::FromString("W"));
    EXPECT_FALSE(AccessMode::FromString("r"));
    // An unknown number prints as read-only, the narrower of the two modes.
    EXPECT_EQ(AccessMode::ToString(AccessMode(5)), "R");
    EXPECT_EQ(printed(AccessMode(AccessMode::RW)), "AccessMode: R/W");

    EXPECT_EQ(FrameType::FromString("uplink"), FrameType::Uplink());
    EXPECT_EQ(FrameType::FromString("downlink"), FrameType::Downlink());
    EXPECT_FALSE(FrameType::FromString("Uplink"));
    // There is no default direction, so an unknown number gives an empty text.
    EXPECT_EQ(FrameType::ToString(FrameType(4)), "");
    EXPECT_EQ(printed(FrameType::Downlink()), "FrameType: downlink");
}

TEST(RegisterValueUnitTest, CodeTable) {
    struct Case {
        int64_t number;
        uint16_t want;
        bool warned;
    };
    // 255 and 257 surround the single code 256, and 47813 is a gap inside the upper block. The
    // last two rows need the check to come before the narrowing: cast to uint16_t, 70000 would
    // become 4464 and -1 would become 65535, which is an accepted code.
    const std::vector<Case> cases = {
        {0, 0, false},         {254, 254, false},     {256, 256, false}, {47812, 47812, false},
        {47815, 47815, false}, {65535, 65535, false}, {62, 62, false},   {255, 95, true},
        {257, 95, true},       {47813, 95, true},     {70000, 95, true}, {-1, 95, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        RecordingLogger log;
        // Both readers write to the same logger, so the order of these calls fixes the order of
        // the expected warnings. The texts differ by one space, which shows which reader wrote
        // which line, and the silent reader must add nothing.
        EXPECT_EQ(RegisterValueUnit::FromDbValue(c.number, log).getCode(), c.want);
        EXPECT_EQ(RegisterValueUnit::FromJsonValue(c.number, log).getCode(), c.want);
        EXPECT_EQ(RegisterValueUnit::FromDbValueSilent(c.number).has_value(), !c.warned);
        const Lines none;
        const Lines warnings = {
            "WARN Unknown or out-of-range register value unit: " + std::to_string(c.number),
            "WARN Unknown or out-of-range  register value unit: " + std::to_string(c.number)};
        EXPECT_EQ(log.plainLines(), c.warned ? warnings : none);
    }
    EXPECT_EQ(RegisterValueUnit().getCode(), 95);
}

TEST(DataTypeUnitTest, JsonForms) {
    RecordingLogger log;
    EXPECT_EQ(DataTypeUnit::FromJsonOrDefault({{"unit", "°C"}}, "unit", log).getText(), "°C");
    // A mapping field without a unit is no error: it gets an empty text and a DEBUG line.
    EXPECT_EQ(DataTypeUnit::FromJsonOrDefault({{"name", "t"}}, "unit", log).getText(), "");
    EXPECT_EQ(log.plainLines(), (Lines{"DEBUG Missing field: unit"}));
    EXPECT_EQ(printed(DataTypeUnit("%")), "DataTypeUnit: '%'");
}

// A missing tag and an unknown one are kept apart. Without a tag the plain reader returns nothing,
// while "true" in lower case counts as a tag, gives false and is reported with a warning.
TEST(ConfirmDownlinksTest, TagTable) {
    struct Case {
        const char* name;
        std::optional<std::string> tag;
        std::optional<bool> want;
        // Expected from the reader with a default, which turns a missing tag into false.
        bool orFalse;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"TRUE", "TRUE", true, true, {}},
        {"FALSE", "FALSE", false, false, {}},
        {"lower case true", "true", false, false, {"WARN Confirm Downlink tag 'true' not implemented"}},
        {"no tag", std::nullopt, std::nullopt, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        api::DeviceProfile profile;
        (*profile.mutable_tags())["BRAND"] = "TAVRIN";
        // The profile carries another tag in each case, so a row without this one still has a map
        // that is not empty.
        if (c.tag) {
            (*profile.mutable_tags())["CONFIRM_DOWNLINKS"] = *c.tag;
        }
        const auto got = ConfirmDownlinks::FromChirpstack(profile, log);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->getValue(), *c.want);
        }
        // Drops the lines of the first read, so the comparison below covers FromChirpstackOrFalse
        // alone.
        log.clear();
        EXPECT_EQ(ConfirmDownlinks::FromChirpstackOrFalse(profile, log).getValue(), c.orFalse);
        EXPECT_EQ(log.plainLines(), c.lines);
    }
}

TEST(ConfirmDownlinksTest, WritesTagReplacingOldOne) {
    api::DeviceProfile profile;
    (*profile.mutable_tags())["CONFIRM_DOWNLINKS"] = "FALSE";
    ConfirmDownlinks(true).ToChirpstack(profile);
    EXPECT_EQ(profile.tags().at("CONFIRM_DOWNLINKS"), "TRUE");
    // A size of one shows that the old value was replaced and that no further tag was written.
    EXPECT_EQ(profile.tags().size(), 1U);
    ConfirmDownlinks(false).ToChirpstack(profile);
    EXPECT_EQ(profile.tags().at("CONFIRM_DOWNLINKS"), "FALSE");
    EXPECT_EQ(printed(ConfirmDownlinks(true)), "true");
}

// Faults in a REST body are logged as warnings, where the mapping reader logs errors. The text
// "true" is not converted to a boolean, and a body that is not JSON leads to an empty result
// instead of an exception.
TEST(ConfirmDownlinksTest, RestBodyTable) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<bool> want;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"true", R"({"confirm": true})", true, {}},
        {"false", R"({"confirm": false})", false, {}},
        {"missing", R"({"other": true})", std::nullopt, {"WARN Missing field: confirm"}},
        {"text",
         R"({"confirm": "true"})",
         std::nullopt,
         {"WARN Error parsing JSON field 'confirm': value is not boolean"}},
        {"not json",
         R"({"confirm": tru)",
         std::nullopt,
         {"WARN Error parsing JSON field 'confirm': invalid json object"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        // Parsing is given no logger, so a malformed body is reported only when the field is read.
        const auto body = foundation::JsonValue::Parse(c.body);
        const auto got = ConfirmDownlinks::FromJson(body, "confirm", log);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->getValue(), *c.want);
        }
        // Compared before the next call, which reads the same body with the same logger and may
        // log again.
        EXPECT_EQ(log.plainLines(), c.lines);
        EXPECT_EQ(ConfirmDownlinks::FromJsonOrFalse(body, "confirm", log).getValue(), c.want.value_or(false));
    }
}

// The same name also reads a member of an nlohmann object. There the value has to be a JSON
// boolean, so "TRUE", which is right as a profile tag, is refused with the library's own type
// error in the message.
TEST(ConfirmDownlinksTest, MappingMember) {
    RecordingLogger log;
    EXPECT_EQ(ConfirmDownlinks::FromJson(nlohmann::json{{"c", true}}, "c", log), ConfirmDownlinks(true));
    EXPECT_FALSE(ConfirmDownlinks::FromJson(nlohmann::json{{"c", "TRUE"}}, "c", log));
    EXPECT_EQ(log.plainLines(),
              (Lines{"ERROR Error parsing JSON field 'c': [json.exception.type_error.302] type must be "
                     "boolean, but is string"}));
}

}  // namespace
}  // namespace qim::bridge::model
