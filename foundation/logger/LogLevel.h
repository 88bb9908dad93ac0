#pragma once

#include <string_view>

namespace qim::foundation {

// Log levels are plain integers; a line passes a threshold when its level is at least the threshold.
namespace LogLevel {
inline constexpr int TRACE = 0;
inline constexpr int DEBUG = 1;
inline constexpr int INFO = 2;
inline constexpr int WARN = 3;
inline constexpr int ERROR = 4;
inline constexpr int FATAL = 5;
inline constexpr int NONE = 6;

// The level's word, empty for a value outside 0..6.
constexpr std::string_view Word(int level) {
    constexpr std::string_view kWords[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "NONE"};
    return level >= 0 && level <= NONE ? kWords[level] : std::string_view{};
}
}  // namespace LogLevel

}  // namespace qim::foundation
