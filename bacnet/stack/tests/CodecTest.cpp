/*
 * Checks how BACnet values are written to bytes and read back. One table pairs values with their
 * wire form and drives three tests: Writer must produce those bytes, Reader must turn them back
 * into the value, and a shortened copy of them must be refused. Further tables hold malformed
 * values and tag headers, and single tests cover nested elements, a full output buffer and UTF-8.
 * Inputs are hex text that hex() turns into bytes; after a malformed value or an unbalanced
 * element the reader must stand where it was.
 */
#include "bacnet/stack/codec/Codec.h"

#include <gtest/gtest.h>

#include <limits>

#include "bacnet/stack/tests/Hex.h"

namespace bacnet {
namespace {

using testing::hex;
using testing::toHex;

std::string repeatHex(const char* byte, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += byte;
    return s;
}

// The first value becomes bit 0, which goes out as the top bit of the first content byte. 10101 is
// padded with three zero bits to a8 and preceded by the count of unused bits, hence 03a8.
BitString bits(std::initializer_list<int> values) {
    BitString b(static_cast<unsigned>(values.size()));
    unsigned i = 0;
    for (int v : values) b.set(i++, v != 0);
    return b;
}

// One value and its bytes. Without a context number the value carries its application tag, which
// names the type; with one, the tag holds that number instead and the wire does not tell the type.
struct ValueCase {
    const char* name;
    BacnetValue value;
    std::optional<uint8_t> context;
    std::string wire;
};

// Encodings written out by hand from the tag rules and the examples of the standard's encoding clause.
const std::vector<ValueCase> kValueCases = {
    {"null", Null{}, std::nullopt, "00"},
    {"boolean false", false, std::nullopt, "10"},
    {"boolean true", true, std::nullopt, "11"},
    {"context boolean", true, 2, "2901"},
    {"unsigned 0", uint64_t{0}, std::nullopt, "2100"},
    {"unsigned 72", uint64_t{72}, std::nullopt, "2148"},
    {"unsigned 255", uint64_t{255}, std::nullopt, "21ff"},
    {"unsigned 256", uint64_t{256}, std::nullopt, "220100"},
    {"unsigned 65536", uint64_t{65536}, std::nullopt, "23010000"},
    {"unsigned 2^32", uint64_t{1} << 32, std::nullopt, "25050100000000"},
    {"unsigned 2^56", uint64_t{1} << 56, std::nullopt, "25080100000000000000"},
    {"unsigned 64-bit max", std::numeric_limits<uint64_t>::max(), std::nullopt, "2508ffffffffffffffff"},
    {"signed 72", int64_t{72}, std::nullopt, "3148"},
    {"signed -1", int64_t{-1}, std::nullopt, "31ff"},
    {"signed 127", int64_t{127}, std::nullopt, "317f"},
    {"signed 128", int64_t{128}, std::nullopt, "320080"},
    {"signed -128", int64_t{-128}, std::nullopt, "3180"},
    {"signed -129", int64_t{-129}, std::nullopt, "32ff7f"},
    {"signed 64-bit min", std::numeric_limits<int64_t>::min(), std::nullopt, "35088000000000000000"},
    {"real 72.0", 72.0f, std::nullopt, "4442900000"},
    {"double 72.0", 72.0, std::nullopt, "55084052000000000000"},
    {"octet string", OctetString{{0x12, 0x34, 0xff}}, std::nullopt, "631234ff"},
    {"empty octet string", OctetString{}, std::nullopt, "60"},
    {"character string", CharacterString{0, "This is a BACnet string!"}, std::nullopt,
     "75190054686973206973206120424143"
     "6e657420737472696e6721"},
    {"character string ISO 8859-1", CharacterString{5, "\xe9"}, std::nullopt, "7205e9"},
    {"empty character string", CharacterString{0, ""}, std::nullopt, "7100"},
    {"bit string 10101", bits({1, 0, 1, 0, 1}), std::nullopt, "8203a8"},
    {"bit string of 8 bits", bits({1, 1, 1, 1, 0, 0, 0, 0}), std::nullopt, "8200f0"},
    {"empty bit string", BitString{}, std::nullopt, "8100"},
    {"enumerated 0", Enumerated{0}, std::nullopt, "9100"},
    {"enumerated 1476", Enumerated{1476}, std::nullopt, "9205c4"},
    {"date 1991-01-24 Thursday", BacnetDate{1991, 1, 24, 4}, std::nullopt, "a45b011804"},
    {"date any", BacnetDate{}, std::nullopt, "a4ffffffff"},
    {"time 17:35:45.17", BacnetTime{17, 35, 45, 17}, std::nullopt, "b411232d11"},
    {"object id binary input 15", ObjectId{3, 15}, std::nullopt, "c400c0000f"},
    {"object id device 4194303", ObjectId{8, 4194303}, std::nullopt, "c4023fffff"},
    {"context unsigned tag 0", uint64_t{256}, 0, "0a0100"},
    {"context object id tag 0", ObjectId{8, 10000}, 0, "0c02002710"},
    {"context enumerated tag 9", Enumerated{1}, 9, "9901"},
    {"context tag 14", uint64_t{5}, 14, "e905"},
    {"extended context tag 15", uint64_t{1}, 15, "f90f01"},
    {"extended context tag 33", uint64_t{1}, 33, "f92101"},
    {"extended context tag 254", uint64_t{1}, 254, "f9fe01"},
    // Tag-length boundaries: 4 fits the tag byte, 5..253 take one more byte, 254..65535 three, beyond five.
    {"length 4", OctetString{std::vector<uint8_t>(4, 0xaa)}, std::nullopt, "64" + repeatHex("aa", 4)},
    {"length 5", OctetString{std::vector<uint8_t>(5, 0xaa)}, std::nullopt, "6505" + repeatHex("aa", 5)},
    {"length 253", OctetString{std::vector<uint8_t>(253, 0xaa)}, std::nullopt, "65fd" + repeatHex("aa", 253)},
    {"length 254", OctetString{std::vector<uint8_t>(254, 0xaa)}, std::nullopt,
     "65fe00fe" + repeatHex("aa", 254)},
    {"length 65535", OctetString{std::vector<uint8_t>(65535, 0xaa)}, std::nullopt,
     "65feffff" + repeatHex("aa", 65535)},
    {"length 65536", OctetString{std::vector<uint8_t>(65536, 0xaa)}, std::nullopt,
     "65ff00010000" + repeatHex("aa", 65536)},
};

TEST(BacnetCodecTest, EncodesEveryPrimitive) {
    // Large enough for the longest row: 65536 bytes of content and 6 of tag and length.
    std::vector<uint8_t> buf(70000);
    for (const auto& c : kValueCases) {
        SCOPED_TRACE(c.name);
        Writer w(buf);
        encodeValue(w, c.value, c.context);
        ASSERT_TRUE(w.ok());
        EXPECT_EQ(toHex(w.written()), toHex(hex(c.wire)));
    }
}

TEST(BacnetCodecTest, DecodesEveryPrimitive) {
    for (const auto& c : kValueCases) {
        SCOPED_TRACE(c.name);
        const auto wire = hex(c.wire);
        Reader r(wire);
        // A context tag does not say what type follows, so the decoder is given it through tagOf;
        // 2901 could otherwise be a Boolean or an unsigned 1.
        auto v = c.context ? decodeCtxValue(r, *c.context, tagOf(c.value)) : decodeAppValue(r);
        ASSERT_TRUE(v.has_value());
        EXPECT_TRUE(*v == c.value);
        EXPECT_TRUE(r.atEnd());
    }
}

struct MalformedCase {
    const char* name;
    std::string wire;
};

// Inputs that decodeAppValue must refuse. 2201 announces two bytes and brings one; 8208ff claims
// eight unused bits where a byte can have seven at most; 65fe010000 announces 0x0100 = 256 bytes
// with one to follow; 12 fails because a Boolean has its value, 0 or 1, in the length bits.
const MalformedCase kMalformed[] = {
    {"empty input", ""},
    {"unsigned without content", "20"},
    {"unsigned of 9 bytes", "2509010203040506070809"},
    {"unsigned cut short", "2201"},
    {"signed of 9 bytes", "3509010203040506070809"},
    {"real of 3 bytes", "43000000"},
    {"double of 4 bytes", "5404000000"},
    {"boolean with length 2", "12"},
    {"null with content", "0100"},
    {"character string without its charset", "70"},
    {"character string cut short", "7500"},
    {"bit string with 8 unused bits", "8208ff"},
    {"bit string with unused bits and no data", "8103"},
    {"enumerated of 5 bytes", "95050102030405"},
    {"date of 3 bytes", "a3010203"},
    {"time of 5 bytes", "b50501020304ff"},
    {"object id of 3 bytes", "c3000000"},
    {"reserved application tag 13", "d100"},
    {"reserved application tag 15", "f100"},
    {"application class opening tag", "06"},
    {"context tag where an application tag is wanted", "0901"},
    {"extended length missing", "65"},
    {"two-byte length cut", "65fe00"},
    {"four-byte length cut", "65ff0001"},
    {"length beyond the input", "65fe010000"},
    {"four-byte length beyond the input", "65ffffffffff00"},
};

TEST(BacnetCodecTest, RejectsMalformedAndTruncatedApplicationValues) {
    for (const auto& c : kMalformed) {
        SCOPED_TRACE(c.name);
        const auto wire = hex(c.wire);
        Reader r(wire);
        EXPECT_FALSE(decodeAppValue(r).has_value());
        EXPECT_EQ(r.offset(), 0u) << "a failed read must not move the reader";
    }
}

TEST(BacnetCodecTest, EveryTruncationOfAValueIsAnError) {
    for (const auto& c : kValueCases) {
        SCOPED_TRACE(c.name);
        const auto wire = hex(c.wire);
        // Each cut copies and decodes a prefix, so the work grows with the square of the length.
        // The limit leaves out the rows of 65535 and 65536 bytes and keeps those of 253 and 254,
        // on either side of the step to a longer length field.
        if (wire.size() > 300) continue;
        for (size_t cut = 0; cut < wire.size(); ++cut) {
            const std::vector<uint8_t> part(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut));
            Reader r(part);
            auto v = c.context ? decodeCtxValue(r, *c.context, tagOf(c.value)) : decodeAppValue(r);
            EXPECT_FALSE(v.has_value()) << "cut at " << cut;
        }
    }
}

struct TagCase {
    const char* name;
    std::string wire;
    std::optional<Tag> want;
};

// headerLen counts the tag byte and the bytes that extend the number or the length: fd2105 is a
// header of 3 for tag 33 with 5 bytes of content. Opening and closing tags have a length of 0.
Tag tag(uint8_t number, TagClass cls, uint32_t len, size_t headerLen, bool opening = false,
        bool closing = false) {
    Tag t;
    t.number = number;
    t.cls = cls;
    t.lenValue = len;
    t.headerLen = headerLen;
    t.opening = opening;
    t.closing = closing;
    return t;
}

// A header is refused when its content is not there, as with 0a01, which announces two bytes and
// has one. The application Boolean 11 is the exception: its length bits hold the value 1, so
// nothing has to follow.
const TagCase kTags[] = {
    {"opening 3", "3e", tag(3, TagClass::Context, 0, 1, true)},
    {"closing 3", "3f", tag(3, TagClass::Context, 0, 1, false, true)},
    {"extended opening 20", "fe14", tag(20, TagClass::Context, 0, 2, true)},
    {"extended closing 20", "ff14", tag(20, TagClass::Context, 0, 2, false, true)},
    {"extended context 33 length 1", "f92101", tag(33, TagClass::Context, 1, 2)},
    {"extended number and extended length",
     "fd2105"
     "0102030405",
     tag(33, TagClass::Context, 5, 3)},
    {"application boolean true has no content", "11", tag(1, TagClass::Application, 1, 1)},
    {"extended tag number cut", "f9", std::nullopt},
    {"reserved tag number 255", "f9ff01", std::nullopt},
    {"content cut", "0a01", std::nullopt},
};

TEST(BacnetCodecTest, ReadsTagHeaders) {
    for (const auto& c : kTags) {
        SCOPED_TRACE(c.name);
        const auto wire = hex(c.wire);
        Reader r(wire);
        auto t = r.peekTag();
        ASSERT_EQ(t.has_value(), c.want.has_value());
        if (!t) continue;
        EXPECT_EQ(t->number, c.want->number);
        EXPECT_EQ(t->cls, c.want->cls);
        EXPECT_EQ(t->lenValue, c.want->lenValue);
        EXPECT_EQ(t->headerLen, c.want->headerLen);
        EXPECT_EQ(t->opening, c.want->opening);
        EXPECT_EQ(t->closing, c.want->closing);
    }
}

TEST(BacnetCodecTest, SkipsConstructedElementsAndRefusesUnbalancedOnes) {
    const auto nested = hex("1e 0c02002710 2e 2101 2f 1f 2100");
    Reader r(nested);
    // The skip has to follow the nesting: it passes the inner pair 2e to 2f and ends after 1f, so
    // the next value is the 0 of 2100.
    ASSERT_TRUE(r.skipElement());
    auto next = decodeApp<uint64_t>(r);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, 0u);

    const auto unbalanced = hex("1e 2e 2101 1f");
    Reader u(unbalanced);
    // Closing tag 1 turns up while element 2 is still open, so the element has no proper end and
    // the reader stays at its start.
    EXPECT_FALSE(u.skipElement());
    EXPECT_EQ(u.offset(), 0u);
}

TEST(BacnetCodecTest, WriterStopsAtItsEnd) {
    uint8_t buf[3];
    Writer w(buf);
    encodeAppUnsigned(w, 0x010203);  // needs 4 bytes
    // Tag 23 and three content bytes do not fit in three. The writer reports this through ok(),
    // and its size stays within the buffer, so ok() has to be looked at before the output is used.
    EXPECT_FALSE(w.ok());
    EXPECT_LE(w.size(), sizeof buf);
}

TEST(BacnetCodecTest, Utf8Validity) {
    EXPECT_TRUE(utf8Valid("plain"));
    // Sequences of two, three and four bytes, up to a code point beyond 16 bits.
    EXPECT_TRUE(utf8Valid("\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    // A lead byte that announces one continuation byte, with none following.
    EXPECT_FALSE(utf8Valid("\xc3"));
    EXPECT_FALSE(utf8Valid("\xc0\xaf"));          // overlong
    EXPECT_FALSE(utf8Valid("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(utf8Valid("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(utf8Valid("\xe9t\xe9"));         // Latin-1
}

}  // namespace
}  // namespace bacnet
