#include "foundation/logger/LoggerManager.h"

#include "foundation/logger/LogLevel.h"
#include "foundation/logger/StdConsoleLogger.h"

namespace qim::logger {

LoggerManager::LoggerManager(int stderrLevel) : stderrLevel_(stderrLevel) {}

bool LoggerManager::init() {
    sink_ = std::make_shared<StdConsoleLogger>(foundation::LogLevel::INFO, stderrLevel_,
                                               std::map<std::string, int>{});
    AbsLoggerManager::init();
    info("LoggerManager initialized successfully.");
    return true;
}

// The levels go to the sink the tree uses now, which a sub-logger may have replaced.
void LoggerManager::setDefaultVerbosity(int level) {
    if (root_ && root_->getExternalLogger()) {
        root_->getExternalLogger()->setDefaultLevel(level);
    }
}

void LoggerManager::setTagVerbosity(const std::string& tag, int level) {
    if (root_ && root_->getExternalLogger()) {
        root_->getExternalLogger()->setTagLevel(tag, level);
    }
}

}  // namespace qim::logger
