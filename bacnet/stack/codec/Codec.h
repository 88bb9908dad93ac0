#pragma once

// BACnet tag encoding of the primitive values: bounded writers and readers.
// A writer that runs out of room stops writing and reports it; a reader never looks past its input,
// and a malformed or truncated value is an empty result, never a partial one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace bacnet {

enum class AppTag : uint8_t {
    Null = 0,
    Boolean = 1,
    Unsigned = 2,
    Signed = 3,
    Real = 4,
    Double = 5,
    OctetString = 6,
    CharacterString = 7,
    BitString = 8,
    Enumerated = 9,
    Date = 10,
    Time = 11,
    ObjectId = 12,
};

inline constexpr uint8_t kAnyField = 255;  // the "unspecified" value of date and time fields

struct BacnetDate {
    uint16_t year = 2155;  // 1900 + the encoded byte; 2155 (byte 255) is "any year"
    uint8_t month = kAnyField;
    uint8_t day = kAnyField;
    uint8_t wday = kAnyField;  // 1 Monday .. 7 Sunday
    bool operator==(const BacnetDate&) const = default;
};

struct BacnetTime {
    uint8_t hour = kAnyField;
    uint8_t min = kAnyField;
    uint8_t sec = kAnyField;
    uint8_t hundredths = kAnyField;
    bool operator==(const BacnetTime&) const = default;
};

struct ObjectId {
    uint16_t type = 0;      // 10 bits
    uint32_t instance = 0;  // 22 bits
    bool operator==(const ObjectId&) const = default;
};

struct CharacterString {
    uint8_t encoding = 0;  // 0: UTF-8
    std::string value;
    bool operator==(const CharacterString&) const = default;
};
using BACNET_CHARACTER_STRING = CharacterString;

// A UTF-8 character string of a stored text; a text never set reads as the empty string.
inline CharacterString Utf8String(std::string_view text) { return CharacterString{0, std::string(text)}; }
inline CharacterString Utf8String(const char* text) { return Utf8String(std::string_view(text ? text : "")); }

struct OctetString {
    std::vector<uint8_t> value;
    bool operator==(const OctetString&) const = default;
};

// Bits numbered from 0, bit 0 the most significant of the first byte as on the wire.
class BitString {
public:
    BitString() = default;
    explicit BitString(unsigned bits) : bits_(bits), bytes_((bits + 7) / 8) {}
    unsigned size() const { return bits_; }
    void resize(unsigned bits);
    void set(unsigned bit, bool value);
    bool get(unsigned bit) const;
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    static BitString FromBytes(std::span<const uint8_t> bytes, unsigned bits);
    bool operator==(const BitString&) const = default;

private:
    unsigned bits_ = 0;
    std::vector<uint8_t> bytes_;
};

struct Enumerated {
    uint32_t value = 0;
    bool operator==(const Enumerated&) const = default;
};

struct Null {
    bool operator==(const Null&) const = default;
};

// One application-tagged value; the alternative's index is its application tag number.
using BacnetValue = std::variant<Null, bool, uint64_t, int64_t, float, double, OctetString, CharacterString,
                                 BitString, Enumerated, BacnetDate, BacnetTime, ObjectId>;

AppTag tagOf(const BacnetValue& value);

class Writer {
public:
    explicit Writer(std::span<uint8_t> buffer) : buf_(buffer) {}
    void byte(uint8_t b);
    void bytes(std::span<const uint8_t> b);
    // True while everything written so far fitted.
    bool ok() const { return ok_; }
    size_t size() const { return pos_; }
    size_t capacity() const { return buf_.size(); }
    std::span<const uint8_t> written() const { return buf_.first(pos_); }
    // Writes at an earlier position (length fields known only at the end).
    void patch(size_t at, uint8_t b);

private:
    std::span<uint8_t> buf_;
    size_t pos_ = 0;
    bool ok_ = true;
};

enum class TagClass : uint8_t { Application, Context };

struct Tag {
    uint8_t number = 0;
    TagClass cls = TagClass::Application;
    bool opening = false;
    bool closing = false;
    uint32_t lenValue = 0;  // content length, or the value itself for an application Boolean
    size_t headerLen = 0;
    bool isContext(uint8_t n) const {
        return cls == TagClass::Context && !opening && !closing && number == n;
    }
    bool isOpening(uint8_t n) const { return opening && number == n; }
    bool isClosing(uint8_t n) const { return closing && number == n; }
};

class Reader {
public:
    explicit Reader(std::span<const uint8_t> data) : data_(data) {}
    size_t offset() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }
    bool atEnd() const { return pos_ >= data_.size(); }
    std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

    // The tag at the current position, checked against what is left; empty when malformed or cut.
    std::optional<Tag> peekTag() const;
    std::optional<Tag> readTag();
    bool nextIsContext(uint8_t n) const;
    bool nextIsOpening(uint8_t n) const;
    bool nextIsClosing(uint8_t n) const;
    bool readOpening(uint8_t n);
    bool readClosing(uint8_t n);
    // Takes n content bytes, or nothing when fewer are left.
    std::optional<std::span<const uint8_t>> take(size_t n);
    // Skips one whole element: a primitive, or a constructed one up to its matching closing tag.
    bool skipElement();

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

// --- encoding ---
void encodeTag(Writer& w, uint8_t number, TagClass cls, uint32_t lenValue);
void encodeOpeningTag(Writer& w, uint8_t number);
void encodeClosingTag(Writer& w, uint8_t number);
// The value with its application tag, or with the context tag when one is given.
void encodeValue(Writer& w, const BacnetValue& value, std::optional<uint8_t> contextTag = std::nullopt);

inline void encodeAppNull(Writer& w) { encodeValue(w, Null{}); }
inline void encodeAppBoolean(Writer& w, bool v) { encodeValue(w, v); }
inline void encodeAppUnsigned(Writer& w, uint64_t v) { encodeValue(w, v); }
inline void encodeAppSigned(Writer& w, int64_t v) { encodeValue(w, v); }
inline void encodeAppReal(Writer& w, float v) { encodeValue(w, v); }
inline void encodeAppDouble(Writer& w, double v) { encodeValue(w, v); }
inline void encodeAppEnumerated(Writer& w, uint32_t v) { encodeValue(w, Enumerated{v}); }
inline void encodeAppObjectId(Writer& w, uint16_t type, uint32_t instance) {
    encodeValue(w, ObjectId{type, instance});
}
inline void encodeAppCharacterString(Writer& w, const CharacterString& v) { encodeValue(w, v); }
inline void encodeAppBitString(Writer& w, const BitString& v) { encodeValue(w, v); }
inline void encodeAppDate(Writer& w, const BacnetDate& v) { encodeValue(w, v); }
inline void encodeAppTime(Writer& w, const BacnetTime& v) { encodeValue(w, v); }
inline void encodeCtxUnsigned(Writer& w, uint8_t tag, uint64_t v) { encodeValue(w, v, tag); }
inline void encodeCtxEnumerated(Writer& w, uint8_t tag, uint32_t v) { encodeValue(w, Enumerated{v}, tag); }
inline void encodeCtxObjectId(Writer& w, uint8_t tag, uint16_t type, uint32_t instance) {
    encodeValue(w, ObjectId{type, instance}, tag);
}

// --- decoding ---
// Decodes the content of a value of the given type from exactly these bytes.
std::optional<BacnetValue> decodeContent(AppTag type, std::span<const uint8_t> content);
// One application-tagged value; unknown application tags are malformed.
std::optional<BacnetValue> decodeAppValue(Reader& r);
// One context-tagged primitive with this tag number, read as the given type.
std::optional<BacnetValue> decodeCtxValue(Reader& r, uint8_t tag, AppTag type);

template <class T>
std::optional<T> decodeApp(Reader& r) {
    Reader probe = r;
    auto v = decodeAppValue(probe);
    if (!v || !std::holds_alternative<T>(*v)) {
        return std::nullopt;
    }
    r = probe;
    return std::get<T>(*v);
}

template <class T, class... Ts>
constexpr size_t variantIndexOf(const std::variant<Ts...>*) {
    constexpr bool match[] = {std::is_same_v<T, Ts>...};
    for (size_t i = 0; i < sizeof...(Ts); ++i) {
        if (match[i]) {
            return i;
        }
    }
    return sizeof...(Ts);
}

template <class T>
constexpr AppTag appTagFor() {
    return static_cast<AppTag>(variantIndexOf<T>(static_cast<const BacnetValue*>(nullptr)));
}

template <class T>
std::optional<T> decodeCtx(Reader& r, uint8_t tag) {
    auto v = decodeCtxValue(r, tag, appTagFor<T>());
    if (!v) {
        return std::nullopt;
    }
    return std::get<T>(*v);
}

// A character string whose bytes are valid UTF-8.
bool utf8Valid(std::string_view text);

}  // namespace bacnet
