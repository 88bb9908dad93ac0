/*
 * Pins the behaviour of the string helpers through tables: splitting and joining, boolean parsing,
 * case folding, trimming, token matching, UTF-8 checks, escaping of control characters and
 * printing of doubles. A test walks its rows in a loop, and SCOPED_TRACE names the failing row.
 * Letters and white space are judged as ASCII throughout, so bytes from 0x80 up must come through
 * case changes and trimming untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/util/StringUtil.h"

using qim::foundation::StringUtil;

namespace {

using Texts = std::vector<std::string>;

TEST(StringUtilSplit, Table) {
    struct Case {
        const char* name;
        std::string text;
        std::string separator;
        Texts want;
    };
    // N separators give N + 1 elements, empty ones included, but an empty text gives no element at
    // all. In "a:::b" the separator "::" matches at index 1 and the search resumes at 3, leaving
    // ":b". An empty separator cannot divide anything, so the text comes back whole.
    const Case kCases[] = {
        {"empty text", "", ",", {}},
        {"no separator", "abc", ",", {"abc"}},
        {"empty element inside", "a,,b", ",", {"a", "", "b"}},
        {"leading separator", ",a", ",", {"", "a"}},
        {"trailing separator", "a,b,", ",", {"a", "b", ""}},
        {"only separator", ",", ",", {"", ""}},
        {"no trimming", " a , b", ",", {" a ", " b"}},
        {"long separator", "a::b:c", "::", {"a", "b:c"}},
        {"overlapping separator resumes after it", "a:::b", "::", {"a", ":b"}},
        {"empty separator", "a,b", "", {"a,b"}},
        {"archive path", "profiles/x/codec.js", "/", {"profiles", "x", "codec.js"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtil::Split(c.text, c.separator), c.want);
    }
}

TEST(StringUtilJoin, Table) {
    struct Case {
        const char* name;
        Texts items;
        std::string separator;
        std::string want;
    };
    // Separators stand between items only, and an empty item still takes its place: "a", "" and
    // "b" give "a;;b", which Split would turn back into the same three items.
    const Case kCases[] = {
        {"empty list", {}, ",", ""},
        {"one item", {"a"}, ",", "a"},
        {"empty item kept", {"a", "", "b"}, ";", "a;;b"},
        {"empty separator", {"a", "b", "c"}, "", "abc"},
        {"long separator", {"x", "y"}, " AND ", "x AND y"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtil::Join(c.items, c.separator), c.want);
    }
}

TEST(StringUtilParseBool, Table) {
    struct Case {
        std::string text;
        std::optional<bool> lenient;
        std::optional<bool> strict;
    };
    // Strict mode accepts just true and false, in either case; lenient mode adds yes, no, y, n, 1
    // and 0. Neither trims, and unknown text gives an empty optional, so a caller can tell it from
    // a parsed false.
    const Case kCases[] = {
        {"TRUE", true, true},
        {"Yes", true, std::nullopt},
        {"Y", true, std::nullopt},
        {"N", false, std::nullopt},
        {"0", false, std::nullopt},
        {"1", true, std::nullopt},
        {"no", false, std::nullopt},
        {"False", false, false},
        {" true", std::nullopt, std::nullopt},
        {"true ", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"on", std::nullopt, std::nullopt},
        {"2", std::nullopt, std::nullopt},
    };
    for (const auto& c : kCases) {
        // The quotes make a leading or trailing blank visible in a failure message.
        SCOPED_TRACE("'" + c.text + "'");
        EXPECT_EQ(StringUtil::ParseBool(c.text, false), c.lenient);
        EXPECT_EQ(StringUtil::ParseBool(c.text, true), c.strict);
    }
    EXPECT_EQ(StringUtil::BoolToString(true), "true");
    EXPECT_EQ(StringUtil::BoolToString(false), "false");
}

TEST(StringUtilCase, AsciiOnly) {
    // Holds a two-byte UTF-8 letter and a lone high byte, which must survive both conversions. The
    // z after \xE9 is no hex digit and so ends the escape; a letter from a to f there would be
    // read as part of it.
    const std::string mixed = "DevEUI-\xC3\x84\xE9z_09";
    EXPECT_EQ(StringUtil::ToLower(mixed), "deveui-\xC3\x84\xE9z_09");
    EXPECT_EQ(StringUtil::ToUpper(mixed), "DEVEUI-\xC3\x84\xE9Z_09");
    std::string inPlace = "AbC";
    StringUtil::ToLowerInPlace(inPlace);
    EXPECT_EQ(inPlace, "abc");
    StringUtil::ToUpperInPlace(inPlace);
    EXPECT_EQ(inPlace, "ABC");
}

TEST(StringUtilCompare, Table) {
    struct Case {
        const char* name;
        std::string a;
        std::string b;
        bool equal;
        int sign;
    };
    // Bytes compare as unsigned: 0xE9 is 233 and sorts after z (122), whereas as a signed char it
    // would be -23 and sort before it. When one text is a prefix of the other, the shorter comes
    // first.
    const Case kCases[] = {
        {"both empty", "", "", true, 0},
        {"case differs", "DevEui", "deveui", true, 0},
        {"prefix is shorter", "abc", "ABCD", false, -1},
        {"longer is greater", "abcd", "ABC", false, 1},
        {"letters before", "Apple", "banana", false, -1},
        // '_' (0x5F) lies between the upper and lower letters: lower-casing decides.
        {"underscore against letter", "a_", "AZ", false, -1},
        {"high bytes unsigned", "\xE9", "z", false, 1},
        {"non-ascii not folded", "\xC3\x84", "\xC3\xA4", false, -1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtil::EqualsIgnoreCase(c.a, c.b), c.equal);
        const int got = StringUtil::CompareIgnoreCase(c.a, c.b);
        // Reduces the result to -1, 0 or 1, since just its sign is held to the table: 5 gives 1 -
        // 0 = 1, and -5 gives 0 - 1 = -1.
        EXPECT_EQ((got > 0) - (got < 0), c.sign);
    }
}

TEST(StringUtilTrim, Table) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    const Case kCases[] = {
        {"only white space", " \t\r\n", ""},
        {"inner blank kept", "a b", "a b"},
        {"both ends", "\v\f x y \r\n", "x y"},
        {"empty", "", ""},
        {"high byte is not space", "\xA0x\xA0", "\xA0x\xA0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Trim changes its argument, and the row is const, so it works on a copy.
        std::string text = c.text;
        std::string& same = StringUtil::Trim(text);
        // The returned reference must be the argument itself, not a trimmed temporary, so that
        // calls can be chained.
        EXPECT_EQ(&same, &text);
        EXPECT_EQ(text, c.want);
    }
}

TEST(StringUtilMatchesAt, Table) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t position;
        std::string token;
        bool want;
    };
    // A position equal to the length is allowed and matches nothing, and a token running past the
    // end is a plain false. The empty token is false too, although a bare substring comparison
    // would call it equal.
    const Case kCases[] = {
        {"at start", "a;b", 0, "a", true},       {"in middle", "a;;b", 1, ";;", true},
        {"runs past end", "a;", 1, ";;", false}, {"empty token", "abc", 1, "", false},
        {"at end", "abc", 3, "c", false},        {"different", "abc", 0, "b", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtil::MatchesAt(c.text, c.position, c.token), c.want);
    }
    // One past the length is an error rather than a mismatch: "abc" accepts positions 0 to 3, and
    // 4 throws.
    EXPECT_THROW(StringUtil::MatchesAt("abc", 4, "c"), std::out_of_range);
}

TEST(StringUtilUtf8, Table) {
    struct Case {
        const char* name;
        std::string bytes;
        bool ascii;
        bool utf8;
    };
    // Well-formed lead and follower bytes are not enough. C0 80 spells U+0000 in two bytes where
    // one suffices, ED A0 80 is the surrogate U+D800, and F4 90 80 80 is U+110000, one past the
    // highest code point. In E2 28 A1 the second byte lies outside 80 to BF.
    const Case kCases[] = {
        {"empty", "", true, true},
        {"plain ascii", "Temp 21", true, true},
        {"euro sign", "\xE2\x82\xAC", false, true},
        {"two-byte", "\xC3\xA9", false, true},
        {"four-byte", "\xF0\x9F\x98\x80", false, true},
        {"highest code point", "\xF4\x8F\xBF\xBF", false, true},
        {"overlong two-byte", "\xC0\x80", false, false},
        {"overlong three-byte", "\xE0\x80\xAF", false, false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", false, false},
        {"surrogate", "\xED\xA0\x80", false, false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, false},
        {"lone continuation", "\x80", false, false},
        {"lead F8", "\xF8\x88\x80\x80\x80", false, false},
        {"truncated", "a\xE2\x82", false, false},
        {"bad follower", "\xE2\x28\xA1", false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtil::IsAscii(c.bytes), c.ascii);
        EXPECT_EQ(StringUtil::IsValidUtf8(c.bytes), c.utf8);
    }
}

TEST(StringUtilEscapeControlChars, Table) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    // The C1 controls U+0080 to U+009F are C2 80 to C2 9F in UTF-8, so C2 is escaped only along
    // with such a follower; C2 A0 is a printable no-break space and stays. The nul row passes its
    // length, as a plain literal would end at the first byte.
    const Case kCases[] = {
        {"tab", "a\tb", "a\\x09b"},
        {"line feed", "\n", "\\x0A"},
        {"nul and delete", std::string("\0\x7F", 2), "\\x00\\x7F"},
        {"C1 next line", "x\xC2\x85y", "x\\xC2\\x85y"},
        {"C1 upper end", "\xC2\x9F", "\\xC2\\x9F"},
        {"no-break space kept", "\xC2\xA0", "\xC2\xA0"},
        {"C2 at end kept", "a\xC2", "a\xC2"},
        {"plain text kept", "codec.js", "codec.js"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtil::EscapeControlChars(c.text), c.want);
    }
}

TEST(StringUtilDoubleToString, Table) {
    struct Case {
        const char* name;
        double value;
        std::string want;
    };
    // Output is plain decimal with no more digits than the value needs: 2.0 gives "2" and 1e-7 is
    // written out with its zeros instead of an exponent.
    const Case kCases[] = {
        {"tenth", 0.1, "0.1"},
        {"whole", 2.0, "2"},
        {"negative", -21.5, "-21.5"},
        {"no exponent for large", 1e21, "1000000000000000000000"},
        {"no exponent for small", 1e-7, "0.0000001"},
        {"zero", 0.0, "0"},
        {"nan", std::numeric_limits<double>::quiet_NaN(), "nan"},
        {"infinity", std::numeric_limits<double>::infinity(), "inf"},
        {"minus infinity", -std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtil::DoubleToString(c.value), c.want);
    }
    // The largest double has 309 digits before the point and still fits.
    const std::string largest = StringUtil::DoubleToString(std::numeric_limits<double>::max());
    EXPECT_EQ(largest.size(), 309u);
    EXPECT_EQ(largest.substr(0, 6), "179769");
    // Reading the text back must give the identical double, so no digit that matters was lost.
    EXPECT_EQ(std::stod(largest), std::numeric_limits<double>::max());
}

}  // namespace
