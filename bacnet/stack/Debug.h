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
// Replaces standard error as the destination of the lines above (a program's console writer, which
// never holds its caller on the output; tests); an empty function restores it. The sink is given each
// line with its end of line.
void debug_sink_set(std::function<void(std::string_view)> sink);
// A line of the library's own about how it is doing, none of the protocol's (notifications waiting for
// a slow line): to the notice sink, the program's log; without one, as debug_printf_stderr.
void debug_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The notice sink is given each line without its end of line; an empty function restores the default.
void debug_notice_sink_set(std::function<void(std::string_view)> sink);

}  // namespace bacnet
