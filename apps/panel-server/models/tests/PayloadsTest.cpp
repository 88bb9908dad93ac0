/*
 * Checks how the two payload models turn JSON into a payload, write it back and report what they
 * refuse. Tables feed bodies to the FromJsonObject overloads: with a field name the payload is
 * looked up inside an object, without one the whole JSON value is the text. Each table row gets
 * its own logger, so the result and the warnings of that row are compared together. Hex payloads
 * keep their text and give bytes on demand, while JSON payloads hold a parsed object.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/panel-server/models/Payloads.h"
#include "apps/panel-server/models/tests/ModelTestSupport.h"

using qim::panel::PayloadJson;
using qim::panel::PayloadRaw;
using qim::panel::testing::Body;
using qim::panel::testing::Json;
using qim::panel::testing::Untraced;
using qim::testing::RecordingLogger;
using Lines = std::vector<std::string>;

namespace {

TEST(PayloadRawModel, Table) {
    struct Case {
        const char* name;
        std::string body;
        // No value means the text is refused; wantBytes then goes unchecked. The empty text is
        // accepted, so it needs "" here and not nullopt.
        std::optional<std::string> wantText;
        std::string wantBytes;
        Lines wantLines;
    };
    const Case kCases[] = {
        {"empty", R"({"payloadRaw": ""})", "", "", {}},
        {"mixed case kept", R"({"payloadRaw": "0A1b"})", "0A1b", std::string("\x0A\x1B"), {}},
        {"odd length",
         R"({"payloadRaw": "0A1"})",
         std::nullopt,
         "",
         {"WARN Invalid hex string: 0A1", "WARN Invalid value for JSON key: payloadRaw"}},
        {"not a digit",
         R"({"payloadRaw": "0g"})",
         std::nullopt,
         "",
         {"WARN Invalid hex string: 0g", "WARN Invalid value for JSON key: payloadRaw"}},
        {"a number",
         R"({"payloadRaw": 12})",
         std::nullopt,
         "",
         {"WARN Error parsing JSON field 'payloadRaw': value is not string"}},
        {"missing", R"({})", std::nullopt, "", {"WARN Missing field: payloadRaw"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto payload = PayloadRaw::FromJsonObject(Body(c.body), "payloadRaw", log);
        // Stops the test on a mismatch, because the lines below dereference wantText whenever a
        // payload exists.
        ASSERT_EQ(payload.has_value(), c.wantText.has_value());
        if (payload) {
            EXPECT_EQ(payload->getData(), *c.wantText);
            EXPECT_EQ(payload->ToText(), *c.wantText);
            EXPECT_EQ(payload->ToOutData(), c.wantBytes);
        }
        EXPECT_EQ(Untraced(log), c.wantLines);
    }
    // Digits made from bytes are lower case with a leading zero: 0x01 gives "01" and 0xAB gives
    // "ab".
    EXPECT_EQ(PayloadRaw::FromBytes(std::string("\x01\xAB")).getData(), "01ab");
    // The constructor takes text without the hex check of the JSON readers, so ToOutData has to
    // cope with non-digits and answers with no bytes.
    EXPECT_EQ(PayloadRaw("zz").ToOutData(), "");
}

// A JSON string of the text in a body {"payloadRaw": ...}.
std::string RawBody(const std::string& text) { return R"({"payloadRaw": ")" + text + R"("})"; }

TEST(PayloadRawModel, AtMostOneFrame) {
    std::string longest;
    // Two digits stand for one byte, so 242 rounds give 484 digits, the longest text accepted; one
    // more byte makes the 486 named in the warning.
    for (int i = 0; i < 242; ++i) {
        longest += "a5";
    }
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
        Lines wantLines;
    };
    const Case kCases[] = {
        {"242 bytes", longest, true, {}},
        {"243 bytes",
         longest + "00",
         false,
         {"WARN Payload of 486 hexadecimal digits exceeds the 242 bytes of one LoRaWAN frame",
          "WARN Invalid value for JSON key: payloadRaw"}},
        // Refused before the digits are looked at: a megabyte of text stays out of the log.
        {"a megabyte of non-digits",
         std::string(1000000, 'z'),
         false,
         {"WARN Payload of 1000000 hexadecimal digits exceeds the 242 bytes of one LoRaWAN frame",
          "WARN Invalid value for JSON key: payloadRaw"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto payload = PayloadRaw::FromJsonObject(Body(RawBody(c.text)), "payloadRaw", log);
        EXPECT_EQ(payload.has_value(), c.accepted);
        EXPECT_EQ(Untraced(log), c.wantLines);
        // The same limit must hold when the text comes straight in, without a JSON object around
        // it.
        RecordingLogger textLog;
        EXPECT_EQ(PayloadRaw::FromJsonString(c.text, textLog).has_value(), c.accepted);
    }
}

TEST(PayloadModels, ValueThatIsItselfTheText) {
    qim::panel::testing::ScopedRootLogger root;
    struct Case {
        const char* name;
        std::string value;
        std::optional<std::string> wantRaw;
        Lines wantRawLines;
    };
    // Here a wrong JSON type differs from the field lookup: the number 12 is warned about and
    // becomes the empty text, which is valid hex, so a payload still comes back.
    const Case kCases[] = {
        {"hex text kept as given", R"("0a1B")", "0a1B", {}},
        {"not hex", R"("0g")", std::nullopt, {"WARN Invalid hex string: 0g"}},
        {"a number is the empty text",
         "12",
         "",
         {"WARN Error converting JSON object to string: value is not string"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto payload = PayloadRaw::FromJsonObject(Body(c.value), log);
        ASSERT_EQ(payload.has_value(), c.wantRaw.has_value());
        if (payload) {
            EXPECT_EQ(payload->getData(), *c.wantRaw);
        }
        EXPECT_EQ(Untraced(log), c.wantRawLines);
    }

    RecordingLogger log;
    // The value is a JSON string whose content is JSON again, so it is decoded twice: first to the
    // text, then to the object.
    const auto object = PayloadJson::FromJsonObject(Body(R"("{\"t\": 21.5}")"), log);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->ToJson(), Json(R"({"t": 21.5})"));
    EXPECT_TRUE(Untraced(log).empty());
    // Always a payload: an empty object after the warnings.
    const auto empty = PayloadJson::FromJsonObject(Body("[1]"), log);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->ToJson(), nlohmann::json::object());
    // One bad value gives two warnings: the array is no string and becomes the empty text, and
    // that text then fails to parse.
    EXPECT_EQ(Untraced(log), (Lines{"WARN Error converting JSON object to string: value is not string",
                                    "WARN Failed to parse JSON value to data: "}));
}

TEST(PayloadModels, NoTraceTextWhenTraceIsOff) {
    qim::panel::testing::TraceOffLogger logger;
    EXPECT_TRUE(PayloadRaw::FromJsonObject(Body(RawBody("0a0b")), "payloadRaw", logger));
    EXPECT_TRUE(PayloadRaw::FromJsonObject(Body(R"("0a0b")"), logger));
    EXPECT_TRUE(PayloadJson::FromJsonObject(Body(R"({"payloadJson": "{}"})"), "payloadJson", logger));
    EXPECT_EQ(logger.traces(), Lines{});
}

TEST(PayloadJsonModel, Table) {
    qim::panel::testing::ScopedRootLogger root;
    RecordingLogger log;
    const auto payload = PayloadJson::FromJsonObject(
        Body(R"({"payloadJson": "{\"t\": 21.5, \"s\": \"a\\\"b\"}"})"), "payloadJson", log);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->ToJson(), Json(R"({"t": 21.5, "s": "a\"b"})"));
    // The text is parsed again before comparing, so the test doesn't depend on the order of the
    // members.
    EXPECT_EQ(Json(payload->ToText()), Json(R"({"t": 21.5, "s": "a\"b"})"));
    // No value in the body holds a blank, so a blank could only come from formatting: the text
    // must be compact.
    EXPECT_EQ(payload->ToText().find(' '), std::string::npos);

    EXPECT_FALSE(PayloadJson::FromJsonObject(Body(R"({"payloadJson": {"t": 1}})"), "payloadJson", log));
    // The logger also served the accepted payload above, so this single line shows that the first
    // call gave no warning.
    EXPECT_EQ(Untraced(log), Lines{"WARN Error parsing JSON field 'payloadJson': value is not string"});

    const PayloadJson empty{google::protobuf::Struct()};
    EXPECT_EQ(empty.ToJson(), nlohmann::json::object());
    EXPECT_EQ(empty.ToText(), "{}");
}

}  // namespace
