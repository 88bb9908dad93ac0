/*
 * Pins the basic pieces that the panel's models share: lists of results, reading of single JSON
 * fields, fixed-length hex values and times. Most tests are tables whose rows give an input, the
 * expected value and, where a logger takes part, the exact lines. Those rows use a fresh logger
 * each, so their lines do not mix. Time tests set the time zone for a limited scope, because the
 * text of a DateTime depends on it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/timestamp.pb.h>

#include "apps/panel-server/models/AbsResultListModel.h"
#include "apps/panel-server/models/DateTime.h"
#include "apps/panel-server/models/FieldReader.h"
#include "apps/panel-server/models/HexType.h"
#include "apps/panel-server/models/tests/ModelTestSupport.h"

using qim::panel::AbsResultItemModel;
using qim::panel::AbsResultListModel;
using qim::panel::DateTime;
using qim::panel::getField;
using qim::panel::HexType;
using qim::panel::ToJsonText;
using qim::panel::testing::Body;
using qim::panel::testing::ErrorOf;
using qim::panel::testing::Json;
using qim::panel::testing::ScopedTz;
using qim::testing::RecordingLogger;
using Lines = std::vector<std::string>;

namespace {

// The smallest item a list can hold: an id for sorting and a JSON object to recognize it by.
class Row : public AbsResultItemModel {
public:
    explicit Row(std::string id) : id_(std::move(id)) {}
    const std::string& getId() const override { return id_; }
    nlohmann::json ToJson() const override { return {{"id", id_}}; }

private:
    std::string id_;
};

TEST(ResultList, OrdersByIdBytewiseWithNullFirst) {
    // The input is out of order on purpose. A shorter id sorts before a longer one that begins
    // with it, so "a" precedes "ab", and both precede "b".
    const AbsResultListModel<Row> list(
        {std::make_shared<Row>("b"), std::make_shared<Row>("a"), std::make_shared<Row>("ab")});
    EXPECT_EQ(list.ToJson(), Json(R"([{"id": "a"}, {"id": "ab"}, {"id": "b"}])"));
    EXPECT_EQ(AbsResultListModel<Row>().ToJson(), Json("[]"));
    // An empty list must be written as an empty array; a default-constructed JSON value would be
    // written as null.
    EXPECT_EQ(ToJsonText(AbsResultListModel<Row>().ToJson()), "[]");

    const AbsResultListModel<Row> withNull({std::make_shared<Row>("a"), nullptr, std::make_shared<Row>("B")});
    // Has to stop the test on failure, because the next lines index into the items. The size of 3
    // counts the null one, so code that walks items() must expect null pointers.
    ASSERT_EQ(withNull.items().size(), 3u);
    EXPECT_EQ(withNull.items()[0], nullptr);
    EXPECT_EQ(withNull.items()[1]->getId(), "B");  // upper case sorts before lower case, byte-wise
    // A null item is kept in the list but never written: the body holds the real items only.
    EXPECT_EQ(withNull.ToJson(), Json(R"([{"id": "B"}, {"id": "a"}])"));
}

TEST(ResultModel, StreamsCompactJsonAndReplacesBytesThatAreNotUtf8) {
    std::ostringstream out;
    // The byte 0xff cannot occur in UTF-8, and the JSON library's strict output would throw on it.
    // The expected text has U+FFFD in its place, encoded as EF BF BD.
    out << Row("a\xff");
    EXPECT_EQ(out.str(), "{\"id\":\"a\xEF\xBF\xBD\"}");
}

TEST(GetField, Table) {
    // One body is read as three types, and an empty expectation means that the reader must return
    // nothing. quiet changes the level of the log lines from WARN to DEBUG, not the result.
    struct Case {
        const char* name;
        std::string body;
        bool quiet;
        std::optional<bool> wantBool;
        std::optional<std::int64_t> wantInt;
        std::optional<std::string> wantText;
        Lines wantLines;  // of the three readers, in the order bool, integer, text
    };
    // The readers differ in strictness. The integer reader also takes a text that spells a number
    // and cuts 1.5 to 1, while the boolean reader refuses the number 1 and the text reader refuses
    // to turn a number into text. Code that must not lose a fraction cannot rely on the integer
    // reader alone.
    const Case kCases[] = {
        {"true",
         R"({"f": true})",
         false,
         true,
         std::nullopt,
         std::nullopt,
         {"WARN Error parsing JSON field 'f': expected number, got: True",
          "WARN Error parsing JSON field 'f': value is not string"}},
        {"number 1",
         R"({"f": 1})",
         false,
         std::nullopt,
         1,
         std::nullopt,
         {"WARN Error parsing JSON field 'f': value is not boolean",
          "WARN Error parsing JSON field 'f': value is not string"}},
        // What a web form sends for a number.
        {"numeric string",
         R"({"f": "42"})",
         true,
         std::nullopt,
         42,
         "42",
         {"DEBUG Error parsing JSON field 'f': value is not boolean"}},
        {"string that spells no number",
         R"({"f": "42abc"})",
         true,
         std::nullopt,
         std::nullopt,
         "42abc",
         {"DEBUG Error parsing JSON field 'f': value is not boolean",
          "DEBUG Error parsing JSON field 'f': expected number, got a text that is none"}},
        {"fraction cut toward zero",
         R"({"f": 1.5})",
         true,
         std::nullopt,
         1,
         std::nullopt,
         {"DEBUG Error parsing JSON field 'f': value is not boolean",
          "DEBUG Error parsing JSON field 'f': value is not string"}},
        {"missing",
         R"({"g": 1})",
         true,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"DEBUG Missing field: f", "DEBUG Missing field: f", "DEBUG Missing field: f"}},
        {"a list has no members",
         R"([1])",
         false,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"WARN Missing field: f", "WARN Missing field: f", "WARN Missing field: f"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto body = Body(c.body);
        // The calls must stay in this order, since the expected lines are listed by reader: bool,
        // integer, text.
        EXPECT_EQ(getField<bool>(body, "f", log, c.quiet), c.wantBool);
        EXPECT_EQ(getField<std::int64_t>(body, "f", log, c.quiet), c.wantInt);
        EXPECT_EQ(getField<std::string>(body, "f", log, c.quiet), c.wantText);
        EXPECT_EQ(log.plainLines(), c.wantLines);
    }
}

TEST(GetField, BodyThatIsNoContainerEscapes) {
    RecordingLogger log;
    // A bare number raises an exception instead of giving an empty result, and nothing is logged.
    // The list "[1]" in the table above is a container and merely lacks the field. Callers have to
    // catch this for bodies that are not containers.
    EXPECT_EQ(ErrorOf([&] { getField<bool>(Body("7"), "f", log, false); }), "value is not a container");
    EXPECT_TRUE(log.plainLines().empty());
}

TEST(HexTypeModel, Table) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> want;
    };
    // The length has to match exactly and letters beyond f are refused. Accepted text is kept in
    // lower case, so the same value in two letter cases compares equal afterwards.
    const Case kCases[] = {
        {"upper case stored lower", "0123456789ABCDEF", "0123456789abcdef"},
        {"15 digits", "0123456789abcde", std::nullopt},
        {"17 digits", "0123456789abcdef0", std::nullopt},
        {"letter beyond f", "0123456789abcdeg", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto fromData = HexType<16u>::FromData(c.text, log);
        // The same text takes the second way in, through a JSON member. The final true asks for
        // quiet reading, which lowers the last of its two lines to DEBUG but leaves the first at
        // WARN.
        const auto fromJson = HexType<16u>::FromJsonObject(Body(nlohmann::json{{"deveui", c.text}}.dump()),
                                                           "deveui", log, true);
        // Both results are dereferenced below, so a mismatch must end the test here.
        ASSERT_EQ(fromData.has_value(), c.want.has_value());
        ASSERT_EQ(fromJson.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_EQ(fromData->getData(), *c.want);
            EXPECT_EQ(fromJson->ToJson(), nlohmann::json(*c.want));
            EXPECT_TRUE(log.plainLines().empty());
        } else {
            EXPECT_EQ(log.plainLines(), (Lines{"ERROR Invalid value from data: " + c.text,
                                               "WARN Invalid value for JSON key: deveui",
                                               "DEBUG Invalid value from JSON key: deveui"}));
        }
    }
    RecordingLogger log;
    // The template argument is the number of digits: 32 are needed here, and the 16 digits that
    // suit the shorter type are refused.
    EXPECT_EQ(HexType<32u>::FromData(std::string(32, 'A'), log)->getData(), std::string(32, 'a'));
    EXPECT_FALSE(HexType<32u>::FromData(std::string(16, 'a'), log));
    EXPECT_FALSE(HexType<16u>::FromJsonObject(Body(R"({"deveui": 12})"), "deveui", log, false));
    // Compares just the last line because the refused value above has logged to the same logger.
    // With quiet off, the line that was DEBUG in the table is now WARN.
    EXPECT_EQ(log.plainLines().back(), "WARN Invalid value from JSON key: deveui");
}

TEST(DateTimeModel, EpochIsNullAndLaterMomentsAreLocal) {
    struct Case {
        const char* tz;
        std::string oneSecond;
    };
    // In this notation the sign is reversed: "CET-1" is one hour ahead of UTC and "EST5" five
    // hours behind, so one second after the epoch still falls in 1969 there.
    const Case kCases[] = {
        {"UTC0", "1970-01-01 00:00:01"},
        {"CET-1", "1970-01-01 01:00:01"},
        {"EST5", "1969-12-31 19:00:01"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.tz);
        ScopedTz tz(c.tz);
        EXPECT_EQ(DateTime().ToJson(), nullptr);
        EXPECT_EQ(DateTime(0, 0).ToJson(), nullptr);
        EXPECT_EQ(DateTime(1, 0).ToJson(), nlohmann::json(c.oneSecond));
        EXPECT_EQ(DateTime(1, 999999999).ToJson(), nlohmann::json(c.oneSecond));  // the fraction is dropped
        // One nanosecond is enough to be a known time, so null needs both parts to be zero. The
        // first 17 characters run up to the colon before the seconds, and "00" replaces the "01"
        // of the case.
        EXPECT_EQ(DateTime(0, 1).ToJson(), nlohmann::json(c.oneSecond.substr(0, 17) + "00"));
    }
    // Beyond what a Timestamp holds, a moment is unknown; its last and first seconds are still written.
    struct Far {
        const char* name;
        DateTime time;
        nlohmann::json want;
    };
    // The limits below are exact in UTC; another zone would shift the texts of the first and last
    // second by its offset.
    ScopedTz utc("UTC0");
    // Both sides of the limits are covered: 253402300799 is still written and the next second is
    // null. Nanoseconds must lie between 0 and 999999999, so -1 and 1000000000 make the time
    // unknown instead of carrying over into the seconds.
    const Far kFar[] = {
        {"largest 64-bit second", DateTime(INT64_MAX, 0), nullptr},
        {"smallest 64-bit second", DateTime(INT64_MIN, 0), nullptr},
        {"a billion years on", DateTime(std::int64_t{1} << 55, 0), nullptr},
        {"just after year 9999", DateTime(253402300800, 0), nullptr},
        {"negative nanoseconds", DateTime(1, -1), nullptr},
        {"a whole second of nanoseconds", DateTime(1, 1000000000), nullptr},
        {"last second of year 9999", DateTime(253402300799, 999999999), "9999-12-31 23:59:59"},
        {"first second of year 1", DateTime(-62135596800, 0), "0001-01-01 00:00:00"},
    };
    for (const auto& c : kFar) {
        SCOPED_TRACE(c.name);
        nlohmann::json json;
        // A moment that cannot be shown has to give null, not an exception, so one odd time does
        // not spoil the output around it.
        ASSERT_NO_THROW(json = c.time.ToJson());
        EXPECT_EQ(json, c.want);
    }
    // Seconds decide first and nanoseconds only break a tie: (1, 5) is before (2, 0) although 5 is
    // greater than 0.
    EXPECT_LT(DateTime(1, 5), DateTime(2, 0));
    EXPECT_LT(DateTime(1, 5), DateTime(1, 6));
    // Going to a Timestamp and back must keep both parts, including the nanoseconds that the JSON
    // text drops.
    EXPECT_EQ(DateTime(DateTime(3, 4).ToTimestamp()), DateTime(3, 4));
}

}  // namespace
