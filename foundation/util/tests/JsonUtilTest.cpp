#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/util/JsonUtil.h"
#include "foundation/util/JsonValue.h"
#include "testing/RecordingLogger.h"

using qim::foundation::JsonType;
using qim::foundation::JsonTypeName;
using qim::foundation::JsonUtil;
using qim::foundation::JsonValue;
namespace LogLevel = qim::foundation::LogLevel;
using qim::testing::RecordingLogger;

namespace {

// The message of the runtime_error that fn raises, or "" when it raises none.
template <typename Fn>
std::string ErrorOf(Fn&& fn) {
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(JsonValueType, Table) {
    struct Case {
        std::string text;
        JsonType want;
        const char* name;
    };
    const Case kCases[] = {
        {"null", JsonType::Null, "Null"},   {"false", JsonType::False, "False"},
        {"true", JsonType::True, "True"},   {"-1.5e3", JsonType::Number, "Number"},
        {"7", JsonType::Number, "Number"},  {"\"s\"", JsonType::String, "String"},
        {"[1, 2]", JsonType::List, "List"}, {"{\"a\": 1}", JsonType::Object, "Object"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        const JsonValue value = JsonValue::Parse(c.text);
        ASSERT_TRUE(value.isValid());
        EXPECT_EQ(value.type(), c.want);
        EXPECT_EQ(JsonTypeName(c.want), c.name);
    }
    EXPECT_EQ(JsonTypeName(JsonType::Function), "Function");
    // The framework's order of types.
    EXPECT_LT(JsonType::Null, JsonType::False);
    EXPECT_LT(JsonType::True, JsonType::Number);
    EXPECT_LT(JsonType::List, JsonType::Object);
}

TEST(JsonValueErrors, Table) {
    const JsonValue broken = JsonValue::Parse("{\"n\": ");
    const JsonValue number = JsonValue::Parse("5");
    const JsonValue object = JsonValue::Parse(R"({"a": {"b": [10, "x"]}})");
    struct Case {
        const char* name;
        std::string error;
        std::function<void()> fn;
    };
    const Case kCases[] = {
        {"type of a failed parse", "invalid json object", [&] { (void)broken.type(); }},
        {"member test of a failed parse", "invalid json object", [&] { (void)broken.has("n"); }},
        {"member test of a number", "value is not a container", [&] { (void)number.has("n"); }},
        {"member of a number", "value is not a container", [&] { (void)number["n"]; }},
        {"integer of a list", "expected number, got: List", [&] { (void)object["a"]["b"].asInt64(); }},
        {"integer of an object", "expected number, got: Object", [&] { (void)object.asInt64(); }},
        {"text of a number", "expected string, got: Number", [&] { (void)number.asString(); }},
        {"missing member", "cannot find key: z", [&] { (void)object["z"]; }},
        {"index past end", "list index out of range: 2", [&] { (void)object["a"]["b"][2]; }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ErrorOf(c.fn), c.error);
    }
    EXPECT_FALSE(broken.isValid());
}

TEST(JsonValueAccess, NestedValuesShareTheDocument) {
    JsonValue inner;
    {
        const JsonValue doc = JsonValue::Parse(R"({"regs": [{"name": "temp\tC", "v": 21.5}], "on": true})");
        EXPECT_TRUE(doc.has("regs"));
        EXPECT_FALSE(doc.has("off"));
        EXPECT_EQ(doc.size(), 2u);
        EXPECT_EQ(doc.keys(), (std::vector<std::string>{"regs", "on"}));
        EXPECT_TRUE(doc["on"].asBool());
        inner = doc["regs"][0];
    }
    // The document outlives the value it was read from.
    EXPECT_EQ(inner["name"].asString(), "temp\tC");
    EXPECT_DOUBLE_EQ(inner["v"].asDouble(), 21.5);
    EXPECT_EQ(inner.json().dump(), R"({"name":"temp\tC","v":21.5})");
    // A list answers the member test with false.
    EXPECT_FALSE(JsonValue::Parse("[1]").has("0"));
    EXPECT_EQ(JsonValue(nlohmann::json{{"k", 3}})["k"].asInt64(), 3);
}

// Numbers, and texts that spell one (what a web form sends), are read as integers cut toward zero; a
// text that spells no number is refused rather than read as 0.
TEST(JsonValueAsInt64, NumbersAndTextsThatSpellOne) {
    struct Case {
        std::string text;
        std::int64_t want;
        std::string error;
    };
    const std::string kNoNumber = "expected number, got a text that is none";
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const Case kCases[] = {
        {"42", 42, ""},
        {"-7", -7, ""},
        {"12.0", 12, ""},
        {"1e3", 1000, ""},
        {"12.7", 12, ""},
        {"-7.9", -7, ""},
        {"9223372036854775807", kMax, ""},
        {"-9223372036854775808", kMin, ""},
        {"18446744073709551615", kMax, ""},
        {"1e30", kMax, ""},
        {"-1e30", kMin, ""},
        {"\"15\"", 15, ""},
        {"\" 15 \"", 15, ""},
        {"\"+15\"", 15, ""},
        {"\"-12\"", -12, ""},
        {"\"12.7\"", 12, ""},
        {"\"-7.9\"", -7, ""},
        {"\"1e3\"", 1000, ""},
        {"\"9223372036854775807\"", kMax, ""},
        {"\"99999999999999999999\"", kMax, ""},
        {"\"-99999999999999999999\"", kMin, ""},
        {"\"1e400\"", kMax, ""},
        {"\"1e-400\"", 0, ""},
        {"\"x\"", 0, kNoNumber},
        {"\"12abc\"", 0, kNoNumber},
        {"\"-12abc\"", 0, kNoNumber},
        {"\"\"", 0, kNoNumber},
        {"\"  \"", 0, kNoNumber},
        {"\"-\"", 0, kNoNumber},
        {"\"12.\"", 0, kNoNumber},
        {"\".5\"", 0, kNoNumber},
        {"\"1e\"", 0, kNoNumber},
        {"\"1 2\"", 0, kNoNumber},
        {"\"0x10\"", 0, kNoNumber},
        {"\"inf\"", 0, kNoNumber},
        {"true", 0, "expected number, got: True"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        const JsonValue value = JsonValue::Parse(c.text);
        EXPECT_EQ(ErrorOf([&] { (void)value.asInt64(); }), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(value.asInt64(), c.want);
        }
    }
}

// A text of depth levels: {"a":{"a":...1...}} or [[...1...]].
std::string Nested(std::size_t depth, bool objects) {
    std::string text;
    text.reserve(depth * 6 + 1);
    for (std::size_t i = 0; i < depth; ++i) {
        text += objects ? "{\"a\":" : "[";
    }
    text += "1";
    text.append(depth, objects ? '}' : ']');
    return text;
}

TEST(JsonValueParse, NestingIsBounded) {
    struct Case {
        const char* name;
        std::size_t depth;
        bool objects;
        bool valid;
    };
    const Case kCases[] = {
        {"objects at the limit", JsonValue::kMaxDepth, true, true},
        {"lists at the limit", JsonValue::kMaxDepth, false, true},
        {"objects one past it", JsonValue::kMaxDepth + 1, true, false},
        {"lists one past it", JsonValue::kMaxDepth + 1, false, false},
        // Deep enough that a recursive copy, dump or destruction would overflow the stack.
        {"100,000 objects", 100000, true, false},
        {"100,000 lists", 100000, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const JsonValue value = JsonValue::Parse(Nested(c.depth, c.objects));
        EXPECT_EQ(value.isValid(), c.valid);
        if (c.valid) {
            const JsonValue copy = JsonValue(value.json());
            EXPECT_EQ(copy.json().dump(), Nested(c.depth, c.objects));
        }
    }
    // Depth counts open containers, not how many came before: siblings do not add up.
    const std::string wide =
        "[" + Nested(JsonValue::kMaxDepth - 1, true) + "," + Nested(JsonValue::kMaxDepth - 1, false) + "]";
    EXPECT_TRUE(JsonValue::Parse(wide).isValid());
    // A deep text inside a string is no nesting.
    EXPECT_TRUE(JsonValue::Parse("{\"s\": \"" + std::string(1000, '[') + "\"}").isValid());
}

TEST(JsonValueKeys, OrderOfTheText) {
    const JsonValue doc =
        JsonValue::Parse(R"({"tx_period": 1, "alarm": {"z": 1, "b": 2}, "b": 3, "tx_period": 4})");
    ASSERT_TRUE(doc.isValid());
    // A repeated name keeps its first place and its last value, as nlohmann's own parser keeps the value.
    EXPECT_EQ(doc.keys(), (std::vector<std::string>{"tx_period", "alarm", "b"}));
    EXPECT_EQ(doc["tx_period"].asInt64(), 4);
    EXPECT_EQ(doc["alarm"].keys(), (std::vector<std::string>{"z", "b"}));
    EXPECT_EQ(JsonValue::Parse(R"([{"y": 1, "x": 2}, {"d": 1, "c": 2}])")[1].keys(),
              (std::vector<std::string>{"d", "c"}));
    // An object that replaced an earlier one of the same name has its own order.
    const JsonValue replaced = JsonValue::Parse(R"({"o": {"q": 1, "p": 2}, "o": {"n": 1, "m": 2}})");
    EXPECT_EQ(replaced["o"].keys(), (std::vector<std::string>{"n", "m"}));
    EXPECT_EQ(replaced["o"].json().dump(), R"({"m":2,"n":1})");
    // A value built in code has no text: nlohmann's own order.
    EXPECT_EQ(JsonValue(nlohmann::json{{"k", 1}, {"a", 2}}).keys(), (std::vector<std::string>{"a", "k"}));
    EXPECT_TRUE(JsonValue::Parse("[1]").keys().empty());
}

TEST(JsonUtilGetInt64Field, Table) {
    struct Case {
        const char* name;
        std::string object;
        std::optional<std::int64_t> want;
        std::string warning;
    };
    const Case kCases[] = {
        {"integer", R"({"n": 42})", 42, ""},
        {"negative", R"({"n": -7})", -7, ""},
        {"whole number written with a point", R"({"n": 12.0})", 12, ""},
        {"numeric text", R"({"n": "15"})", 15, ""},
        {"fraction", R"({"n": 12.7})", 12, ""},
        {"text that spells no number", R"({"n": "12abc"})", std::nullopt,
         "Error reading JSON field 'n': expected number, got a text that is none"},
        {"boolean", R"({"n": true})", std::nullopt,
         "Error reading JSON field 'n': expected number, got: True"},
        {"list", R"({"n": [1]})", std::nullopt, "Error reading JSON field 'n': expected number, got: List"},
        {"null", R"({"n": null})", std::nullopt, "Error reading JSON field 'n': expected number, got: Null"},
        {"missing", R"({"m": 1})", std::nullopt, "Missing required JSON field: n"},
        {"a list has no members", R"([1, 2])", std::nullopt, "Missing required JSON field: n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger logger;
        EXPECT_EQ(JsonUtil::GetInt64Field(JsonValue::Parse(c.object), "n", logger), c.want);
        if (c.warning.empty()) {
            EXPECT_TRUE(logger.entries().empty());
        } else {
            ASSERT_EQ(logger.entries().size(), 1u);
            EXPECT_EQ(logger.entries()[0].level, LogLevel::WARN);
            EXPECT_EQ(logger.entries()[0].message, c.warning);
        }
    }
}

TEST(JsonUtilGetStringField, Table) {
    struct Case {
        const char* name;
        std::string object;
        std::optional<std::string> want;
        std::string warning;
    };
    const Case kCases[] = {
        {"text", R"({"s": "BACnet device"})", "BACnet device", ""},
        {"escapes resolved", R"({"s": "a\tb\u00e9\"q\""})", "a\tb\xC3\xA9\"q\"", ""},
        {"empty text", R"({"s": ""})", "", ""},
        {"number not converted", R"({"s": 5})", std::nullopt, "JSON field 's' is not a string"},
        {"null", R"({"s": null})", std::nullopt, "JSON field 's' is not a string"},
        {"missing", R"({})", std::nullopt, "Missing required JSON field: s"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger logger;
        EXPECT_EQ(JsonUtil::GetStringField(JsonValue::Parse(c.object), "s", logger), c.want);
        if (c.warning.empty()) {
            EXPECT_TRUE(logger.entries().empty());
        } else {
            ASSERT_EQ(logger.entries().size(), 1u);
            EXPECT_EQ(logger.entries()[0].level, LogLevel::WARN);
            EXPECT_EQ(logger.entries()[0].message, c.warning);
        }
    }
}

TEST(JsonUtilFieldReaders, NonContainersReachTheCaller) {
    RecordingLogger logger;
    const JsonValue number = JsonValue::Parse("5");
    const JsonValue broken = JsonValue::Parse("{");
    EXPECT_EQ(ErrorOf([&] { (void)JsonUtil::GetInt64Field(number, "n", logger); }),
              "value is not a container");
    EXPECT_EQ(ErrorOf([&] { (void)JsonUtil::GetStringField(number, "n", logger); }),
              "value is not a container");
    EXPECT_EQ(ErrorOf([&] { (void)JsonUtil::GetInt64Field(broken, "n", logger); }), "invalid json object");
    EXPECT_TRUE(logger.entries().empty());
}

TEST(JsonUtilGetType, Table) {
    RecordingLogger logger;
    EXPECT_EQ(JsonUtil::GetType(JsonValue::Parse("[]"), logger), JsonType::List);
    EXPECT_EQ(JsonUtil::GetType(JsonValue::Parse("false"), logger), JsonType::False);
    EXPECT_TRUE(logger.entries().empty());

    EXPECT_EQ(JsonUtil::GetType(JsonValue::Parse("{\"a\": tru}"), logger), JsonType::Null);
    ASSERT_EQ(logger.entries().size(), 1u);
    EXPECT_EQ(logger.entries()[0].level, LogLevel::WARN);
    EXPECT_EQ(
        logger.entries()[0].message,
        "Error while trying to get the type of a JSON value for sensor. Exception: invalid json object");
}

}  // namespace
