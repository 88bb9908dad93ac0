#include "foundation/logger/StdConsoleLogger.h"

#include "foundation/logger/LineBuffer.h"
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

}  // namespace

void StdConsoleLogger::write(int level, const std::string& message, const std::vector<std::string>& tags) {
    const bool toErr = level >= stderrLevel_;
    // The writer copies the line into its queue: it is formatted into storage its thread keeps.
    std::string own;
    std::string& line = LineBuffer<StdConsoleLogger>::Take(own);
    AppendLine(line, level, message, tags);
    // A warning and above is what explains a failure: it is out before the program goes on (or ends).
    writer_->write(line, toErr, toErr || level >= foundation::LogLevel::WARN);
    LineBuffer<StdConsoleLogger>::Done(line);
}

std::string StdConsoleLogger::FormatLine(int level, const std::string& message,
                                         const std::vector<std::string>& tags) {
    std::string line;
    AppendLine(line, level, message, tags);
    return line;
}

}  // namespace qim::logger
