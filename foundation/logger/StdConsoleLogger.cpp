#include "foundation/logger/StdConsoleLogger.h"

#include "foundation/logger/LogLevel.h"

namespace qim::logger {

StdConsoleLogger::StdConsoleLogger(int defaultLevel, int stderrLevel,
                                   const std::map<std::string, int>& tagLevels)
    : StdConsoleLogger(defaultLevel, stderrLevel, tagLevels, ConsoleWriter::Process()) {}

StdConsoleLogger::StdConsoleLogger(int defaultLevel, int stderrLevel,
                                   const std::map<std::string, int>& tagLevels, ConsoleWriter& writer)
    : AbsExternalLogger(defaultLevel, tagLevels), stderrLevel_(stderrLevel), writer_(&writer) {}

namespace {

void AppendLine(std::string& line, int level, const std::string& message,
                const std::vector<std::string>& tags) {
    line += "[";
    line += foundation::LogLevel::Word(level);
    line += "] ";
    if (!tags.empty()) {
        line += "[";
        for (size_t i = 0; i < tags.size(); ++i) {
            if (i > 0) {
                line += "/";
            }
            line += tags[i];
        }
        line += "] ";
    }
    line += message;
}

// A program logs from a few threads, each many lines: the line is formatted into storage its thread
// keeps, since the writer copies it into its queue anyway. One long line is not kept.
constexpr std::size_t kLongestKept = std::size_t{16} * 1024;

}  // namespace

void StdConsoleLogger::write(int level, const std::string& message, const std::vector<std::string>& tags) {
    const bool toErr = level >= stderrLevel_;
    thread_local std::string line;
    line.clear();
    AppendLine(line, level, message, tags);
    // A warning and above is what explains a failure: it is out before the program goes on (or ends).
    writer_->write(line, toErr, toErr || level >= foundation::LogLevel::WARN);
    if (line.capacity() > kLongestKept) {
        std::string().swap(line);
    }
}

std::string StdConsoleLogger::FormatLine(int level, const std::string& message,
                                         const std::vector<std::string>& tags) {
    std::string line;
    AppendLine(line, level, message, tags);
    return line;
}

}  // namespace qim::logger
