/*
 * Checks how a register value is converted, printed, stored and read back, and how it is built
 * from uplink messages, mapping JSON, sensor JSON, CSV text, doubles and database columns. Each
 * source has its own rules for what may be converted, so the same input can be accepted by one
 * reader and refused by another. Tables list input, expected result and exact log lines; a refused
 * input gives an empty optional. The database tests write a value in its storage form through one
 * helper and read it back by type number through another, which shows that nothing is lost or
 * converted on the way.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Column.h>
#include <google/protobuf/struct.pb.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "bridge/model/MappingField.h"
#include "bridge/model/ModbusRegModel.h"
#include "bridge/model/RegisterModel.h"
#include "bridge/model/RegisterValue.h"
#include "bridge/model/tests/ScratchDb.h"
#include "foundation/util/JsonValue.h"
#include "integration/integration.pb.h"
#include "testing/RecordingLogger.h"

namespace qim::bridge::model {
namespace {

using Lines = std::vector<std::string>;
using qim::testing::RecordingLogger;
using testing::ScratchDb;

// Values of the model are plain values: no vtable pointer, and moves that take the text along.
static_assert(!std::is_polymorphic_v<RegisterValue>);
// When a std::vector grows, it moves copyable elements only if their move constructor can't throw
// and copies them otherwise. Losing noexcept would thus silently bring back text copies, which
// this assertion turns into a compile error.
static_assert(std::is_nothrow_move_constructible_v<RegisterValue>);
static_assert(std::is_nothrow_move_assignable_v<RegisterValue>);
// The models contain a value and must not lose its cheap move through another member; the same
// goes for the Modbus model below.
static_assert(std::is_nothrow_move_constructible_v<RegisterModel>);
static_assert(std::is_nothrow_move_constructible_v<ModbusRegModel>);
static_assert(!std::is_polymorphic_v<ValueType>);
static_assert(!std::is_polymorphic_v<MappingField>);

TEST(RegisterValueTest, AMovedValueTakesItsTextAlong) {
    // A text of 1000 characters is far too long for the small buffer inside a std::string, so the
    // move has a heap block to hand over.
    RegisterValue from(std::string(1000, 'x'));
    const RegisterValue to(std::move(from));
    EXPECT_EQ(std::get<std::string>(to.getValue()).size(), 1000u);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked.
    EXPECT_TRUE(std::get<std::string>(from.getValue()).empty());
}

// Compares the strict conversions, which may give nothing, with the lenient ones, and adds the
// text and storage forms of the same value.
TEST(RegisterValueTest, ConversionTable) {
    struct Case {
        const char* name;
        RegisterValue value;
        // Empty where a text can't be converted. The lenient asBool and asDouble then give false
        // and 0.0.
        std::optional<bool> toBool;
        std::optional<double> toDouble;
        std::string text;
        RegisterDbValue stored;
    };
    // Any non-zero number is true, including -0.5. Numbers are printed with six decimals, so 21.5
    // becomes "21.500000". The text "12" isn't parsed and converts to neither bool nor number. The
    // unknown type 7 without data behaves as the number 0.0 in each of these forms.
    const std::vector<Case> cases = {
        {"bool true", RegisterValue(true), true, 1.0, "true", RegisterDbValue(int32_t{1})},
        {"bool false", RegisterValue(false), false, 0.0, "false", RegisterDbValue(int32_t{0})},
        {"number", RegisterValue(21.5), true, 21.5, "21.500000", RegisterDbValue(21.5)},
        {"number three", RegisterValue(3.0), true, 3.0, "3.000000", RegisterDbValue(3.0)},
        {"negative", RegisterValue(-0.5), true, -0.5, "-0.500000", RegisterDbValue(-0.5)},
        {"zero", RegisterValue(0.0), false, 0.0, "0.000000", RegisterDbValue(0.0)},
        {"text 12", RegisterValue("12"), std::nullopt, std::nullopt, "12",
         RegisterDbValue(std::string("12"))},
        {"unknown type", RegisterValue(ValueType(7), std::nullopt), false, 0.0, "0.000000",
         RegisterDbValue(0.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.toBool(), c.toBool);
        // Ties the lenient call to the strict one, so the two can't drift apart: the only
        // permitted difference is the fallback for an empty result.
        EXPECT_EQ(c.value.asBool(), c.toBool.value_or(false));
        EXPECT_EQ(c.value.toDouble(), c.toDouble);
        EXPECT_EQ(c.value.asDouble(), c.toDouble.value_or(0.0));
        EXPECT_EQ(c.value.toString(), c.text);
        EXPECT_EQ(c.value.toDbValue(), c.stored);
    }
}

TEST(RegisterValueTest, PredicatesDefaultsAndTextForms) {
    EXPECT_TRUE(RegisterValue(true).isBool());
    EXPECT_TRUE(RegisterValue(1.0).isNumber());
    EXPECT_TRUE(RegisterValue("x").isString());
    // The constructor from both parts keeps them even when they disagree.
    const RegisterValue mixed(ValueType(ValueType::BOOL), RegisterValue::Variant(2.0));
    // The type says bool but the data is a double, so the predicate doesn't trust the type alone.
    // The storage form still follows the type: 2.0 is non-zero, which makes it true and stores it
    // as the integer 1.
    EXPECT_FALSE(mixed.isBool());
    EXPECT_EQ(mixed.toDbValue(), RegisterDbValue(int32_t{1}));

    // Missing data is filled with the default of the type: false, 0.0 or an empty text.
    EXPECT_EQ(RegisterValue(ValueType(ValueType::BOOL), std::nullopt), RegisterValue(false));
    EXPECT_EQ(RegisterValue(ValueType(ValueType::NUMBER), std::nullopt), RegisterValue(0.0));
    EXPECT_EQ(RegisterValue(ValueType(ValueType::STRING), std::nullopt), RegisterValue(""));
    // An unknown type number is kept as given and not replaced by a known one, even though the
    // value acts as a number.
    EXPECT_EQ(RegisterValue(ValueType(7), std::nullopt).getType().number(), 7);

    // The print form shows the type as its number, 0 for bool and 1 for number. Streaming puts the
    // class name in front of the same text.
    EXPECT_EQ(RegisterValue(false).toPrintString(), "{ValueType: 0, data: false}");
    std::ostringstream os;
    os << RegisterValue(2.0);
    EXPECT_EQ(os.str(), "RegisterValue: {ValueType: 1, data: 2.000000}");
}

// Builds one message holding the kinds of values an uplink object can carry, good and bad, for the
// table below to pick from by key.
integration::UplinkEvent uplinkWithObject() {
    integration::UplinkEvent event;
    auto& fields = *event.mutable_object()->mutable_fields();
    fields["temp"].set_number_value(21.5);
    fields["open"].set_bool_value(false);
    fields["label"].set_string_value("abc");
    fields["nan"].set_number_value(std::numeric_limits<double>::quiet_NaN());
    fields["inf"].set_number_value(std::numeric_limits<double>::infinity());
    fields["nothing"];  // a value with no kind set
    // An explicit null is a kind of its own, unlike the entry above whose kind was never set, and
    // the two are reported differently.
    fields["none"].set_null_value(google::protobuf::NULL_VALUE);
    // Asking for the mutable list is enough to set the kind, even though the list stays empty.
    fields["list"].mutable_list_value();
    return event;
}

// Reads one key of the decoded object as a requested type. A failure to convert is logged, but an
// absent key is not, since a device needn't send each field every time.
TEST(RegisterValueTest, FromUplinkObjectTable) {
    struct Case {
        const char* name;
        std::string key;
        ValueType type;
        // Empty means no new value, not a default, so a caller can tell a refused field from a
        // real 0 or false.
        std::optional<RegisterValue> want;
        Lines lines;
    };
    // Numbers and bools convert into each other and into text, but a text converts to neither. The
    // number in a warning is the protobuf field number of the kind that was found: 1 for null, 3
    // for string, 6 for list. NaN is refused as number and bool yet allowed as text, while
    // infinity passes as a number.
    const std::vector<Case> cases = {
        {"number", "temp", ValueType::NUMBER, RegisterValue(21.5), {}},
        {"number as bool", "temp", ValueType::BOOL, RegisterValue(true), {}},
        {"number as text", "temp", ValueType::STRING, RegisterValue("21.500000"), {}},
        {"bool as text", "open", ValueType::STRING, RegisterValue("false"), {}},
        {"bool as number", "open", ValueType::NUMBER, RegisterValue(0.0), {}},
        {"text", "label", ValueType::STRING, RegisterValue("abc"), {}},
        {"text as number",
         "label",
         ValueType::NUMBER,
         std::nullopt,
         {"WARN NumberFromProtobufValue: key 'label' with kind case: (3)"}},
        {"text as bool",
         "label",
         ValueType::BOOL,
         std::nullopt,
         {"WARN BoolFromProtobufValue: key 'label' with kind case: (3)"}},
        {"no kind",
         "nothing",
         ValueType::BOOL,
         std::nullopt,
         {"WARN BoolFromProtobufValue: key 'nothing' with kind case: (kind not set)"}},
        {"null as text",
         "none",
         ValueType::STRING,
         std::nullopt,
         {"WARN StringFromProtobufValue: key 'none' with kind case: (1)"}},
        {"list as text",
         "list",
         ValueType::STRING,
         std::nullopt,
         {"WARN StringFromProtobufValue: key 'list' with kind case: (6)"}},
        // A NaN is no number: refused as a text is, so that the register keeps its value.
        {"NaN as number",
         "nan",
         ValueType::NUMBER,
         std::nullopt,
         {"WARN NumberFromProtobufValue: key 'nan' holds NaN, which is not a number"}},
        {"NaN as bool",
         "nan",
         ValueType::BOOL,
         std::nullopt,
         {"WARN BoolFromProtobufValue: key 'nan' holds NaN, which is not a number"}},
        {"NaN as text", "nan", ValueType::STRING, RegisterValue("nan"), {}},
        {"infinity as number",
         "inf",
         ValueType::NUMBER,
         RegisterValue(std::numeric_limits<double>::infinity()),
         {}},
        {"absent key", "humidity", ValueType::NUMBER, std::nullopt, {}},
        {"unknown type",
         "temp",
         ValueType(5),
         std::nullopt,
         {"ERROR Unsupported ValueType enum value: NUMBER"}},
    };
    // All cases share this constant event, so no case can influence another through it.
    const auto event = uplinkWithObject();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        EXPECT_EQ(RegisterValue::FromUplinkObject(event, c.key, c.type, log), c.want);
        EXPECT_EQ(log.plainLines(), c.lines);
    }
    RecordingLogger log;
    // An event without any object is treated like an absent key: no value and no message.
    EXPECT_EQ(RegisterValue::FromUplinkObject(integration::UplinkEvent(), "temp", ValueType::NUMBER, log),
              std::nullopt);
    EXPECT_TRUE(log.plainLines().empty());
}

// Covers defaults taken from the mapping file, where the type rules are stricter than for sensor
// data.
TEST(RegisterValueTest, FromMappingJsonTable) {
    struct Case {
        const char* name;
        // A braced pair of a string and a value makes nlohmann build an object, so {{"d", 7}} is
        // {"d": 7} and not a list.
        nlohmann::json object;
        ValueType type;
        std::optional<RegisterValue> want;
        Lines lines;
    };
    // For a bool, a number is first cut down to a 32-bit integer: 0.5 becomes 0 and is false, and
    // 4294967296 is 2 to the power of 32, whose low 32 bits are zero, so it's false as well. In
    // the other direction a bool isn't accepted as a number, nor a number as text. A missing key
    // is logged at DEBUG only.
    const std::vector<Case> cases = {
        {"bool", {{"d", true}}, ValueType::BOOL, RegisterValue(true), {}},
        {"half is false", {{"d", 0.5}}, ValueType::BOOL, RegisterValue(false), {}},
        {"integer", {{"d", -2}}, ValueType::BOOL, RegisterValue(true), {}},
        {"low 32 bits zero", {{"d", 4294967296LL}}, ValueType::BOOL, RegisterValue(false), {}},
        {"text as bool",
         {{"d", "yes"}},
         ValueType::BOOL,
         std::nullopt,
         {"WARN Invalid type for default value key 'd'"}},
        {"number", {{"d", 7}}, ValueType::NUMBER, RegisterValue(7.0), {}},
        {"real", {{"d", 1.25}}, ValueType::NUMBER, RegisterValue(1.25), {}},
        {"bool as number",
         {{"d", true}},
         ValueType::NUMBER,
         std::nullopt,
         {"WARN Expected number for key 'd'"}},
        {"text", {{"d", "hi"}}, ValueType::STRING, RegisterValue("hi"), {}},
        {"number as text", {{"d", 1}}, ValueType::STRING, std::nullopt, {"WARN Expected string for key 'd'"}},
        {"missing", {{"e", 1}}, ValueType::NUMBER, std::nullopt, {"DEBUG Missing field: d"}},
        {"unknown type",
         {{"d", 1}},
         ValueType(9),
         std::nullopt,
         {"ERROR Unsupported ValueType enum value: NUMBER"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        EXPECT_EQ(RegisterValue::FromJson(c.object, "d", c.type, log), c.want);
        EXPECT_EQ(log.plainLines(), c.lines);
    }
}

TEST(RegisterValueTest, MappingDefaultFallsBackToTypeDefault) {
    RecordingLogger log;
    // Holds a text where a number is asked for, and has no key named "absent", so both ways to the
    // fallback can be tried.
    const nlohmann::json field = {{"default_value", "oops"}};
    // A default of the wrong type is warned about and then replaced by the type's default, so the
    // caller receives a value in either case.
    EXPECT_EQ(RegisterValue::FromJsonOrDefault(field, "default_value", ValueType::NUMBER, log),
              RegisterValue(0.0));
    EXPECT_EQ(RegisterValue::FromJsonOrDefault(field, "absent", ValueType::STRING, log), RegisterValue(""));
    EXPECT_EQ(RegisterValue::FromJsonOrDefault(field, "absent", ValueType::BOOL, log), RegisterValue(false));
    // The typed readers check the key themselves, at ERROR.
    EXPECT_EQ(RegisterValue::NumberFromJson(field, "absent", log), std::nullopt);
    // The lines follow the order of the four calls. An absent key costs a DEBUG line through the
    // fallback reader but an ERROR line through the typed reader.
    EXPECT_EQ(log.plainLines(),
              (Lines{"WARN Expected number for key 'default_value'", "DEBUG Missing field: absent",
                     "DEBUG Missing field: absent", "ERROR Missing field: absent"}));
}

// Covers values sent as JSON by a sensor configuration, where bools, numbers and text forms
// convert more freely than in the mapping file.
TEST(RegisterValueTest, FromSensorJsonTable) {
    struct Case {
        const char* name;
        // Parsed afresh for each case. The raw string literal leaves backslashes alone, so "a\tb"
        // reaches the JSON parser as an escape and comes out with a real tab.
        std::string body;
        ValueType type;
        std::optional<RegisterValue> want;
        Lines lines;
    };
    // Here true is accepted as the number 1.0 and 2.5 as the text "2.500000", both of which the
    // mapping reader refuses. Text is still not parsed, so "true" is no bool. The type numbers in
    // the warnings are 0 for null, 4 for string, 5 for list and 6 for object. A missing key is a
    // warning here, not a DEBUG line.
    const std::vector<Case> cases = {
        {"null as bool",
         R"({"value": null})",
         ValueType::BOOL,
         std::nullopt,
         {"WARN JSON register value is not a number or boolean. Type: '0' is not supported for boolean "
          "conversion"}},
        {"number as bool", R"({"value": 3})", ValueType::BOOL, RegisterValue(true), {}},
        {"zero as bool", R"({"value": 0})", ValueType::BOOL, RegisterValue(false), {}},
        {"text as bool",
         R"({"value": "true"})",
         ValueType::BOOL,
         std::nullopt,
         {"WARN JSON register value is not a number or boolean. Type: '4' is not supported for boolean "
          "conversion"}},
        {"true as number", R"({"value": true})", ValueType::NUMBER, RegisterValue(1.0), {}},
        {"number", R"({"value": 21.5})", ValueType::NUMBER, RegisterValue(21.5), {}},
        {"object as number",
         R"({"value": {}})",
         ValueType::NUMBER,
         std::nullopt,
         {"WARN JSON register value is not a number or boolean. Type: '6' is not supported for number "
          "conversion"}},
        {"number as text", R"({"value": 2.5})", ValueType::STRING, RegisterValue("2.500000"), {}},
        {"false as text", R"({"value": false})", ValueType::STRING, RegisterValue("false"), {}},
        {"text", R"({"value": "a\tb"})", ValueType::STRING, RegisterValue("a\tb"), {}},
        {"list as text",
         R"({"value": [1]})",
         ValueType::STRING,
         std::nullopt,
         {"WARN JSON register value is not a string, number or boolean. Type: '5' is not supported for "
          "string "
          "conversion"}},
        {"missing", R"({"v": 1})", ValueType::NUMBER, std::nullopt, {"WARN Missing field: value"}},
        {"unknown type",
         R"({"value": 1})",
         ValueType(4),
         std::nullopt,
         {"ERROR Unsupported ValueType enum value: NUMBER"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        EXPECT_EQ(RegisterValue::FromSensorJson(foundation::JsonValue::Parse(c.body), "value", c.type, log),
                  c.want);
        EXPECT_EQ(log.plainLines(), c.lines);
    }
}

// A CSV cell has no type, so the reader decides: true and false in any of the tried letter cases
// make a bool, and everything else must parse as a number.
TEST(RegisterValueTest, FromCsvTextTable) {
    struct Case {
        const char* name;
        std::string cell;
        std::optional<RegisterValue> want;
    };
    // Parsing follows std::stod: leading blanks are skipped and it stops at the first character
    // that doesn't fit, so "12abc" gives 12. Having no digits at all and overflowing, as 1e999
    // does, both make it throw, and the cell is refused.
    const std::vector<Case> cases = {
        {"upper case true", "TRUE", RegisterValue(true)},
        {"mixed case false", "False", RegisterValue(false)},
        {"leading blank", " 12.5", RegisterValue(12.5)},
        {"trailing letters", "12abc", RegisterValue(12.0)},
        {"yes is not strict", "yes", std::nullopt},
        {"letters", "abc", std::nullopt},
        {"empty", "", std::nullopt},
        {"out of range", "1e999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        EXPECT_EQ(RegisterValue::FromCsvText(c.cell, log), c.want);
        // The tail of the message is the exception's own text, which the standard library chooses,
        // so this line depends on the library in use.
        const Lines warned = {"WARN Error while trying to parse a double value from CSV column: " + c.cell +
                              ". Exception: stod"};
        // An accepted cell must log nothing, even where part of it was ignored, as with "12abc".
        EXPECT_EQ(log.plainLines(), c.want ? Lines{} : warned);
    }
    // NaN is not a number either: the cell is refused with one warning; an infinity stays a number.
    for (const std::string cell : {"nan", "NAN", "-nan", " nan(123)"}) {
        // std::stod takes these spellings without throwing, so they pass the exception path and
        // need a separate check after parsing. The warning repeats the cell as it came, with sign,
        // case and leading blank.
        SCOPED_TRACE(cell);
        RecordingLogger log;
        EXPECT_EQ(RegisterValue::FromCsvText(cell, log), std::nullopt);
        EXPECT_EQ(log.plainLines(), Lines{"WARN CSV column " + cell + " holds NaN, which is not a number"});
    }
    RecordingLogger log;
    EXPECT_EQ(RegisterValue::FromCsvText("inf", log), RegisterValue(std::numeric_limits<double>::infinity()));
}

// A double can become a bool or a number but not a text. With one log for all calls, the single
// expected line also shows that the other three were silent.
TEST(RegisterValueTest, FromDoubleTable) {
    RecordingLogger log;
    EXPECT_EQ(RegisterValue::FromDouble(ValueType::BOOL, 2.0, log), RegisterValue(true));
    EXPECT_EQ(RegisterValue::FromDouble(ValueType::BOOL, 0.0, log), RegisterValue(false));
    EXPECT_EQ(RegisterValue::FromDouble(ValueType::NUMBER, -4.5, log), RegisterValue(-4.5));
    EXPECT_EQ(RegisterValue::FromDouble(ValueType::STRING, 1.0, log), std::nullopt);
    EXPECT_EQ(log.plainLines(), (Lines{"ERROR Unsupported value type enum: STRING"}));
}

// The value column as the register store keeps it: written in its storage form, read back by type.
struct DbColumnFixture : ::testing::Test {
    ScratchDb db;
    void SetUp() override {
        // The value column has no type, so SQLite stores what is bound without converting it. With
        // a declared type, the tests couldn't tell whether the storage form came from the model or
        // from the column.
        db.exec("CREATE TABLE regs (value_type INTEGER, codec_key TEXT, is_metadata INTEGER, value)");
    }

    // The type number is passed in separately and not taken from the table, so a test can read a
    // column as any type, known or not.
    std::optional<RegisterValue> readBack(const std::string& select, int64_t valueType,
                                          const RecordingLogger& log) {
        // The row is kept in a local variable because the column belongs to its statement, which
        // must live until the value has been extracted.
        auto row = db.firstRow(select);
        return RegisterValue::FromDbColumn(row->getColumn(0), valueType, log);
    }

    // Replaces the table's content with a single row, which is why the tests can select from it
    // without a condition.
    void store(const RegisterValue& value, const std::string& key, bool isMetadata) {
        db.exec("DELETE FROM regs");
        SQLite::Statement insert(db.db(),
                                 "INSERT INTO regs VALUES ($value_type, $codec_key, $is_metadata, $value)");
        insert.bind("$value_type", value.getType().number());
        insert.bind("$codec_key", key);
        insert.bind("$is_metadata", isMetadata ? 1 : 0);
        // Visiting the variant picks the bind overload of the type it holds, so a bool arrives as
        // an integer, a number as a real and a string as text. The variant is a temporary that is
        // gone before exec runs; this works because SQLiteCpp's bind copies the text, which
        // bindNoCopy would not.
        std::visit([&](const auto& stored) { insert.bind("$value", stored); }, value.toDbValue());
        insert.exec();
    }
};

TEST_F(DbColumnFixture, ReadTable) {
    struct Case {
        const char* name;
        // Pasted into a bare SELECT, so the table isn't involved and a text needs its own quotes.
        std::string literal;
        int64_t valueType;
        std::optional<RegisterValue> want;
        Lines lines;
    };
    // NULL reads as the default of the requested type, without a message. The unknown type 7 is
    // refused even though the column holds a usable 1, and logs two errors: one from the type
    // lookup and one from the extraction.
    const std::vector<Case> cases = {
        {"NULL number", "NULL", 1, RegisterValue(0.0), {}},
        {"NULL bool", "NULL", 0, RegisterValue(false), {}},
        {"NULL text", "NULL", 2, RegisterValue(""), {}},
        {"integer bool", "1", 0, RegisterValue(true), {}},
        {"real", "21.5", 1, RegisterValue(21.5), {}},
        {"text", "'abc'", 2, RegisterValue("abc"), {}},
        {"unknown type",
         "1",
         7,
         std::nullopt,
         {"ERROR Invalid data_type DB value: 7", "ERROR Unsupported value type for DB value extraction: 7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        EXPECT_EQ(readBack("SELECT " + c.literal, c.valueType, log), c.want);
        EXPECT_EQ(log.plainLines(), c.lines);
    }
}

TEST_F(DbColumnFixture, WrittenValuesReadBackUnchanged) {
    // Includes both bools, which pass through an integer, and the empty text, which must come back
    // as a text and not be mistaken for NULL. The quote in "it's" is harmless because the value is
    // bound, not pasted.
    const std::vector<RegisterValue> values = {RegisterValue(true), RegisterValue(false),
                                               RegisterValue(-12.25), RegisterValue("it's"),
                                               RegisterValue("")};
    for (const auto& value : values) {
        SCOPED_TRACE(value.toPrintString());
        RecordingLogger log;
        store(value, "k", false);
        // Equality with the original covers the way in and out at once: false is stored as 0 and
        // only the type number 0 turns it back into a bool.
        EXPECT_EQ(readBack("SELECT value FROM regs", value.getType().number(), log), value);
        EXPECT_TRUE(log.plainLines().empty());
    }
}

// The last-seen register keeps its seconds through a read and a write: its age in minutes exists only
// where it is served.
TEST_F(DbColumnFixture, LastSeenReadsBackAndWritesBackInItsStoredForm) {
    // Whole seconds of this size are far below 2 to the power of 53, so a double holds them
    // exactly and the comparisons need no tolerance.
    constexpr double kLastSeen = 1700000000.0;
    RecordingLogger log;
    store(RegisterValue(kLastSeen), "minutesSinceLastRx", true);
    const auto read = readBack("SELECT value FROM regs", 1, log);
    EXPECT_EQ(read, RegisterValue(kLastSeen));
    // The value is dereferenced in the next step, so the test has to stop here if nothing was
    // read.
    ASSERT_TRUE(read);
    store(*read, "minutesSinceLastRx", true);
    // Looks at the raw column after the second write. Had the read or the write turned the seconds
    // into an age, the number would no longer be the original one.
    EXPECT_EQ(db.firstRow("SELECT value FROM regs")->getColumn(0).getInt64(), 1700000000);
    EXPECT_TRUE(log.plainLines().empty()) << log.all();
}

}  // namespace
}  // namespace qim::bridge::model
