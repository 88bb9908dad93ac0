#pragma once

#include <memory>
#include <span>
#include <sstream>
#include <string>

#include "foundation/logger/LinePiece.h"

namespace qim::logger {
class SubLoggerHelper;
}

namespace qim::foundation {

class AbsLogger;

// One log statement: collects inserted values and emits at most one line when destroyed. A statement
// at a level its logger does not write builds no stream: each insertion costs a branch. Streams of
// finished statements are kept by their thread for its next statements, reset to the default format.
class LoggerStream {
public:
    LoggerStream(int level, const AbsLogger& logger);
    LoggerStream(LoggerStream&& other) noexcept;
    LoggerStream(const LoggerStream&) = delete;
    LoggerStream& operator=(const LoggerStream&) = delete;
    LoggerStream& operator=(LoggerStream&&) = delete;
    virtual ~LoggerStream();

    template <typename T>
    LoggerStream& operator<<(const T& value) {
        if (stream_) {
            *stream_ << value;
        }
        return *this;
    }
    LoggerStream& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        if (stream_) {
            *stream_ << manipulator;
        }
        return *this;
    }

private:
    std::unique_ptr<std::ostringstream> stream_;
    const AbsLogger* logger_;
    int level_;
};

// The logging interface every class writes through. The per-level shorthands go through the
// virtual log and stream, so overriding those two changes them all.
class AbsLogger {
public:
    virtual ~AbsLogger() = default;
    virtual void log(int level, const std::string& message) const = 0;
    // The line of the pieces one after the other, when the logger writes level: log's line, unless the
    // logger can hand the pieces over as they are.
    virtual void logPieces(int level, std::span<const logger::LinePiece> pieces) const;
    virtual LoggerStream stream(int level) const { return LoggerStream(level, *this); }
    virtual void trace(const std::string& message) const { log(0, message); }
    virtual LoggerStream trace() const { return stream(0); }
    virtual void debug(const std::string& message) const { log(1, message); }
    virtual LoggerStream debug() const { return stream(1); }
    virtual void info(const std::string& message) const { log(2, message); }
    virtual LoggerStream info() const { return stream(2); }
    virtual void warn(const std::string& message) const { log(3, message); }
    virtual LoggerStream warn() const { return stream(3); }
    virtual void error(const std::string& message) const { log(4, message); }
    virtual LoggerStream error() const { return stream(4); }
    virtual void fatal(const std::string& message) const { log(5, message); }
    virtual LoggerStream fatal() const { return stream(5); }
    virtual bool isLevelEnabled(int level) const = 0;
    // A child whose tags are this logger's tags followed by name ("bridge/evts" stays one tag).
    virtual std::shared_ptr<logger::SubLoggerHelper> createSubLogger(const std::string& name,
                                                                     int level) const = 0;
    // A child with this logger's tags and its own minimum level.
    virtual std::shared_ptr<logger::SubLoggerHelper> createSubLogger(int level) const = 0;
};

}  // namespace qim::foundation
