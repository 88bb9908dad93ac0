/*
 * Converts BACnet values to tagged octets and back. On the way out, encodeValue has contentOf lay
 * out the content, writes a tag with its length and then the content through a Writer, which
 * remembers its first failure so that callers can check once at the end. On the way in, peekTag
 * does all tag parsing for the Reader, and decodeContent interprets the content for both
 * application and context tags. Composite reads work on a copy of the Reader and assign it back
 * only on success, so a failed read leaves the position where it was.
 */
#include "bacnet/stack/codec/Codec.h"

#include <bit>
#include <cstring>

namespace bacnet {

// --- BitString ---

void BitString::resize(unsigned bits) {
    bits_ = bits;
    bytes_.resize((bits + 7) / 8);
    // The padding bits of the last byte are kept at zero, so that bits added by later growth read
    // as false. For 10 bits there are 2 bytes and the mask is 0xC0. A remainder other than zero
    // also means there is a last byte to mask.
    if (bits % 8 != 0) {
        bytes_.back() &= static_cast<uint8_t>(0xFF << (8 - bits % 8));
    }
}

void BitString::set(unsigned bit, bool value) {
    // Writing beyond the end grows the string, even when the value is false.
    if (bit >= bits_) {
        resize(bit + 1);
    }
    // Bit 0 is the most significant bit of the first byte: bit 10 is mask 0x20 in byte 1.
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if (value) {
        bytes_[bit / 8] |= mask;
    } else {
        bytes_[bit / 8] &= static_cast<uint8_t>(~mask);
    }
}

bool BitString::get(unsigned bit) const {
    // Bits beyond the end read as false, so callers need not check the size.
    if (bit >= bits_) {
        return false;
    }
    return (bytes_[bit / 8] & (0x80 >> (bit % 8))) != 0;
}

BitString BitString::FromBytes(std::span<const uint8_t> bytes, unsigned bits) {
    BitString b(bits);
    // Stops at the shorter of the two, so surplus input is ignored and short input is not read
    // past its end.
    for (size_t i = 0; i < b.bytes_.size() && i < bytes.size(); ++i) {
        b.bytes_[i] = bytes[i];
    }
    // The size does not change here; the call clears padding bits that came in with the copied
    // last byte.
    b.resize(bits);
    return b;
}

// This works because the variant's alternatives stand in the order of the application tag numbers.
// encodeValue relies on the same order, so a reordered alternative would be sent under the wrong
// tag.
AppTag tagOf(const BacnetValue& value) { return static_cast<AppTag>(value.index()); }

// --- Writer ---

void Writer::byte(uint8_t b) {
    // A failure sticks: once one write has not fitted, later ones are dropped even if they would
    // fit, so no output with a gap passes as good.
    if (!ok_ || pos_ >= buf_.size()) {
        ok_ = false;
        return;
    }
    buf_[pos_++] = b;
}

void Writer::bytes(std::span<const uint8_t> b) {
    // The block is written whole or not at all. pos_ never exceeds the buffer size, so the
    // subtraction cannot wrap.
    if (!ok_ || b.size() > buf_.size() - pos_) {
        ok_ = false;
        return;
    }
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!b.empty()) {
        std::memcpy(buf_.data() + pos_, b.data(), b.size());
    }
    pos_ += b.size();
}

void Writer::patch(size_t at, uint8_t b) {
    // Only octets already written can be replaced. Other positions are ignored without marking the
    // Writer as failed.
    if (at < pos_) {
        buf_[at] = b;
    }
}

// --- Reader ---

std::optional<Tag> Reader::peekTag() const {
    // Parsing advances this local position, and headerLen is worked out from it at the end, so
    // peeking leaves the Reader unmoved.
    size_t p = pos_;
    auto next = [&](uint8_t& out) {
        if (p >= data_.size()) {
            return false;
        }
        out = data_[p++];
        return true;
    };
    uint8_t first = 0;
    if (!next(first)) {
        return std::nullopt;
    }
    Tag t;
    // The first octet holds the tag number in its upper four bits, the class in bit 3 and a
    // length, value or type in the lower three. 0x21 is application tag 2 with one octet of
    // content.
    t.number = first >> 4;
    t.cls = (first & 0x08) ? TagClass::Context : TagClass::Application;
    const uint8_t lvt = first & 0x07;
    // Fifteen in the upper bits means that the real number follows in the next octet, before any
    // length octets.
    if (t.number == 15) {
        uint8_t ext = 0;
        // Tag number 255 is reserved by the standard.
        if (!next(ext) || ext == 255) {
            return std::nullopt;
        }
        t.number = ext;
    }
    // 6 and 7 mark opening and closing tags, which have no length and exist only in the context
    // class: 0x3E opens tag 3 and 0x3F closes it.
    if (lvt == 6 || lvt == 7) {
        if (t.cls != TagClass::Context) {
            return std::nullopt;
        }
        t.opening = lvt == 6;
        t.closing = lvt == 7;
        t.headerLen = p - pos_;
        return t;
    }
    // Up to 4 the length is in the first octet itself; 5 means that it follows. A following octet
    // below 254 is the length, 254 announces two more octets and 255 four. 0x65 0xFE 0x01 0x00 is
    // thus an octet string of 256 octets.
    if (lvt < 5) {
        t.lenValue = lvt;
    } else {
        uint8_t l = 0;
        if (!next(l)) {
            return std::nullopt;
        }
        if (l < 254) {
            t.lenValue = l;
        } else {
            const int n = l == 254 ? 2 : 4;
            uint32_t v = 0;
            for (int i = 0; i < n; ++i) {
                uint8_t b = 0;
                if (!next(b)) {
                    return std::nullopt;
                }
                v = (v << 8) | b;
            }
            t.lenValue = v;
        }
    }
    t.headerLen = p - pos_;
    // An application Boolean keeps its value in the length field and has no content, so a true
    // value at the end of the data must not fail the length check.
    const bool appBoolean =
        t.cls == TagClass::Application && t.number == static_cast<uint8_t>(AppTag::Boolean);
    if (!appBoolean && t.lenValue > data_.size() - p) {
        return std::nullopt;  // content cut short
    }
    return t;
}

std::optional<Tag> Reader::readTag() {
    auto t = peekTag();
    if (t) {
        // Only the header is passed. The content is still ahead, and the caller has to take
        // lenValue octets itself.
        pos_ += t->headerLen;
    }
    return t;
}

bool Reader::nextIsContext(uint8_t n) const {
    auto t = peekTag();
    return t && t->isContext(n);
}

bool Reader::nextIsOpening(uint8_t n) const {
    auto t = peekTag();
    return t && t->isOpening(n);
}

bool Reader::nextIsClosing(uint8_t n) const {
    auto t = peekTag();
    return t && t->isClosing(n);
}

bool Reader::readOpening(uint8_t n) {
    auto t = peekTag();
    // A mismatch consumes nothing, so the caller can go on to try another tag at the same place.
    if (!t || !t->isOpening(n)) {
        return false;
    }
    pos_ += t->headerLen;
    return true;
}

bool Reader::readClosing(uint8_t n) {
    auto t = peekTag();
    if (!t || !t->isClosing(n)) {
        return false;
    }
    pos_ += t->headerLen;
    return true;
}

std::optional<std::span<const uint8_t>> Reader::take(size_t n) {
    if (n > remaining()) {
        return std::nullopt;
    }
    // The result is a view into the Reader's input, not a copy, and is valid only as long as that
    // data.
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
}

bool Reader::skipElement() {
    // Skips one primitive element, or a constructed one up to the closing tag that brings the
    // depth back to zero. 0x3E 0x21 0x05 0x3F goes to depth 1, passes the inner value and ends at
    // depth 0 after four octets. Depth is counted without recursion, so nested input does not use
    // up the stack. The closing tag's number is not compared with the opening one's.
    Reader probe = *this;
    unsigned depth = 0;
    do {
        auto t = probe.readTag();
        if (!t) {
            return false;
        }
        if (t->opening) {
            ++depth;
        } else if (t->closing) {
            if (depth == 0) {
                return false;  // a closing tag without its opening
            }
            --depth;
        } else if (!(t->cls == TagClass::Application && t->number == static_cast<uint8_t>(AppTag::Boolean))) {
            // An application Boolean is excepted above because its lenValue is its value; taking
            // that many octets would swallow the start of the next element.
            if (!probe.take(t->lenValue)) {
                return false;
            }
        }
    } while (depth > 0);
    *this = probe;
    return true;
}

// --- encoding ---

void encodeTag(Writer& w, uint8_t number, TagClass cls, uint32_t lenValue) {
    const uint8_t clsBit = cls == TagClass::Context ? 0x08 : 0x00;
    // 5 tells the reader that the length follows in further octets.
    const uint8_t lvt = lenValue <= 4 ? static_cast<uint8_t>(lenValue) : 5;
    // Numbers up to 14 fit the upper four bits, where 15 is the escape for a number octet. That
    // octet must come before the length octets, as peekTag reads them in this order.
    if (number <= 14) {
        w.byte(static_cast<uint8_t>(number << 4) | clsBit | lvt);
    } else {
        w.byte(0xF0 | clsBit | lvt);
        w.byte(number);
    }
    if (lenValue <= 4) {
        return;
    }
    // The shortest form is chosen: 253 takes one octet, while 300 becomes 254, 0x01, 0x2C. The
    // values 254 and 255 are escapes and cannot be lengths here.
    if (lenValue <= 253) {
        w.byte(static_cast<uint8_t>(lenValue));
    } else if (lenValue <= 0xFFFF) {
        w.byte(254);
        w.byte(static_cast<uint8_t>(lenValue >> 8));
        w.byte(static_cast<uint8_t>(lenValue));
    } else {
        w.byte(255);
        for (int s = 24; s >= 0; s -= 8) {
            w.byte(static_cast<uint8_t>(lenValue >> s));
        }
    }
}

static void encodeMarker(Writer& w, uint8_t number, uint8_t lvt) {
    // Opening and closing tags are context class by definition, hence the fixed 0x08. Opening tag
    // 3 is 0x3E, and opening tag 20 is 0xFE 0x14.
    if (number <= 14) {
        w.byte(static_cast<uint8_t>(number << 4) | 0x08 | lvt);
    } else {
        w.byte(0xF8 | lvt);
        w.byte(number);
    }
}

void encodeOpeningTag(Writer& w, uint8_t number) { encodeMarker(w, number, 6); }
void encodeClosingTag(Writer& w, uint8_t number) { encodeMarker(w, number, 7); }

namespace {

// Content bytes of one value, at most 8 for the fixed-size types.
struct Content {
    uint8_t fixed[8] = {};
    size_t fixedLen = 0;
    // Points into the value being encoded, so a Content must not outlive it.
    std::span<const uint8_t> tail;  // variable-size data after the fixed part
    size_t size() const { return fixedLen + tail.size(); }
};

// Gives the fewest octets that hold the value: 0 still takes one and 300 takes two. Testing n < 8
// first avoids a shift by 64, which is undefined.
size_t unsignedBytes(uint64_t v) {
    size_t n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) {
        ++n;
    }
    return n;
}

// Finds the shortest two's complement form, in which the top bit must still show the sign: 127 and
// -128 take one octet, but 128 takes two.
size_t signedBytes(int64_t v) {
    size_t n = 1;
    while (n < 8) {
        const int64_t lo = -(int64_t{1} << (8 * n - 1));
        const int64_t hi = (int64_t{1} << (8 * n - 1)) - 1;
        if (v >= lo && v <= hi) {
            break;
        }
        ++n;
    }
    return n;
}

void putBigEndian(Content& c, uint64_t v, size_t n) {
    // Writes the low n octets, most significant first, so n may be at most 8. For -2 with n = 1
    // this leaves 0xFE, which decodeContent extends back to -2.
    for (size_t i = 0; i < n; ++i) {
        c.fixed[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    }
    c.fixedLen = n;
}

Content contentOf(const BacnetValue& value, bool context) {
    Content c;
    struct Visitor {
        Content& c;
        bool context;
        void operator()(const Null&) {}
        void operator()(bool v) {
            // Only a context Boolean has a content octet. With an application tag the content
            // stays empty, because encodeValue puts the value in the tag.
            if (context) {
                c.fixed[0] = v ? 1 : 0;
                c.fixedLen = 1;
            }
        }
        void operator()(uint64_t v) { putBigEndian(c, v, unsignedBytes(v)); }
        void operator()(int64_t v) { putBigEndian(c, static_cast<uint64_t>(v), signedBytes(v)); }
        void operator()(float v) { putBigEndian(c, std::bit_cast<uint32_t>(v), 4); }
        void operator()(double v) { putBigEndian(c, std::bit_cast<uint64_t>(v), 8); }
        void operator()(const OctetString& v) { c.tail = v.value; }
        void operator()(const CharacterString& v) {
            c.fixed[0] = v.encoding;
            c.fixedLen = 1;
            c.tail = std::span(reinterpret_cast<const uint8_t*>(v.value.data()), v.value.size());
        }
        void operator()(const BitString& v) {
            // The first octet counts the unused bits of the last one: 10 bits give 6. The outer
            // modulo turns the 8 that comes from a whole number of octets into 0.
            c.fixed[0] = static_cast<uint8_t>((8 - v.size() % 8) % 8);
            c.fixedLen = 1;
            c.tail = v.bytes();
        }
        void operator()(const Enumerated& v) { putBigEndian(c, v.value, unsignedBytes(v.value)); }
        void operator()(const BacnetDate& v) {
            // The year is sent as an offset from 1900 in one octet, so 2024 becomes 124. Years
            // that do not fit are sent as unspecified rather than wrapped to a wrong one.
            c.fixed[0] = v.year >= 1900 && v.year <= 2155 ? static_cast<uint8_t>(v.year - 1900) : kAnyField;
            c.fixed[1] = v.month;
            c.fixed[2] = v.day;
            c.fixed[3] = v.wday;
            c.fixedLen = 4;
        }
        void operator()(const BacnetTime& v) {
            c.fixed[0] = v.hour;
            c.fixed[1] = v.min;
            c.fixed[2] = v.sec;
            c.fixed[3] = v.hundredths;
            c.fixedLen = 4;
        }
        void operator()(const ObjectId& v) {
            // The type has the upper 10 bits and the instance the lower 22. The masks keep an
            // oversized instance from spilling into the type. Type 8 with instance 5 gives
            // 0x02000005.
            putBigEndian(c, (uint32_t{v.type} & 0x3FF) << 22 | (v.instance & 0x3FFFFF), 4);
        }
    };
    std::visit(Visitor{c, context}, value);
    return c;
}

uint64_t readBigEndian(std::span<const uint8_t> b) {
    // Callers limit the input to 8 octets, since further ones would push the first out of the
    // result.
    uint64_t v = 0;
    for (uint8_t x : b) {
        v = (v << 8) | x;
    }
    return v;
}

}  // namespace

void encodeValue(Writer& w, const BacnetValue& value, std::optional<uint8_t> contextTag) {
    const Content c = contentOf(value, contextTag.has_value());
    // A context tag replaces the type number, so the type is not in the output and the decoder has
    // to be told it.
    if (contextTag) {
        encodeTag(w, *contextTag, TagClass::Context, static_cast<uint32_t>(c.size()));
    } else if (std::holds_alternative<bool>(value)) {
        // The length field carries the value, 0x11 for true and 0x10 for false, and nothing may
        // follow it.
        encodeTag(w, static_cast<uint8_t>(AppTag::Boolean), TagClass::Application,
                  std::get<bool>(value) ? 1 : 0);
        return;
    } else {
        encodeTag(w, static_cast<uint8_t>(value.index()), TagClass::Application,
                  static_cast<uint32_t>(c.size()));
    }
    w.bytes(std::span(c.fixed, c.fixedLen));
    w.bytes(c.tail);
}

// --- decoding ---

std::optional<BacnetValue> decodeContent(AppTag type, std::span<const uint8_t> c) {
    const size_t n = c.size();
    switch (type) {
        case AppTag::Null:
            if (n != 0) return std::nullopt;
            return Null{};
        case AppTag::Boolean:
            // Reached for context Booleans; decodeAppValue deals with application ones before it
            // gets here.
            if (n != 1 || c[0] > 1) return std::nullopt;
            return c[0] == 1;
        case AppTag::Unsigned:
            if (n < 1 || n > 8) return std::nullopt;
            return readBigEndian(c);
        case AppTag::Signed: {
            if (n < 1 || n > 8) return std::nullopt;
            uint64_t v = readBigEndian(c);
            // Fills the octets above a negative number with ones, so 0xFE becomes -2. Eight octets
            // already hold the sign, and shifting by 64 would be undefined.
            if (n < 8 && (c[0] & 0x80)) {
                v |= ~uint64_t{0} << (8 * n);  // sign extension
            }
            return static_cast<int64_t>(v);
        }
        case AppTag::Real:
            if (n != 4) return std::nullopt;
            return std::bit_cast<float>(static_cast<uint32_t>(readBigEndian(c)));
        case AppTag::Double:
            if (n != 8) return std::nullopt;
            return std::bit_cast<double>(readBigEndian(c));
        case AppTag::OctetString:
            return OctetString{std::vector<uint8_t>(c.begin(), c.end())};
        case AppTag::CharacterString:
            if (n < 1) return std::nullopt;
            // The first octet is the character set. The text is kept as received, without
            // conversion or a check of its encoding.
            return CharacterString{c[0], std::string(reinterpret_cast<const char*>(c.data()) + 1, n - 1)};
        case AppTag::BitString: {
            // A string without data octets cannot have unused bits; letting that through would
            // make the subtraction below wrap. Three octets of content with 6 unused bits give 16
            // - 6 = 10 bits.
            if (n < 1 || c[0] > 7 || (n == 1 && c[0] != 0)) return std::nullopt;
            const unsigned bits = static_cast<unsigned>((n - 1) * 8 - c[0]);
            return BitString::FromBytes(c.subspan(1), bits);
        }
        case AppTag::Enumerated:
            if (n < 1 || n > 4) return std::nullopt;
            return Enumerated{static_cast<uint32_t>(readBigEndian(c))};
        case AppTag::Date:
            if (n != 4) return std::nullopt;
            // An octet of 255 becomes the year 2155, which contentOf writes back as 255, so the
            // field survives a round trip.
            return BacnetDate{static_cast<uint16_t>(1900 + c[0]), c[1], c[2], c[3]};
        case AppTag::Time:
            if (n != 4) return std::nullopt;
            return BacnetTime{c[0], c[1], c[2], c[3]};
        case AppTag::ObjectId: {
            if (n != 4) return std::nullopt;
            const auto v = static_cast<uint32_t>(readBigEndian(c));
            return ObjectId{static_cast<uint16_t>(v >> 22), v & 0x3FFFFF};
        }
    }
    // Reached when type is a number outside the enumerators handled above.
    return std::nullopt;
}

std::optional<BacnetValue> decodeAppValue(Reader& r) {
    Reader probe = r;
    auto t = probe.readTag();
    // Application numbers above the object identifier have no type here, and refusing them keeps
    // the cast below within the known tags.
    if (!t || t->cls != TagClass::Application || t->number > static_cast<uint8_t>(AppTag::ObjectId)) {
        return std::nullopt;
    }
    const auto type = static_cast<AppTag>(t->number);
    if (type == AppTag::Boolean) {
        // peekTag lets any length through for a Boolean, so values other than 0 and 1 have to be
        // refused here.
        if (t->lenValue > 1) {
            return std::nullopt;
        }
        r = probe;
        return t->lenValue == 1;
    }
    auto content = probe.take(t->lenValue);
    if (!content) {
        return std::nullopt;
    }
    auto v = decodeContent(type, *content);
    // The Reader moves only once the content has proved valid, so a bad value is left unread.
    if (v) {
        r = probe;
    }
    return v;
}

std::optional<BacnetValue> decodeCtxValue(Reader& r, uint8_t tag, AppTag type) {
    // The caller names the type, as a context tag carries only its own number. As in
    // decodeAppValue, r stays put on any failure.
    Reader probe = r;
    auto t = probe.readTag();
    if (!t || !t->isContext(tag)) {
        return std::nullopt;
    }
    auto content = probe.take(t->lenValue);
    if (!content) {
        return std::nullopt;
    }
    auto v = decodeContent(type, *content);
    if (v) {
        r = probe;
    }
    return v;
}

bool utf8Valid(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<uint8_t>(text[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        // The lead octet's upper bits tell how many continuation octets follow, and its remaining
        // bits start the code point. A continuation octet in lead position matches none of the
        // patterns and is refused.
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            cp = b & 0x07;
        } else {
            return false;
        }
        // Catches a sequence cut off by the end of the text before the loop below reads past it.
        if (extra > text.size() - i - 1) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<uint8_t>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // kMin is indexed by the number of continuation octets and holds the smallest code point
        // that needs them. 0xC0 0x80 decodes to 0, below 0x80, and is refused.
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace bacnet
