#include "apps/panel-server/shell/HttpLogsHandler.h"

#include "foundation/logger/LogLevel.h"

namespace qim::panel {

namespace {
constexpr int kNothing = 4;
}  // namespace

CrowLogsHandler::CrowLogsHandler(const foundation::AbsLogger& parent, int verbosity)
    : logger_(parent.createSubLogger("crow", foundation::LogLevel::TRACE)),
      minLevel_(ToCrowLogLevel(verbosity)) {}

void CrowLogsHandler::log(HttpLogLevel level, const std::string& message) const {
    if (enabled(level)) {
        logger_->log(ToLoggerLevel(level), message);
    }
}

int CrowLogsHandler::ToLoggerLevel(HttpLogLevel level) {
    switch (level) {
        case HttpLogLevel::Trace:
            return foundation::LogLevel::DEBUG;
        case HttpLogLevel::Info:
            return foundation::LogLevel::INFO;
        case HttpLogLevel::Warn:
            return foundation::LogLevel::WARN;
        case HttpLogLevel::Error:
            return foundation::LogLevel::ERROR;
    }
    return foundation::LogLevel::TRACE;
}

int CrowLogsHandler::ToCrowLogLevel(int verbosity) {
    constexpr int kLevels[] = {0, 0, 1, 2, 3, kNothing, kNothing};
    if (verbosity < 0 || verbosity > 6) {
        return static_cast<int>(HttpLogLevel::Warn);
    }
    return kLevels[verbosity];
}

}  // namespace qim::panel
