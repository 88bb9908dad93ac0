#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qim::foundation {

// Hexadecimal text of byte strings (DevEUIs, keys, payloads).
class HexUtil {
public:
    HexUtil() = delete;

    // Two digits per byte, high nibble first; upper-case letters when upperCase is set.
    static std::string BytesToHex(const std::string& bytes, bool upperCase);
    static std::string BytesToHex(std::span<const std::uint8_t> bytes, bool upperCase);
    // An even number of hexadecimal digits of either case; the empty text is one.
    static bool IsHexString(const std::string& text);
    // Only hexadecimal digits, whatever the length.
    static bool IsHexDigits(const std::string& text);
    // The value of one hexadecimal digit of either case, or -1 for any other character.
    static int DigitValue(char c);
    // The bytes of a hex string; no value unless IsHexString holds.
    static std::optional<std::string> HexToBytes(const std::string& text);
};

}  // namespace qim::foundation
