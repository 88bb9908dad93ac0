/*
 * Joins, splits, trims, compares, checks and formats byte strings. Case and white space go through
 * three small byte tests, so the case-blind comparisons and ParseBool treat letters alike and the
 * C locale plays no part. The in-place case functions do the work, and the copying ones wrap them.
 * No state is kept between calls.
 */
#include "foundation/util/StringUtil.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "foundation/base/Constants.h"

namespace qim::foundation {

namespace {

// Range tests instead of std::tolower, which must not be given a negative char, as a byte from
// 0x80 up can be.
char LowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperByte(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

template <std::size_t N>
bool IsOneOf(const std::string& text, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

// The high four bits pick the first digit and the low four the second: byte 0x1B is written as
// \x1B.
void AppendHexEscape(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
}

}  // namespace

std::string StringUtil::Join(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += items[i];
    }
    return out;
}

std::vector<std::string> StringUtil::Split(const std::string& text, const std::string& separator) {
    std::vector<std::string> elements;
    if (text.empty()) {
        return elements;
    }
    if (separator.empty()) {
        elements.push_back(text);
        return elements;
    }
    // "a,,b" cut at "," gives "a", "" and "b". After a trailing separator start equals the text's
    // size, where substr still works and yields the last, empty element.
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            elements.push_back(text.substr(start));
            return elements;
        }
        elements.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

std::optional<bool> StringUtil::ParseBool(const std::string& text, bool strict) {
    const std::string lower = ToLower(text);
    if (strict) {
        if (lower == "true") {
            return true;
        }
        if (lower == "false") {
            return false;
        }
        return std::nullopt;
    }
    // The text is already lower-cased here, so a word in either list matches only if it is stored
    // in lower case.
    if (IsOneOf(lower, constants::kTrueWords)) {
        return true;
    }
    if (IsOneOf(lower, constants::kFalseWords)) {
        return false;
    }
    return std::nullopt;
}

std::string StringUtil::BoolToString(bool value) { return value ? "true" : "false"; }

std::string StringUtil::ToLower(const std::string& text) {
    std::string out = text;
    ToLowerInPlace(out);
    return out;
}

std::string StringUtil::ToUpper(const std::string& text) {
    std::string out = text;
    ToUpperInPlace(out);
    return out;
}

void StringUtil::ToLowerInPlace(std::string& text) {
    std::transform(text.begin(), text.end(), text.begin(), LowerByte);
}

void StringUtil::ToUpperInPlace(std::string& text) {
    std::transform(text.begin(), text.end(), text.begin(), UpperByte);
}

bool StringUtil::EqualsIgnoreCase(const std::string& a, const std::string& b) {
    // The sizes must be compared first, because std::equal reads as many bytes of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return LowerByte(x) == LowerByte(y); });
}

int StringUtil::CompareIgnoreCase(const std::string& a, const std::string& b) {
    return ToLower(a).compare(ToLower(b));
}

std::string& StringUtil::Trim(std::string& text) {
    const auto first = std::find_if_not(text.begin(), text.end(), IsSpaceByte);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), IsSpaceByte).base();
    // For a text of white space alone, first is the end and last the beginning; for an empty text
    // they are equal. Both cases are cleared here, since the erase calls need first before last.
    if (first >= last) {
        text.clear();
    } else {
        // The tail goes first: erasing at the front would move the bytes and invalidate last.
        text.erase(last, text.end());
        text.erase(text.begin(), first);
    }
    return text;
}

bool StringUtil::MatchesAt(const std::string& text, std::size_t position, const std::string& token) {
    if (token.empty()) {
        return false;
    }
    // compare shortens its range to what is left of text, so a token running past the end is
    // simply unequal.
    return text.compare(position, token.size(), token) == 0;
}

bool StringUtil::IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

bool StringUtil::IsValidUtf8(const std::string& text) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t cp = 0;
        // The smallest code point that needs a sequence of this length; a smaller result is an
        // overlong form. C0 80 decodes to 0, below 0x80, and is refused.
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07;
            minimum = 0x10000;
        } else {
            return false;
        }
        // Keeps the loop below from reading past the end; n - i cannot wrap because i is less than
        // n.
        if (n - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each following byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 41 =
            // 233, U+00E9.
            cp = (cp << 6) | (next & 0x3F);
        }
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string StringUtil::EscapeControlChars(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            AppendHexEscape(out, byte);
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // A C1 control character in UTF-8: both bytes are shown.
            AppendHexEscape(out, byte);
            AppendHexEscape(out, static_cast<unsigned char>(text[i + 1]));
            // Steps over the second byte, which would otherwise be copied raw after its escape.
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string StringUtil::DoubleToString(double value) {
    // Fixed notation of the largest double needs 309 digits before the point; 400 holds every value.
    std::array<char, 400> buffer{};
    // Without a precision argument to_chars picks the fewest digits that read back exactly,
    // whatever the locale. It writes no terminating zero, so the result is cut at result.ptr.
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (result.ec != std::errc{}) {
        return {};
    }
    return std::string(buffer.data(), result.ptr);
}

}  // namespace qim::foundation
