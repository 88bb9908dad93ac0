#pragma once

#include <cstdint>
#include <ios>
#include <optional>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {

// Whole-file reads and writes of small files (product information, sysfs attributes, mappings).
// Paths are the caller's; nothing here throws for a missing or unreadable file.
class FileUtil {
public:
    FileUtil() = delete;

    // The whole file; with trim, trailing white space removed (leading kept). No value when the file
    // cannot be opened (logged at DEBUG).
    static std::optional<std::string> ReadFile(const std::string& path, const AbsLogger& logger, bool trim,
                                               std::ios_base::openmode extraMode = {});
    // The trimmed file read as a base-10 int ("12abc" gives 12). No value when the file cannot be read,
    // or when it holds no number in range (logged at ERROR "Failed to parse <text> as int").
    static std::optional<std::int32_t> ReadInt(const std::string& path, const AbsLogger& logger,
                                               std::ios_base::openmode extraMode = {});
    // Writes the text (truncating unless extraMode has app). False when the file cannot be opened or
    // the write or close fails (logged at DEBUG).
    static bool WriteFile(const std::string& path, const std::string& text, const AbsLogger& logger,
                          std::ios_base::openmode extraMode = {});
    // Equal texts, or two names of the same existing file. False otherwise; a failing comparison
    // (neither path exists, a status cannot be read) is logged at WARN.
    static bool IsPathEqual(const std::string& a, const std::string& b, const AbsLogger& logger);
};

}  // namespace qim::foundation
