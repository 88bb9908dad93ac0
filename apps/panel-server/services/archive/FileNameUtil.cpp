/*
 * Makes file names portable, recognises operating system clutter in archive paths and compares
 * paths. Cleaning a name runs in a fixed order: forbidden bytes are replaced, the ends trimmed,
 * the length cut, and reserved device names changed last, because the earlier steps can produce
 * one. The functions share no mutable state.
 */
#include "apps/panel-server/services/archive/FileNameUtil.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "foundation/util/StringUtil.h"

namespace qim::files {

using foundation::StringUtil;

namespace {

constexpr char kDefaultReplacement = '_';

// The range test must come before strchr, which would also find the terminating zero byte of its
// list.
bool IsPortable(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7E && std::strchr("<>:\"/\\|?*", c) == nullptr;
}

// Replacement characters are removed as well, so "report?" first becomes "report_" and then
// "report".
void RemoveTrailingDotsAndSpaces(std::string& text, char replacement) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == replacement)) {
        text.pop_back();
    }
}

// Windows refuses these as a file's stem whatever the extension; "COM" and "LPT" also take the
// superscript digits one to three.
bool IsReservedStem(const std::string& stem) {
    static const std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    const std::string upper = StringUtil::ToUpper(stem);
    if (std::find(kNames.begin(), kNames.end(), upper) != kNames.end()) {
        return true;
    }
    if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) {
        return false;
    }
    const std::string suffix = upper.substr(3);
    return (suffix.size() == 1 && suffix[0] >= '0' && suffix[0] <= '9') || suffix == "\xC2\xB9" ||
           suffix == "\xC2\xB2" || suffix == "\xC2\xB3";
}

// The part before the first ".", without trailing spaces.
std::size_t StemLength(const std::string& name) {
    // Without a dot, find() gives npos and the minimum turns it into the whole length. For "con
    // .txt" the dot is at 4 and the space before it is dropped, which leaves 3.
    std::size_t length = std::min(name.find('.'), name.size());
    while (length > 0 && name[length - 1] == ' ') {
        --length;
    }
    return length;
}

bool IsReserved(const std::string& name) { return IsReservedStem(name.substr(0, StemLength(name))); }

// The first list and the "._" prefix must match exactly, while the second list is compared without
// regard to case.
bool IsClutter(const std::string& part) {
    static const std::array<std::string_view, 5> kExact = {"__MACOSX", ".DS_Store", ".Spotlight-V100",
                                                           ".Trashes", ".fseventsd"};
    static const std::array<std::string, 5> kAnyCase = {"Thumbs.db", "ehthumbs.db", "desktop.ini",
                                                        "$RECYCLE.BIN", "System Volume Information"};
    if (std::find(kExact.begin(), kExact.end(), part) != kExact.end() || part.rfind("._", 0) == 0) {
        return true;
    }
    return std::any_of(kAnyCase.begin(), kAnyCase.end(),
                       [&](const std::string& name) { return StringUtil::EqualsIgnoreCase(part, name); });
}

}  // namespace

std::string SanitizeFileName(const std::string& name, const SanitizeFileNameOptions& options,
                             const foundation::AbsLogger& logger) {
    char replacement = options.replacement;
    // A space or dot is portable but refused here, because trailing ones are stripped from the
    // result.
    if (!IsPortable(replacement) || replacement == ' ' || replacement == '.') {
        const auto code = static_cast<unsigned char>(replacement);
        const std::string shown =
            code >= 0x20 && code <= 0x7E ? std::string("'") + replacement + "' " : std::string();
        logger.warn("SanitizeFileName: invalid replacement character " + shown + "(code " +
                    std::to_string(code) + "), '" + std::string(1, kDefaultReplacement) + "' used instead");
        replacement = kDefaultReplacement;
    }
    std::size_t maxLength = options.maxLength;
    if (maxLength == 0) {
        logger.warn("SanitizeFileName: a maximum length of 0 is handled as 1");
        maxLength = 1;
    }

    std::string result;
    result.reserve(name.size());
    // Makes one replacement stand for a whole run: "a<>b" becomes "a_b", and a letter of two UTF-8
    // bytes gives one character, not two.
    bool inForbiddenRun = false;
    for (const char c : name) {
        if (IsPortable(c)) {
            result += c;
            inForbiddenRun = false;
        } else if (!inForbiddenRun) {
            result += replacement;
            inForbiddenRun = true;
        }
    }
    StringUtil::Trim(result);
    RemoveTrailingDotsAndSpaces(result, replacement);
    if (result.size() > maxLength) {
        result.resize(maxLength);
        // The cut can expose a new bad ending: "abc def" with a limit of 4 becomes "abc " and then
        // "abc".
        RemoveTrailingDotsAndSpaces(result, replacement);
    }
    const std::string fallback = options.fallback.substr(0, maxLength);
    if (result.empty()) {
        return fallback;
    }
    if (IsReserved(result)) {
        const std::size_t stem = StemLength(result);
        // With room left, "con.txt" grows to "con_.txt". With a limit of 7 there is none, so the
        // last character of the stem is overwritten and gives "co_.txt". A reserved stem has at
        // least three characters, so stem - 1 is a valid index.
        if (result.size() < maxLength) {
            result.insert(stem, 1, replacement);
        } else {
            result[stem - 1] = replacement;
        }
        // The change can form another reserved name: "COM2" with a limit of 4 and the replacement
        // '1' turns into "COM1", so the fallback is used.
        if (IsReserved(result)) {
            return fallback;
        }
    }
    return result;
}

bool IsIgnoredArchivePath(const std::string& path) {
    std::string slashed = path;
    // Unifying the separators first lets one split handle both kinds, so "a\__MACOSX\b" is found
    // like "a/__MACOSX/b".
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const auto parts = StringUtil::Split(slashed, "/");
    return std::any_of(parts.begin(), parts.end(), IsClutter);
}

bool ArePathsEqual(const std::string& a, const std::string& b, const foundation::AbsLogger& logger) {
    // Equal texts are answered without asking the file system, so they count as equal even when no
    // such file exists.
    if (a == b) {
        return true;
    }
    try {
        return std::filesystem::equivalent(a, b);
    } catch (const std::exception& e) {
        logger.warn("ArePathsEqual: Exception occurred while comparing paths '" + a + "' and '" + b +
                    "': " + e.what());
        return false;
    }
}

std::string FileNameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace qim::files
