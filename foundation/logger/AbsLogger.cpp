#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {

LoggerStream::LoggerStream(int level, const AbsLogger& logger) : logger_(&logger), level_(level) {
    if (logger.isLevelEnabled(level)) {
        stream_.emplace();
    }
}

LoggerStream::LoggerStream(LoggerStream&& other) noexcept
    : stream_(std::move(other.stream_)), logger_(other.logger_), level_(other.level_) {
    other.logger_ = nullptr;
}

LoggerStream::~LoggerStream() {
    if (logger_ == nullptr || !stream_) {
        return;
    }
    std::string text = stream_->str();
    if (!text.empty()) {
        logger_->log(level_, text);
    }
}

}  // namespace qim::foundation
