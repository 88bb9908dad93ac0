#pragma once

#include <memory>
#include <string>

#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::panel {

// The HTTP server library's own levels, lowest first. It has no critical level.
enum class HttpLogLevel : int { Trace = 0, Info = 1, Warn = 2, Error = 3 };

// Carries the HTTP server library's own lines into the program's logging, under the logger "crow" below
// the given one (so they read "[http/crow]"), and filters them by the level the configuration chose.
class CrowLogsHandler {
public:
    // verbosity: the program level chosen for the library's lines ("crow.logs.verbosity", already
    // brought into 0..6).
    CrowLogsHandler(const foundation::AbsLogger& parent, int verbosity);

    // Whether a line of that level gets through; the library builds the text only then.
    bool enabled(HttpLogLevel level) const { return static_cast<int>(level) >= minLevel_; }
    void log(HttpLogLevel level, const std::string& message) const;

    // The program level of a library line: trace is written as DEBUG, then INFO, WARN, ERROR.
    static int ToLoggerLevel(HttpLogLevel level);
    // The lowest library level let through for a program verbosity: 0 and 1 trace, 2 info, 3 warn,
    // 4 error; 5 and 6 let nothing through (the library has no critical level); any other value warn.
    // Returned as an int, 4 meaning "nothing".
    static int ToCrowLogLevel(int verbosity);

private:
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    int minLevel_;
};

}  // namespace qim::panel
