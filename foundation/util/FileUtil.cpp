#include "foundation/util/FileUtil.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qim::foundation {

std::optional<std::string> FileUtil::ReadFile(const std::string& path, const AbsLogger& logger, bool trim,
                                              std::ios_base::openmode extraMode) {
    std::ifstream stream(path, extraMode | std::ios_base::in);
    if (!stream.is_open()) {
        logger.debug("Failed to open " + path);
        return std::nullopt;
    }
    std::ostringstream content;
    // Copying an empty buffer sets failbit on the target; the text is simply empty then.
    if (stream.peek() != std::ifstream::traits_type::eof()) {
        content << stream.rdbuf();
    }
    std::string text = content.str();
    if (trim) {
        const auto end = text.find_last_not_of(" \t\n\v\f\r");
        text.erase(end == std::string::npos ? 0 : end + 1);
    }
    stream.close();
    return text;
}

std::optional<std::int32_t> FileUtil::ReadInt(const std::string& path, const AbsLogger& logger,
                                              std::ios_base::openmode extraMode) {
    const auto text = ReadFile(path, logger, true, extraMode);
    if (!text) {
        return std::nullopt;
    }
    try {
        return std::stoi(*text, nullptr, 10);
    } catch (const std::exception&) {
        logger.error("Failed to parse " + *text + " as int");
        return std::nullopt;
    }
}

bool FileUtil::WriteFile(const std::string& path, const std::string& text, const AbsLogger& logger,
                         std::ios_base::openmode extraMode) {
    std::ofstream stream(path, extraMode | std::ios_base::out);
    if (!stream.is_open()) {
        logger.debug("Failed to open " + path);
        return false;
    }
    stream << text;
    // sysfs attributes refuse a value only when the buffer is written out, at close.
    stream.close();
    if (!stream) {
        logger.debug("Failed to write to " + path);
        return false;
    }
    return true;
}

bool FileUtil::IsPathEqual(const std::string& a, const std::string& b, const AbsLogger& logger) {
    if (a == b) {
        return true;
    }
    // One path that exists and one that does not name different files. std::filesystem::equivalent
    // reports that as an error since GCC 14 (as the standard now says); both missing stays one.
    std::error_code errorA;
    std::error_code errorB;
    const bool existsA = std::filesystem::exists(a, errorA);
    const bool existsB = std::filesystem::exists(b, errorB);
    if (!errorA && !errorB && existsA != existsB) {
        return false;
    }
    try {
        return std::filesystem::equivalent(a, b);
    } catch (const std::exception& e) {
        logger.warn("IsPathEqual: Exception occurred while comparing paths '" + a + "' and '" + b +
                    "': " + e.what());
        return false;
    }
}

}  // namespace qim::foundation
