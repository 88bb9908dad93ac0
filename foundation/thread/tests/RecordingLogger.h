#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logger/AbsExternalLogger.h"
#include "foundation/logger/LoggerHelper.h"
#include "foundation/logger/StdConsoleLogger.h"

namespace qim::testing {

// A logger tree whose sink keeps every line in memory, so tests on several threads read what was logged
// without capturing the process's output.
class RecordingSink : public logger::AbsExternalLogger {
public:
    RecordingSink() : AbsExternalLogger(0, {}) {}
    void write(int level, const std::string& message, const std::vector<std::string>& tags) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(logger::StdConsoleLogger::FormatLine(level, message, tags));
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    size_t count(const std::string& line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct RecordingLogger {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    logger::LoggerHelper root{sink, 0};
    std::vector<std::string> lines() const { return sink->lines(); }
    size_t count(const std::string& line) const { return sink->count(line); }
};

}  // namespace qim::testing
