#include "foundation/logger/LoggerHelper.h"

#include "foundation/logger/SubLoggerHelper.h"

namespace qim::logger {

LoggerHelper::LoggerHelper(std::shared_ptr<AbsExternalLogger> sink, int level)
    : minLevel_(level), sink_(std::move(sink)) {}

LoggerHelper::LoggerHelper(std::shared_ptr<AbsExternalLogger> sink, const std::string& name, int level)
    : tags_{name}, minLevel_(level), sink_(std::move(sink)) {}

LoggerHelper::LoggerHelper(std::vector<std::string> tags, int level) : tags_(std::move(tags)), minLevel_(level) {}

void LoggerHelper::log(int level, const std::string& message) const {
    if (level < minLevel_) {
        return;
    }
    const auto& sink = getExternalLogger();
    if (sink) {
        sink->log(level, message, tags_);
    }
}

bool LoggerHelper::isLevelEnabled(int level) const {
    const auto& sink = getExternalLogger();
    return level >= minLevel_ && sink && sink->isEnabled(level, tags_);
}

std::shared_ptr<SubLoggerHelper> LoggerHelper::createSubLogger(const std::string& name, int level) const {
    return std::make_shared<SubLoggerHelper>(*this, name, level);
}

std::shared_ptr<SubLoggerHelper> LoggerHelper::createSubLogger(int level) const {
    return std::make_shared<SubLoggerHelper>(*this, level);
}

const std::shared_ptr<AbsExternalLogger>& LoggerHelper::getExternalLogger() const { return sink_; }

void LoggerHelper::setExternalLogger(std::shared_ptr<AbsExternalLogger> sink) { sink_ = std::move(sink); }

}  // namespace qim::logger
