/*
 * Turns the configured verbosity into a threshold once, at construction, then passes each line
 * that reaches it to the sub logger under a program level. The two mappings are separate and not
 * inverses of each other.
 */
#include "apps/panel-server/shell/HttpLogsHandler.h"

#include "foundation/logger/LogLevel.h"

namespace qim::panel {

CrowLogsHandler::CrowLogsHandler(const foundation::AbsLogger& parent, int verbosity)
    : logger_(parent.createSubLogger("crow", foundation::LogLevel::TRACE)),
      minLevel_(ToCrowLogLevel(verbosity, HttpLogLevel::Critical)) {}

void CrowLogsHandler::log(HttpLogLevel level, const std::string& message) const {
    // Checked here too, so a caller that skipped enabled() is still filtered.
    if (enabled(level)) {
        logger_->log(ToLoggerLevel(level, foundation::LogLevel::TRACE), message);
    }
}

int CrowLogsHandler::ToLoggerLevel(HttpLogLevel level, int defaultLevel) {
    switch (level) {
        case HttpLogLevel::Trace:
            return foundation::LogLevel::DEBUG;
        case HttpLogLevel::Info:
            return foundation::LogLevel::INFO;
        case HttpLogLevel::Warn:
            return foundation::LogLevel::WARN;
        case HttpLogLevel::Error:
            return foundation::LogLevel::ERROR;
        case HttpLogLevel::Critical:
            return foundation::LogLevel::FATAL;
    }
    // Reached only by a value cast from outside the enumeration, since the switch has no default.
    return defaultLevel;
}

HttpLogLevel CrowLogsHandler::ToCrowLogLevel(int verbosity, HttpLogLevel defaultLevel) {
    // Indexed by verbosity: 3 gives Warn (2), so Info (1) is dropped and Error (3) passes.
    constexpr HttpLogLevel kLevels[] = {HttpLogLevel::Trace,   HttpLogLevel::Trace, HttpLogLevel::Info,
                                        HttpLogLevel::Warn,    HttpLogLevel::Error, HttpLogLevel::Critical,
                                        HttpLogLevel::Critical};
    // Keeps the index inside the seven entries of kLevels.
    if (verbosity < 0 || verbosity > 6) {
        return defaultLevel;
    }
    return kLevels[verbosity];
}

}  // namespace qim::panel
