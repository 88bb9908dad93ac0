#pragma once

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/RootLogger.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/util/JsonValue.h"
#include "testing/RecordingLogger.h"

namespace qim::panel::testing {

// The root logger replaced by a recording one for the life of the object.
struct ScopedRootLogger {
    std::shared_ptr<qim::testing::RecordingLogger> logger = std::make_shared<qim::testing::RecordingLogger>();
    ScopedRootLogger() { RootLogger::Set(logger); }
    ~ScopedRootLogger() { RootLogger::Set(nullptr); }
    ScopedRootLogger(const ScopedRootLogger&) = delete;
    ScopedRootLogger& operator=(const ScopedRootLogger&) = delete;
};

// TZ set for the life of the object; the previous value comes back.
class ScopedTz {
public:
    explicit ScopedTz(const std::string& tz) {
        if (const char* old = std::getenv("TZ")) {
            previous_ = old;
        }
        ::setenv("TZ", tz.c_str(), 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

private:
    std::optional<std::string> previous_;
};

// The recorded lines above TRACE, as "LEVEL message".
inline std::vector<std::string> Untraced(const qim::testing::RecordingLogger& log) {
    std::vector<std::string> out;
    for (const auto& line : log.plainLines()) {
        if (line.rfind("TRACE ", 0) != 0) {
            out.push_back(line);
        }
    }
    return out;
}

inline foundation::JsonValue Body(const std::string& text) { return foundation::JsonValue::Parse(text); }

// A logger that writes nothing below DEBUG, as the appliance runs, and keeps every message handed to it,
// those it drops included: a TRACE message here is a text built for nothing.
class TraceOffLogger : public foundation::AbsLogger {
public:
    void log(int level, const std::string& message) const override { messages_.emplace_back(level, message); }
    bool isLevelEnabled(int level) const override { return level >= foundation::LogLevel::DEBUG; }
    std::shared_ptr<logger::SubLoggerHelper> createSubLogger(const std::string&, int) const override {
        return nullptr;
    }
    std::shared_ptr<logger::SubLoggerHelper> createSubLogger(int) const override { return nullptr; }
    // The TRACE messages handed over.
    std::vector<std::string> traces() const {
        std::vector<std::string> out;
        for (const auto& [level, message] : messages_) {
            if (level == foundation::LogLevel::TRACE) {
                out.push_back(message);
            }
        }
        return out;
    }

private:
    mutable std::vector<std::pair<int, std::string>> messages_;
};

inline nlohmann::json Json(const std::string& text) { return nlohmann::json::parse(text); }

// The message of the std::exception that fn raises, or "" when it raises none.
template <typename Fn>
std::string ErrorOf(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace qim::panel::testing
