#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logger/AbsExternalLogger.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/logger/LoggerHelper.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/StdConsoleLogger.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "testing/CapturedOutput.h"

namespace qim::testing {

// One line as it reached the sink: its level, its text and the tags of the sub-logger that wrote it.
struct LoggedLine {
    int level = 0;
    std::string message;
    std::vector<std::string> tags;
};

// A log sink that keeps every line in memory, so tests on several threads read (or wait for) what was
// logged without capturing the process's output.
class RecordingSink : public logger::AbsExternalLogger {
public:
    RecordingSink() : AbsExternalLogger(0, {}) {}

    void write(int level, const std::string& message, const std::vector<std::string>& tags) override {
        std::lock_guard lock(mutex_);
        entries_.push_back({level, message, tags});
    }

    std::vector<LoggedLine> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // The lines as the console shows them: "[WARN] [tag] message".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& e : entries()) {
            out.push_back(logger::StdConsoleLogger::FormatLine(e.level, e.message, e.tags));
        }
        return out;
    }
    // The lines as "WARN message": level word and text, without the sub-logger tags.
    std::vector<std::string> plainLines() const {
        std::vector<std::string> out;
        for (const auto& e : entries()) {
            out.push_back(std::string(foundation::LogLevel::Word(e.level)) + " " + e.message);
        }
        return out;
    }
    // How many console lines equal line.
    int count(const std::string& line) const {
        int n = 0;
        for (const auto& l : lines()) {
            n += l == line ? 1 : 0;
        }
        return n;
    }
    // How many lines were logged at level.
    int countLevel(int level) const {
        int n = 0;
        for (const auto& e : entries()) {
            n += e.level == level ? 1 : 0;
        }
        return n;
    }
    bool has(const std::string& line) const { return count(line) > 0; }
    // The console lines, each ended by "\n"; handy in failure messages.
    std::string all() const {
        std::string text;
        for (const auto& l : lines()) {
            text += l + "\n";
        }
        return text;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<LoggedLine> entries_;
};

using RecordingLogSink = RecordingSink;

// A root logger that lets every level through to its own RecordingSink; pass it wherever code under test
// takes a logger.
class RecordingLogger : public logger::LoggerHelper {
public:
    RecordingLogger() : LoggerHelper(std::make_shared<RecordingSink>(), 0) {}

    RecordingSink& sink() const { return static_cast<RecordingSink&>(*getExternalLogger()); }

    std::vector<LoggedLine> entries() const { return sink().entries(); }
    std::vector<std::string> lines() const { return sink().lines(); }
    std::vector<std::string> plainLines() const { return sink().plainLines(); }
    int count(const std::string& line) const { return sink().count(line); }
    int countLevel(int level) const { return sink().countLevel(level); }
    bool has(const std::string& line) const { return sink().has(line); }
    std::string all() const { return sink().all(); }
    void clear() const { sink().clear(); }
};

// A logger manager whose lines, at every level, go to a RecordingSink instead of the console.
struct RecordingLoggerManager {
    logger::LoggerManager manager{4};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

    RecordingLoggerManager() {
        {
            CapturedOutput quiet;  // the manager's own start line
            manager.init();
        }
        // A sub-logger replaces the sink of its whole tree, the manager's root included.
        manager.createSubLogger(0)->setExternalLogger(sink);
    }
};

}  // namespace qim::testing
