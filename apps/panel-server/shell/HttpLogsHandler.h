#pragma once

#include <memory>
#include <string>

#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::panel {

// The levels of the HTTP server's own lines, lowest first.
enum class HttpLogLevel : int { Trace = 0, Info = 1, Warn = 2, Error = 3, Critical = 4 };

// Carries the HTTP server library's own lines into the program's logging, under the logger "crow" below
// the given one (so they read "[http/crow]"), and filters them by the level the configuration chose.
class CrowLogsHandler {
public:
    // verbosity: the program level chosen for the library's lines ("crow.logs.verbosity", already
    // brought into 0..6; another value lets only critical lines through).
    CrowLogsHandler(const foundation::AbsLogger& parent, int verbosity);

    // Whether a line of that level gets through; the library builds the text only then.
    bool enabled(HttpLogLevel level) const { return static_cast<int>(level) >= static_cast<int>(minLevel_); }
    void log(HttpLogLevel level, const std::string& message) const;

    // The program level of a library line: trace is written as DEBUG, then INFO, WARN, ERROR and
    // critical as FATAL; a value outside the enumeration gives defaultLevel.
    static int ToLoggerLevel(HttpLogLevel level, int defaultLevel);
    // The lowest library level let through for a program verbosity: 0 and 1 trace, 2 info, 3 warn,
    // 4 error, 5 and 6 critical; any other value gives defaultLevel.
    static HttpLogLevel ToCrowLogLevel(int verbosity, HttpLogLevel defaultLevel);

private:
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    HttpLogLevel minLevel_;
};

}  // namespace qim::panel
