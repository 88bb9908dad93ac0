/*
 * Checks the small value types of a sensor profile: LoRaWAN version, regional parameters, class,
 * join type and brand. Values are taken from JSON text to ChirpStack's numbers, flags or tags and
 * back, and refusals are checked by the exact log lines they leave. Calls that take a logger get a
 * fresh RecordingLogger per case, while ScopedRootLogger catches the lines of calls that take
 * none. A log is compared as a whole list, so an extra, missing or reordered warning fails a test
 * just as a wrong value does.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/device_profile.pb.h"
#include "apps/panel-server/models/SensorProfileEnums.h"
#include "apps/panel-server/models/tests/ModelTestSupport.h"

using qim::panel::LoraWanVersion;
using qim::panel::RegionalParameters;
using qim::panel::SensorClassType;
using qim::panel::SensorJoinType;
using qim::panel::SensorType;
using qim::panel::testing::Body;
using qim::panel::testing::ErrorOf;
using qim::panel::testing::ScopedRootLogger;
using qim::testing::RecordingLogger;
using Lines = std::vector<std::string>;

namespace {

// Goes through operator<<, so the streamed form is checked apart from ToString and ToJson.
template <typename T>
std::string Text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// The index in kTexts is the expected ChirpStack number, so the order of the texts is part of the
// check: "1.0.3" stands at index 3 and must give 3 in both directions. A new version has to be
// added at the index equal to its number, with the loop bound raised.
TEST(LoraWanVersion, TextsAndChirpStackNumbers) {
    const char* kTexts[] = {"1.0.0", "1.0.1", "1.0.2", "1.0.3", "1.0.4", "1.1.0"};
    // Installed before the loop because toChirpstack, ToJson and operator<< are given no logger
    // here; a warning from toChirpstack goes to the root logger, as the last check of Refusals
    // shows.
    ScopedRootLogger root;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(kTexts[i]);
        RecordingLogger log;
        const auto version = LoraWanVersion::FromString(kTexts[i], log);
        // ASSERT rather than EXPECT, since the lines below dereference the optional and must not
        // run when it is empty.
        ASSERT_TRUE(version);
        EXPECT_EQ(version->toChirpstack(), i);
        EXPECT_EQ(version->ToString(log), kTexts[i]);
        EXPECT_EQ(version->ToJson(), kTexts[i]);
        EXPECT_EQ(Text(*version), kTexts[i]);
        const auto back = LoraWanVersion::FromChirpStack(i, log);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->number(), i);
        EXPECT_TRUE(log.plainLines().empty());
    }
    EXPECT_TRUE(root.logger->plainLines().empty());
}

TEST(LoraWanVersion, Refusals) {
    struct Case {
        const char* name;
        std::string body;
        // Expected log lines in the order they are written.
        Lines want;
    };
    // An unknown text leaves two lines: the text lookup names the value, then the JSON reader
    // names the key. A missing field or a value that is not a string fails before the lookup and
    // leaves one.
    const Case kCases[] = {
        {"1.0",
         R"({"v": "1.0"})",
         {"WARN LoRaWAN version '1.0' not implemented", "WARN Invalid value for JSON key: v"}},
        {"1.0.5",
         R"({"v": "1.0.5"})",
         {"WARN LoRaWAN version '1.0.5' not implemented", "WARN Invalid value for JSON key: v"}},
        {"missing", R"({"w": "1.0.0"})", {"WARN Missing field: v"}},
        {"number", R"({"v": 1})", {"WARN Error parsing JSON field 'v': value is not string"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        EXPECT_FALSE(LoraWanVersion::FromJsonObject(Body(c.body), "v", log));
        EXPECT_EQ(log.plainLines(), c.want);
    }
    RecordingLogger log;
    // 6 is the first number past the known ones, 0 to 5. No text belongs to it, so the quotes in
    // the first warning are empty.
    EXPECT_FALSE(LoraWanVersion::FromChirpStack(6, log));
    EXPECT_EQ(log.plainLines(),
              (Lines{"WARN LoRaWAN version '' not implemented", "ERROR Invalid value from data: 6"}));
    ScopedRootLogger root;
    // The constructor accepts a number that no version has. The conversion then falls back to 0,
    // the number of "1.0.0", and the warning goes to the root logger because toChirpstack gets no
    // logger.
    EXPECT_EQ(LoraWanVersion(9).toChirpstack(), 0);
    EXPECT_EQ(root.logger->plainLines(), (Lines{"WARN LoRaWAN version 'ToChirpstack' not implemented"}));
}

// As with the versions, the index is the expected number: "A" is 0, "RP002_1_0_0" is 2 and
// "RP002_1_0_4" is 6.
TEST(RegionalParameters, TextsFromTheEnumeration) {
    const char* kTexts[] = {"A",           "B",           "RP002_1_0_0", "RP002_1_0_1",
                            "RP002_1_0_2", "RP002_1_0_3", "RP002_1_0_4"};
    ScopedRootLogger root;
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(kTexts[i]);
        RecordingLogger log;
        // The body is pasted together as text; for i = 2 it reads {"r": "RP002_1_0_0"}.
        const auto revision =
            RegionalParameters::FromJsonObject(Body(std::string(R"({"r": ")") + kTexts[i] + "\"}"), "r", log);
        ASSERT_TRUE(revision);
        EXPECT_EQ(revision->toChirpstack(), i);
        EXPECT_EQ(revision->ToJson(), kTexts[i]);
        EXPECT_EQ(Text(*revision), kTexts[i]);
        EXPECT_TRUE(RegionalParameters::FromChirpStack(i, log));
        EXPECT_TRUE(log.plainLines().empty());
    }
    EXPECT_TRUE(root.logger->plainLines().empty());
}

TEST(RegionalParameters, Refusals) {
    struct Case {
        const char* name;
        std::string text;
        Lines want;
    };
    // RP002_1_0_5 is a name of the protobuf enumeration that the model does not take, so it gets a
    // warning of its own before the reader's line. A text that is no such name, through its case
    // or by being empty, leaves just the reader's line.
    const Case kCases[] = {
        {"RP002_1_0_5",
         "RP002_1_0_5",
         {"WARN Regional parameters 'RP002_1_0_5' not implemented", "WARN Invalid value for JSON key: r"}},
        {"lower case, no warning", "rp002_1_0_4", {"WARN Invalid value for JSON key: r"}},
        {"empty", "", {"WARN Invalid value for JSON key: r"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        // The text goes into the JSON without escaping, so a case must not contain a quote or a
        // backslash.
        EXPECT_FALSE(RegionalParameters::FromJsonObject(Body(R"({"r": ")" + c.text + "\"}"), "r", log));
        EXPECT_EQ(log.plainLines(), c.want);
    }
    {
        RecordingLogger log;
        // 7 is the number of RP002_1_0_5, so the warning can name it. 40 in the next block has no
        // name, and the quotes stay empty.
        EXPECT_FALSE(RegionalParameters::FromChirpStack(7, log));
        EXPECT_EQ(log.plainLines(), (Lines{"WARN Regional parameters 'RP002_1_0_5' not implemented",
                                           "ERROR Invalid value from data: 7"}));
    }
    {
        RecordingLogger log;
        EXPECT_FALSE(RegionalParameters::FromChirpStack(40, log));
        EXPECT_EQ(log.plainLines(), (Lines{"WARN Regional parameters '' not implemented",
                                           "ERROR Invalid value from data: 40"}));
    }
    ScopedRootLogger root;
    RecordingLogger log;
    // An object holding an unlisted number still gives a text: "A", the one that belongs to 0. The
    // warning lands in the logger passed in.
    EXPECT_EQ(RegionalParameters(12).ToString(log), "A");
    EXPECT_EQ(log.plainLines(), (Lines{"WARN Regional parameters 'ToChirpstack' not implemented"}));
}

TEST(SensorClassAndJoinType, TextsAndFlags) {
    struct Case {
        const char* name;
        int value;
        std::string classText;
        bool classC;
        std::string joinText;
        bool otaa;
        Lines want;  // class texts, class flag, join text, join flag
    };
    // 0 and 1 are the known values of both types. 2 falls back to the results of 0, "A" and "NONE"
    // with both flags false, and each of the four conversions adds its own warning.
    const Case kCases[] = {
        {"0", 0, "A", false, "NONE", false, {}},
        {"1", 1, "C", true, "OTAA", true, {}},
        {"2",
         2,
         "A",
         false,
         "NONE",
         false,
         {"WARN Sensor class type 'ToJsonString' not implemented",
          "WARN Sensor class type 'ToBoolClassC' not implemented",
          "WARN Sensor join type 'ToJsonString' not implemented",
          "WARN Sensor join type 'ToOtaaBool' not implemented"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // One log serves the four calls below, so their order has to match the order of the lines
        // in want.
        RecordingLogger log;
        EXPECT_EQ(SensorClassType(c.value).ToJsonString(log), c.classText);
        EXPECT_EQ(SensorClassType(c.value).ToBoolClassC(log), c.classC);
        EXPECT_EQ(SensorJoinType(c.value).ToJsonString(log), c.joinText);
        EXPECT_EQ(SensorJoinType(c.value).ToOtaaBool(log), c.otaa);
        EXPECT_EQ(log.plainLines(), c.want);
    }
    EXPECT_EQ(SensorClassType::FromClassC(true).getValue(), 1);
    EXPECT_EQ(SensorJoinType::FromOtaa(false).getValue(), 0);
}

// Each text is read once as a class type and once as a join type from the same body. This shows
// that neither reader takes the other's texts and that case matters.
TEST(SensorClassAndJoinType, Readers) {
    struct Case {
        const char* name;
        std::string text;
        // An empty optional means the reader must refuse the text; the expected warnings are
        // worked out from it.
        std::optional<int> wantClass;
        std::optional<int> wantJoin;
    };
    const Case kCases[] = {
        {"A", "A", 0, std::nullopt},
        {"C", "C", 1, std::nullopt},
        {"lower c", "c", std::nullopt, std::nullopt},
        {"B", "B", std::nullopt, std::nullopt},
        {"OTAA", "OTAA", std::nullopt, 1},
        {"NONE", "NONE", std::nullopt, 0},
        {"otaa", "otaa", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto body = Body(R"({"k": ")" + c.text + "\"}");
        const auto cls = SensorClassType::FromJsonObject(body, "k", log);
        const auto join = SensorJoinType::FromJsonObject(body, "k", log);
        // The value is wrapped in std::optional<int> because a plain int and std::nullopt have no
        // common type for the conditional operator.
        EXPECT_EQ(cls ? std::optional<int>(cls->getValue()) : std::nullopt, c.wantClass);
        EXPECT_EQ(join ? std::optional<int>(join->getValue()) : std::nullopt, c.wantJoin);
        // Built in the order of the reads, class before join. "A" is refused by the join reader
        // and gives two lines; "B" is refused by both and gives four.
        Lines want;
        if (!c.wantClass) {
            want.push_back("WARN Sensor class type '" + c.text + "' not implemented");
            want.push_back("WARN Invalid value for JSON key: k");
        }
        if (!c.wantJoin) {
            want.push_back("WARN Sensor join type '" + c.text + "' not implemented");
            want.push_back("WARN Invalid value for JSON key: k");
        }
        EXPECT_EQ(log.plainLines(), want);
    }
}

// A brand has two spellings that must not be mixed: "tavrin" and "thirdParty" in JSON, "TAVRIN"
// and "THIRD" in the ChirpStack tag.
TEST(SensorType, TextsAndTags) {
    EXPECT_EQ(SensorType::ToString(SensorType::Type::Tavrin), "tavrin");
    EXPECT_EQ(SensorType::ToString(SensorType::Type::ThirdParty), "thirdParty");
    EXPECT_EQ(SensorType::ToTag(SensorType::Type::Tavrin), "TAVRIN");
    EXPECT_EQ(SensorType::ToTag(SensorType::Type::ThirdParty), "THIRD");
    EXPECT_EQ(SensorType(SensorType::Type::Tavrin).ToJson(), "tavrin");
    EXPECT_EQ(Text(SensorType(SensorType::Type::ThirdParty)), "thirdParty");
    // 2 lies outside the two brands. Where the number types above fall back to a default with a
    // warning, these conversions end in an error.
    const auto bad = static_cast<SensorType::Type>(2);
    EXPECT_EQ(ErrorOf([&] { SensorType::ToString(bad); }), "Unknown type");
    EXPECT_EQ(ErrorOf([&] { SensorType::ToTag(bad); }), "Unknown type");
    EXPECT_EQ(ErrorOf([&] { SensorType(bad).ToJson(); }), "Unknown type");
    EXPECT_EQ(SensorType::FromString("tavrin"), SensorType::Type::Tavrin);
    EXPECT_EQ(SensorType::FromString("thirdParty"), SensorType::Type::ThirdParty);
    // FromString knows the JSON spelling alone: the tag text and a different case are both
    // refused.
    EXPECT_FALSE(SensorType::FromString("THIRD"));
    EXPECT_FALSE(SensorType::FromString("thirdparty"));
}

// Reading tags yields a brand even when the tag is unknown or absent: the result is then
// ThirdParty, with a warning.
TEST(SensorType, FromChirpStackTags) {
    struct Case {
        const char* name;
        // Empty optional leaves the tag out of the map, while "" stores an empty tag; the two give
        // different warnings.
        std::optional<std::string> brand;
        SensorType::Type want;
        Lines wantLines;
    };
    const Case kCases[] = {
        {"TAVRIN", "TAVRIN", SensorType::Type::Tavrin, {}},
        {"THIRD", "THIRD", SensorType::Type::ThirdParty, {}},
        {"JSON text instead of tag",
         "tavrin",
         SensorType::Type::ThirdParty,
         {"WARN Sensor type 'tavrin' not implemented"}},
        {"empty", "", SensorType::Type::ThirdParty, {"WARN Sensor type '' not implemented"}},
        {"missing",
         std::nullopt,
         SensorType::Type::ThirdParty,
         {"WARN Tag 'BRAND' not found in map: CONFIRM_DOWNLINKS: TRUE"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The warning for a missing brand prints the tags that are there, so the map gets one
        // other entry. With a single entry the printed text does not depend on the map's order.
        api::DeviceProfile profile;
        (*profile.mutable_tags())["CONFIRM_DOWNLINKS"] = "TRUE";
        if (c.brand) {
            (*profile.mutable_tags())["BRAND"] = *c.brand;
        }
        RecordingLogger log;
        EXPECT_EQ(SensorType::FromChirpStackTags(profile.tags(), log).getType(), c.want);
        EXPECT_EQ(log.plainLines(), c.wantLines);
    }
}

// In contrast to the tags, an unknown text in JSON is refused and not turned into ThirdParty, so a
// wrong request body does not become a third-party profile.
TEST(SensorType, JsonReader) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<SensorType::Type> want;
        Lines wantLines;
    };
    const Case kCases[] = {
        {"tavrin", R"({"type": "tavrin"})", SensorType::Type::Tavrin, {}},
        {"thirdParty", R"({"type": "thirdParty"})", SensorType::Type::ThirdParty, {}},
        {"the tag text", R"({"type": "THIRD"})", std::nullopt, {"WARN Invalid value for JSON key: type"}},
        {"not a string",
         R"({"type": 0})",
         std::nullopt,
         {"WARN Error parsing JSON field 'type': value is not string"}},
        {"missing", R"({})", std::nullopt, {"WARN Missing field: type"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto type = SensorType::FromJsonObject(Body(c.body), "type", log);
        EXPECT_EQ(type ? std::optional(type->getType()) : std::nullopt, c.want);
        EXPECT_EQ(log.plainLines(), c.wantLines);
    }
}

}  // namespace
