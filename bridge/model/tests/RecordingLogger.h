#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/logger/LogLevel.h"
#include "foundation/logger/LoggerHelper.h"

namespace qim::bridge::model::testing {

// A logger that keeps every line as "LEVEL message" so tests can compare the exact texts.
class RecordingLogger : public logger::LoggerHelper {
public:
    RecordingLogger() : LoggerHelper(std::make_shared<Sink>(), 0) {}

    std::vector<std::string> lines() const { return sink().lines; }
    void clear() const { sink().lines.clear(); }
    // The lines joined by "\n", handy in failure messages.
    std::string text() const {
        std::string all;
        for (const auto& line : sink().lines) {
            all += line + "\n";
        }
        return all;
    }

private:
    struct Sink : logger::AbsExternalLogger {
        Sink() : AbsExternalLogger(0, {}) {}
        void write(int level, const std::string& message, const std::vector<std::string>&) override {
            lines.push_back(std::string(foundation::LogLevel::Word(level)) + " " + message);
        }
        std::vector<std::string> lines;
    };
    Sink& sink() const { return static_cast<Sink&>(*getExternalLogger()); }
};

}  // namespace qim::bridge::model::testing
