#pragma once

// The library's diagnostics on standard error, by level: 3 errors, 6 information, 7 debugging.

#include <functional>
#include <string_view>

namespace bacnet {

inline constexpr int BACNET_DEBUG_ERROR = 3;
inline constexpr int BACNET_DEBUG_INFO = 6;
inline constexpr int BACNET_DEBUG_DEBUG = 7;
// Errors show by default; information and debugging lines need a higher level.
inline constexpr int BACNET_DEBUG_DEFAULT_LEVEL = 5;

void debug_level_set(int level);
int debug_level();
// Prints when the level is at or below the library's debug level.
void debug_printf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints whatever the debug level.
void debug_printf_stderr(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Replaces standard error as the destination (tests); an empty function restores it.
void debug_sink_set(std::function<void(std::string_view)> sink);

}  // namespace bacnet
