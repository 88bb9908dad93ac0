/*
 * Stands in for a real logger in tests: calls append level and text to a vector, which a test
 * reads directly or through count().
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/logger/AbsLogger.h"

namespace qim::foundation::testing {

// Keeps every line logged through it, for checks on level and text.
class RecordingLogger : public AbsLogger {
public:
    struct Line {
        int level;
        std::string message;
    };

    void log(int level, const std::string& message) const override { lines.push_back({level, message}); }
    // Claims that any level is on, so code that asks before logging still reaches log().
    bool isLevelEnabled(int) const override { return true; }
    std::shared_ptr<logger::SubLoggerHelper> createSubLogger(const std::string&, int) const override {
        return nullptr;
    }
    std::shared_ptr<logger::SubLoggerHelper> createSubLogger(int) const override { return nullptr; }

    std::size_t count(int level) const {
        std::size_t n = 0;
        for (const auto& line : lines) {
            n += line.level == level ? 1 : 0;
        }
        return n;
    }

    // Mutable because log() is const in the interface yet must append; no lock guards it.
    mutable std::vector<Line> lines;
};

inline constexpr int kDebug = 1;
inline constexpr int kWarn = 3;
inline constexpr int kError = 4;

}  // namespace qim::foundation::testing
