/*
 * Forwards lines to the wrapped logger after limiting their level.
 */
#include "apps/panel-server/models/ClientMistakeLogger.h"

#include <algorithm>

#include "foundation/logger/LogLevel.h"

namespace qim::panel {

// Higher numbers are more severe, so the smaller one wins: ERROR becomes WARN, DEBUG stays DEBUG.
int ClientMistakeLogger::Capped(int level) {
    return std::min(level, static_cast<int>(foundation::LogLevel::WARN));
}

void ClientMistakeLogger::log(int level, const std::string& message) const {
    logger_.log(Capped(level), message);
}

// Asks about the capped level so that the answer agrees with what log() will write.
bool ClientMistakeLogger::isLevelEnabled(int level) const { return logger_.isLevelEnabled(Capped(level)); }

std::shared_ptr<logger::SubLoggerHelper> ClientMistakeLogger::createSubLogger(const std::string& name,
                                                                              int level) const {
    return logger_.createSubLogger(name, level);
}

std::shared_ptr<logger::SubLoggerHelper> ClientMistakeLogger::createSubLogger(int level) const {
    return logger_.createSubLogger(level);
}

}  // namespace qim::panel
