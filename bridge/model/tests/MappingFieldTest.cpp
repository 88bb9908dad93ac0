/*
 * Checks how JSON becomes MappingField objects, singly, as a list or from a named section, down to
 * the exact log lines. The table tests start from a complete field, change or erase a few keys,
 * and hand the result to runParseCases, which compares presence, log and, where a row asks for it,
 * properties of the field. The later tests build lists out of such fields and check their order,
 * the refusal of broken input, the register total and the printed form. In the tables a row gets
 * its own JSON and its own logger, so rows do not depend on their order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/model/MappingField.h"
#include "testing/RecordingLogger.h"

namespace qim::bridge::model {
namespace {

using Lines = std::vector<std::string>;
using qim::testing::RecordingLogger;

// A complete field: every optional key present, so that only the edited keys produce lines.
nlohmann::json completeField() {
    // Parsed anew on each call, so a caller may erase or overwrite keys without changing what the
    // next one gets. Taking a key out of this text adds a log line to rows that now expect none.
    return nlohmann::json::parse(R"({
        "name": "temp", "description": "Temperature", "data_type": "NUMBER", "numeric_type": "INT16",
        "access_mode": "R", "unit": "°C",
        "protocol_specific": {
            "modbus": {"register_type": "input", "offset": 3, "factor": 10},
            "bacnet": {"object_type": "analogInput", "bacnet_unit_type_id": 62}
        },
        "default_value": 20.5, "min_value": -40, "max_value": 85
    })");
}

// One row of a table: the change made to the complete field and the outcome expected from parsing
// it.
struct ParseCase {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    // Whether a field comes back at all. It is separate from the log, since several rows expect
    // ERROR lines and still get a field.
    bool ok;
    // The whole log in order, level included. An extra DEBUG line fails the row just as a missing
    // ERROR does.
    Lines lines;
    // Left out by the rows that are refused, as there is no field to look at. An empty
    // std::function tests as false, which is what the runner relies on.
    std::function<void(const MappingField&)> check = nullptr;
};

// Parses each row as uplink and non-metadata. Rows therefore cannot show the effect of those two
// arguments; CompleteField and SectionsTable do that.
void runParseCases(const std::vector<ParseCase>& cases) {
    for (const auto& c : cases) {
        // The rows share the same assertion lines, so the row name in the trace is what identifies
        // a failing case.
        SCOPED_TRACE(c.name);
        auto json = completeField();
        c.edit(json);
        // A logger per row keeps the lines of earlier rows out of the comparison below.
        RecordingLogger log;
        const auto field = MappingField::FromJson(json, FrameType::Uplink(), log, false);
        // A fatal failure returns from this helper, so the remaining rows are not run. A
        // difference in the log lines below is not fatal and lets the loop go on.
        ASSERT_EQ(field.has_value(), c.ok) << log.all();
        EXPECT_EQ(log.plainLines(), c.lines);
        // The field is tested as well as the callback, because a check dereferences it.
        if (field && c.check) {
            c.check(*field);
        }
    }
}

// The baseline for the tables: the unedited field must parse without a single log line, or the
// expected lines of the rows would mean nothing.
TEST(MappingFieldTest, CompleteField) {
    RecordingLogger log;
    // Downlink is what makes isConfig() true below; the uplink list in SectionsTable gives false.
    // The last argument is the metadata flag, seen again through getIsMetadata().
    const auto field = MappingField::FromJson(completeField(), FrameType::Downlink(), log, false);
    ASSERT_TRUE(field);
    EXPECT_TRUE(log.plainLines().empty()) << log.all();
    // The JSON "name" becomes the key and "description" becomes the name, so the two getters must
    // not be swapped.
    EXPECT_EQ(field->getKey(), "temp");
    EXPECT_EQ(field->getName(), "Temperature");
    EXPECT_EQ(field->getNumericType(), ModbusNumericType(ModbusNumericType::INT16));
    EXPECT_EQ(field->getUnit().getText(), "°C");
    ASSERT_TRUE(field->getModbus());
    EXPECT_EQ(field->getModbus()->getOffset().getValue(), 3);
    // The JSON holds the integer 10, and it is read as a float all the same.
    EXPECT_EQ(field->getModbus()->getFactor().getValue(), 10.0F);
    ASSERT_TRUE(field->getBacnet());
    EXPECT_EQ(field->getBacnet()->getUnit().getCode(), 62);
    EXPECT_EQ(field->getDefaultValue(), RegisterValue(20.5));
    // The limits are integers in the JSON but compare equal to values built from doubles.
    EXPECT_EQ(field->getMinValue(), RegisterValue(-40.0));
    EXPECT_EQ(field->getMaxValue(), RegisterValue(85.0));
    EXPECT_TRUE(field->isConfig());
    EXPECT_FALSE(field->getIsMetadata());
    // INT16 fits one 16-bit Modbus register; the 32-bit types in the table further down take two.
    EXPECT_EQ(field->getModbusRegisterCount(), 1);

    std::ostringstream os;
    os << *field;
    // Pins the full text, including six decimals for the values. The BACnet part does not appear
    // in it, although this field has one.
    EXPECT_EQ(
        os.str(),
        "MappingField: {regKey: temp, name: Temperature, type: ValueType: NUMBER(1) (ModbusNumericType: "
        "INT16), "
        "access: AccessMode: R, unit: 'DataTypeUnit: '°C'', modbus: ModbusSpec: {RegisterType: RegisterType: "
        "input, offset: 3, factor: 10}, default: RegisterValue: {ValueType: 1, data: 20.500000}, min value: "
        "RegisterValue: {ValueType: 1, data: -40.000000}, max value: RegisterValue: {ValueType: 1, data: "
        "85.000000}}");
}

// Here the field itself is refused. That happens for a missing or unusable required key, and when
// no protocol part is left.
TEST(MappingFieldTest, RequiredKeysTable) {
    // A missing name or description logs one line, while a bad value logs two: first the reader's
    // reason, then the key it came from. Values are matched exactly, so "bool" and "RW" are both
    // refused. For an empty protocol_specific the two absent parts are mere DEBUG lines, and the
    // ERROR comes from having neither.
    runParseCases({
        {"no name", [](auto& j) { j.erase("name"); }, false, {"ERROR Missing field: name"}},
        {"no description",
         [](auto& j) { j.erase("description"); },
         false,
         {"ERROR Missing field: description"}},
        {"data type in lower case",
         [](auto& j) { j["data_type"] = "bool"; },
         false,
         {"ERROR Invalid value for JSON key: data_type", "ERROR Invalid value from JSON key: data_type"}},
        {"access mode RW",
         [](auto& j) { j["access_mode"] = "RW"; },
         false,
         {"ERROR Invalid value for JSON key: access_mode", "ERROR Invalid value from JSON key: access_mode"}},
        {"access mode number",
         [](auto& j) { j["access_mode"] = 1; },
         false,
         {"ERROR Error parsing JSON field 'access_mode': [json.exception.type_error.302] type must be "
          "string, but is "
          "number",
          "ERROR Invalid value from JSON key: access_mode"}},
        {"no protocol_specific",
         [](auto& j) { j.erase("protocol_specific"); },
         false,
         {"ERROR Missing field: protocol_specific"}},
        {"empty protocol_specific",
         [](auto& j) { j["protocol_specific"] = nlohmann::json::object(); },
         false,
         {"DEBUG Invalid value from JSON key: modbus", "DEBUG Invalid value from JSON key: bacnet",
          "ERROR Field temp has neither a Modbus nor a BACnet specification"}},
    });
}

// The register count follows from the data type, the numeric type and the presence of a Modbus
// part: 1 for 16-bit numbers, BOOL and STRING, 2 for 32-bit numbers, 0 without Modbus.
TEST(MappingFieldTest, NumericTypeAndRegisterCountTable) {
    // Builds a check for one count. The number is captured by value because the returned lambda
    // runs long after this call has ended.
    auto count = [](uint16_t n) {
        return [n](const MappingField& f) { EXPECT_EQ(f.getModbusRegisterCount(), n); };
    };
    // The same missing numeric_type is an ERROR for a NUMBER and a DEBUG line for a BOOL, yet both
    // fields are accepted. The STRING row keeps FLOAT on purpose: it counts 1 and not 2, so the
    // numeric type does not decide there.
    runParseCases({
        {"number without numeric type",
         [](auto& j) { j.erase("numeric_type"); },
         true,
         {"ERROR Missing field: numeric_type"},
         [](const MappingField& f) {
             // UINT16 is the fallback. The complete field says INT16, so this value cannot be left
             // over from the input.
             EXPECT_EQ(f.getNumericType(), ModbusNumericType(ModbusNumericType::UINT16));
             EXPECT_EQ(f.getModbusRegisterCount(), 1);
         }},
        {"bool without numeric type",
         [](auto& j) {
             j.erase("numeric_type");
             j["data_type"] = "BOOL";
             // The default and the limits have to change along with the data type, since a value
             // of the wrong type adds a WARN line, as ValuesTable shows for the default.
             j["default_value"] = true;
             j["min_value"] = false;
             j["max_value"] = true;
         },
         true,
         {"DEBUG Missing field: numeric_type"},
         count(1)},
        {"float", [](auto& j) { j["numeric_type"] = "FLOAT"; }, true, {}, count(2)},
        {"uint32", [](auto& j) { j["numeric_type"] = "UINT32"; }, true, {}, count(2)},
        {"int32", [](auto& j) { j["numeric_type"] = "INT32"; }, true, {}, count(2)},
        {"string with a 32-bit type",
         [](auto& j) {
             j["data_type"] = "STRING";
             j["numeric_type"] = "FLOAT";
             j["default_value"] = "";
             // The numeric limits do not suit a STRING. Erasing them costs two DEBUG lines, which
             // the row expects.
             j.erase("min_value");
             j.erase("max_value");
         },
         true,
         {"DEBUG Missing field: min_value", "DEBUG Missing field: max_value"},
         count(1)},
        {"bacnet only",
         [](auto& j) { j["protocol_specific"].erase("modbus"); },
         true,
         {"DEBUG Invalid value from JSON key: modbus"},
         count(0)},
    });
}

// In the Modbus part only the register type can sink the part; offset and factor fall back to 0
// and 1. Losing the part does not lose the field, as the BACnet part is still there.
TEST(MappingFieldTest, ModbusPartTable) {
    // Dereferences the Modbus part unchecked, so use it in rows where that part survives.
    auto offset = [](uint16_t n) {
        return [n](const MappingField& f) { EXPECT_EQ(f.getModbus()->getOffset().getValue(), n); };
    };
    // Takes a float because the stored factor is one: 0.1F compared with the double 0.1 would not
    // be equal.
    auto factor = [](float x) {
        return [x](const MappingField& f) { EXPECT_EQ(f.getModbus()->getFactor().getValue(), x); };
    };
    // Numbers and booleans are converted rather than checked: 65537 is 65536 + 1 and leaves 1,
    // true gives 1, and 4.9 is cut to 4. Text is not converted, so "3" ends as the fallback 0 with
    // a DEBUG line. A factor of 0 is kept and not replaced by 1.
    runParseCases({
        {"offset as text",
         [](auto& j) { j["protocol_specific"]["modbus"]["offset"] = "3"; },
         true,
         {"DEBUG Error parsing JSON field 'offset': [json.exception.type_error.302] type must be number, but "
          "is string"},
         offset(0)},
        {"offset keeps low 16 bits",
         [](auto& j) { j["protocol_specific"]["modbus"]["offset"] = 65537; },
         true,
         {},
         offset(1)},
        {"offset true",
         [](auto& j) { j["protocol_specific"]["modbus"]["offset"] = true; },
         true,
         {},
         offset(1)},
        {"offset real",
         [](auto& j) { j["protocol_specific"]["modbus"]["offset"] = 4.9; },
         true,
         {},
         offset(4)},
        {"no offset",
         [](auto& j) { j["protocol_specific"]["modbus"].erase("offset"); },
         true,
         {"DEBUG Missing field: offset"},
         offset(0)},
        {"no factor",
         [](auto& j) { j["protocol_specific"]["modbus"].erase("factor"); },
         true,
         {"DEBUG Missing field: factor"},
         factor(1.0F)},
        {"factor zero accepted",
         [](auto& j) { j["protocol_specific"]["modbus"]["factor"] = 0; },
         true,
         {},
         factor(0.0F)},
        {"factor real",
         [](auto& j) { j["protocol_specific"]["modbus"]["factor"] = 0.1; },
         true,
         {},
         factor(0.1F)},
        {"holding",
         [](auto& j) { j["protocol_specific"]["modbus"]["register_type"] = "holding"; },
         true,
         {},
         [](const MappingField& f) {
             // The complete field has "input", so HOLDING shows that the edited text was read.
             EXPECT_EQ(f.getModbus()->getRegisterType(), RegisterType(RegisterType::HOLDING));
         }},
        {"register type refused",
         [](auto& j) { j["protocol_specific"]["modbus"]["register_type"] = "coil"; },
         true,
         {"ERROR Invalid value for JSON key: register_type",
          "ERROR Invalid value from JSON key: register_type", "DEBUG Invalid value from JSON key: modbus"},
         [](const MappingField& f) { EXPECT_FALSE(f.getModbus()); }},
    });
}

// The BACnet part stands or falls with object_type. A unit that cannot be used is replaced by code
// 95 and the part is kept.
TEST(MappingFieldTest, BacnetPartTable) {
    // Dereferences the BACnet part unchecked, like the Modbus helpers above, so it fits rows that
    // keep the part.
    auto unit = [](uint16_t code) {
        return [code](const MappingField& f) { EXPECT_EQ(f.getBacnet()->getUnit().getCode(), code); };
    };
    // For rows in which the part is dropped. The field is still accepted thanks to its Modbus
    // part.
    auto noBacnet = [](const MappingField& f) { EXPECT_FALSE(f.getBacnet()); };
    // A unit counts only as a JSON integer: 62.0 and "62" give 95 without a log line, while the
    // integer 255 gives 95 with a WARN. Object type names are case-sensitive, so "analoginput" is
    // unknown although "analogInput" is accepted.
    runParseCases({
        {"real unit is ignored",
         [](auto& j) { j["protocol_specific"]["bacnet"]["bacnet_unit_type_id"] = 62.0; },
         true,
         {},
         unit(95)},
        {"text unit is ignored",
         [](auto& j) { j["protocol_specific"]["bacnet"]["bacnet_unit_type_id"] = "62"; },
         true,
         {},
         unit(95)},
        {"unit outside the table",
         [](auto& j) { j["protocol_specific"]["bacnet"]["bacnet_unit_type_id"] = 255; },
         true,
         {"WARN Unknown or out-of-range  register value unit: 255"},
         unit(95)},
        {"no unit",
         [](auto& j) { j["protocol_specific"]["bacnet"].erase("bacnet_unit_type_id"); },
         true,
         {},
         unit(95)},
        {"object type number",
         [](auto& j) { j["protocol_specific"]["bacnet"]["object_type"] = 3; },
         true,
         {"WARN BACnet spec key 'object_type' is not a string", "DEBUG Invalid value from JSON key: bacnet"},
         noBacnet},
        {"no object type",
         [](auto& j) { j["protocol_specific"]["bacnet"].erase("object_type"); },
         true,
         {"WARN BACnet spec missing required key 'object_type'", "DEBUG Invalid value from JSON key: bacnet"},
         noBacnet},
        {"unknown object type",
         [](auto& j) { j["protocol_specific"]["bacnet"]["object_type"] = "analoginput"; },
         true,
         {"WARN Unknown BACnet object type string: 'analoginput'",
          "DEBUG Invalid value from JSON key: bacnet"},
         noBacnet},
        {"bacnet not an object",
         [](auto& j) { j["protocol_specific"]["bacnet"] = "analogInput"; },
         true,
         {"DEBUG Invalid value from JSON key: bacnet"},
         noBacnet},
    });
}

// Values are optional: a wrong or missing one does not refuse the field. The text "20" is not
// converted to a number, and the default becomes 0.0 with a WARN.
TEST(MappingFieldTest, ValuesTable) {
    runParseCases({
        {"default of wrong type",
         [](auto& j) { j["default_value"] = "20"; },
         true,
         {"WARN Expected number for key 'default_value'"},
         [](const MappingField& f) { EXPECT_EQ(f.getDefaultValue(), RegisterValue(0.0)); }},
        {"no limits",
         [](auto& j) {
             // The expected lines come in the order in which the parser looks the keys up, with
             // unit first, and not in the order of these erasures.
             j.erase("min_value");
             j.erase("max_value");
             j.erase("default_value");
             j.erase("unit");
         },
         true,
         {"DEBUG Missing field: unit", "DEBUG Missing field: default_value", "DEBUG Missing field: min_value",
          "DEBUG Missing field: max_value"},
         [](const MappingField& f) {
             // A missing limit stays absent and does not turn into 0, which would be a real bound.
             EXPECT_FALSE(f.getMinValue());
             EXPECT_FALSE(f.getMaxValue());
             EXPECT_EQ(f.getUnit().getText(), "");
         }},
    });
}

// Gives a complete field another key. The description is left alone, so tell fields made here
// apart by getKey() and not by getName().
nlohmann::json fieldNamed(const std::string& key) {
    auto field = completeField();
    field["name"] = key;
    return field;
}

// Feeds ListFromJson an object, an array, null, a plain number and an array with one bad element.
TEST(MappingFieldTest, FieldListForms) {
    RecordingLogger log;
    // Object members come in the order of their names; the names never become keys.
    nlohmann::json byName = nlohmann::json::object();
    // Added in reverse on purpose: nlohmann::json sorts object members by name, so "a" with the
    // key "first" is read before "b".
    byName["b"] = fieldNamed("second");
    byName["a"] = fieldNamed("first");
    const auto fromObject = MappingField::ListFromJson(byName, FrameType::Uplink(), false, log);
    ASSERT_TRUE(fromObject);
    ASSERT_EQ(fromObject->size(), 2U);
    EXPECT_EQ((*fromObject)[0]->getKey(), "first");
    EXPECT_EQ((*fromObject)[1]->getKey(), "second");

    const auto fromArray = MappingField::ListFromJson(
        nlohmann::json::array({fieldNamed("x"), fieldNamed("y")}), FrameType::Uplink(), false, log);
    ASSERT_TRUE(fromArray);
    // An array keeps its own order.
    EXPECT_EQ((*fromArray)[0]->getKey(), "x");

    // A null value has no elements to iterate, so the result is an empty list and not a refusal.
    const auto fromNull = MappingField::ListFromJson(nullptr, FrameType::Uplink(), false, log);
    ASSERT_TRUE(fromNull);
    EXPECT_TRUE(fromNull->empty());
    EXPECT_TRUE(log.plainLines().empty()) << log.all();

    // A plain number is iterated as one element, itself. The 5 therefore reaches the field parser,
    // which finds no name in it, and the list is refused.
    EXPECT_FALSE(MappingField::ListFromJson(5, FrameType::Uplink(), false, log));
    EXPECT_EQ(log.plainLines(), (Lines{"ERROR Missing field: name", "ERROR Mapping field parsing failed"}));

    log.clear();
    auto broken = fieldNamed("z");
    broken.erase("access_mode");
    // One bad element refuses the whole list; the valid field "x" before it is not returned as a
    // partial result.
    EXPECT_FALSE(MappingField::ListFromJson(nlohmann::json::array({fieldNamed("x"), broken}),
                                            FrameType::Uplink(), false, log));
    EXPECT_EQ(log.plainLines(),
              (Lines{"ERROR Missing field: access_mode", "ERROR Invalid value from JSON key: access_mode",
                     "ERROR Mapping field parsing failed"}));
}

// ListFromSection looks up the section, then its "fields", and passes those on to the list parser.
TEST(MappingFieldTest, SectionsTable) {
    const nlohmann::json mapping = {
        {"uplink", {{"fields", {fieldNamed("temp")}}}},
        {"lns_metadata", {{"fields", {fieldNamed("rssi")}}}},
        {"config", {{"other", 1}}},
    };
    RecordingLogger log;
    const auto uplink = MappingField::ListFromSection(mapping, "uplink", FrameType::Uplink(), log);
    ASSERT_TRUE(uplink);
    // Both sections are read with the same frame type, so the metadata flag here and below must
    // come from the section name.
    EXPECT_FALSE((*uplink)[0]->getIsMetadata());
    const auto metadata = MappingField::ListFromSection(mapping, "lns_metadata", FrameType::Uplink(), log);
    ASSERT_TRUE(metadata);
    EXPECT_TRUE((*metadata)[0]->getIsMetadata());
    EXPECT_FALSE((*metadata)[0]->isConfig());
    EXPECT_TRUE(log.plainLines().empty()) << log.all();

    // This section exists but has no "fields", and the next call lacks the section itself. The log
    // names the level at which the lookup stopped.
    EXPECT_FALSE(MappingField::ListFromSection(mapping, "config", FrameType::Downlink(), log));
    EXPECT_FALSE(MappingField::ListFromSection(nlohmann::json::object(), "uplink", FrameType::Uplink(), log));
    EXPECT_EQ(log.plainLines(), (Lines{"ERROR Missing field: fields", "ERROR Missing field: uplink"}));
}

TEST(MappingFieldTest, ListPrintForm) {
    RecordingLogger log;
    auto big = fieldNamed("big");
    big["numeric_type"] = "FLOAT";
    big["protocol_specific"]["modbus"]["offset"] = 0;
    auto noModbus = fieldNamed("obj");
    // The BACnet part remains, so the field is still valid but takes no Modbus register.
    noModbus["protocol_specific"].erase("modbus");
    const auto list =
        MappingField::ListFromJson(nlohmann::json::array({big, noModbus}), FrameType::Uplink(), false, log);
    ASSERT_TRUE(list);
    // FLOAT takes 2 registers and the field without Modbus 0, which makes 2.
    EXPECT_EQ(countModbusRegisters(*list), 2);
    MappingFieldList withGap = *list;
    // A null entry must be tolerated: it adds nothing to the register total and gets no line in
    // the listing, yet the header counts it, hence 3 fields.
    withGap.push_back(nullptr);
    EXPECT_EQ(countModbusRegisters(withGap), 2);
    std::ostringstream os;
    os << withGap;
    const std::string text = os.str();
    // Cuts the text at the first line break, which leaves the header alone.
    EXPECT_EQ(text.substr(0, text.find('\n')), "[3 field(s) for 2 modbus registers]");
    EXPECT_NE(text.find("\n  [0] MappingField: {regKey: big"), std::string::npos);
    EXPECT_NE(text.find("\n  [1] MappingField: {regKey: obj"), std::string::npos);
    EXPECT_EQ(text.find("[2]"), std::string::npos);
}

}  // namespace
}  // namespace qim::bridge::model
