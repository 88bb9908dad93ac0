/*
 * Converts bytes to hexadecimal text and back. Both BytesToHex overloads share ToHex, while the
 * checks and the decoder rest on DigitValue, whose -1 marks a character that is no digit.
 */
#include "foundation/util/HexUtil.h"

#include <algorithm>

namespace qim::foundation {

namespace {

template <typename Bytes>
std::string ToHex(const Bytes& bytes, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        // Plain char may be signed: without the cast, 0xA5 could turn negative and index before
        // the digits. As unsigned it gives 10 and 5, so "a5".
        const auto byte = static_cast<unsigned char>(b);
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

}  // namespace

int HexUtil::DigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string HexUtil::BytesToHex(const std::string& bytes, bool upperCase) { return ToHex(bytes, upperCase); }

std::string HexUtil::BytesToHex(std::span<const std::uint8_t> bytes, bool upperCase) {
    return ToHex(bytes, upperCase);
}

bool HexUtil::IsHexDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return HexUtil::DigitValue(c) >= 0; });
}

bool HexUtil::IsHexString(const std::string& text) { return text.size() % 2 == 0 && IsHexDigits(text); }

std::optional<std::string> HexUtil::HexToBytes(const std::string& text) {
    // Ensures that text[i + 1] exists and that no -1 reaches the shift below. The empty text
    // passes and gives an empty string.
    if (!IsHexString(text)) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // For "4f" this is (4 << 4) | 15, or 79.
        bytes += static_cast<char>((HexUtil::DigitValue(text[i]) << 4) | HexUtil::DigitValue(text[i + 1]));
    }
    return bytes;
}

}  // namespace qim::foundation
