#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qim::foundation {

// Text helpers shared by every program. Text is a byte string; case and white space are ASCII only
// (space, tab, line feed, vertical tab, form feed, carriage return), bytes 0x80..0xFF are neither.
class StringUtil {
public:
    StringUtil() = delete;

    // The items with the separator between them; an empty list gives the empty text.
    static std::string Join(const std::vector<std::string>& items, const std::string& separator);
    // Cuts at every occurrence of the separator, keeping empty elements; the empty text gives none,
    // an empty separator gives the whole text.
    static std::vector<std::string> Split(const std::string& text, const std::string& separator);

    // Strict: only "true"/"false" (any case). Lenient: also "1", "yes", "y" / "0", "no", "n".
    // White space is not trimmed; anything else gives no value.
    static std::optional<bool> ParseBool(const std::string& text, bool strict);
    static std::string BoolToString(bool value);

    static std::string ToLower(const std::string& text);
    static std::string ToUpper(const std::string& text);
    static void ToLowerInPlace(std::string& text);
    static void ToUpperInPlace(std::string& text);
    static bool EqualsIgnoreCase(const std::string& a, const std::string& b);
    // Negative, zero or positive as the comparison of the lower-cased texts.
    static int CompareIgnoreCase(const std::string& a, const std::string& b);

    // Removes leading and trailing white space in place and gives the same text back.
    static std::string& Trim(std::string& text);
    // Whether text, from position on, begins with token (false for an empty token).
    // A position beyond the end throws std::out_of_range.
    static bool MatchesAt(const std::string& text, std::size_t position, const std::string& token);

    static bool IsAscii(const std::string& text);
    // Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
    static bool IsValidUtf8(const std::string& text);
    // C0 controls, DEL and UTF-8 encoded C1 controls written as \xHH, for showing names in messages.
    static std::string EscapeControlChars(const std::string& text);

    // The shortest fixed-notation text that reads back to the same double ("0.1", "2", "nan", "-inf").
    static std::string DoubleToString(double value);
};

}  // namespace qim::foundation
