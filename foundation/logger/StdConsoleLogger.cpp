#include "foundation/logger/StdConsoleLogger.h"

#include <iterator>
#include <string_view>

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
    // The line is formatted into storage the thread keeps; the writer copies it into its queue.
    std::string own;
    std::string& line = LineBuffer<StdConsoleLogger>::Take(own);
    AppendLine(line, level, message, tags);
    writer_->write(line, level >= stderrLevel_, urgent(level));
    LineBuffer<StdConsoleLogger>::Done(line);
}

void StdConsoleLogger::writeTagged(int level, const std::string& message,
                                   const std::vector<std::string>& tags, std::string_view tagPath) {
    // The same line as write's, in pieces the writer appends straight to its queue: the level's word
    // and the tag group's opening bracket are one piece, without that bracket when there is no group.
    constexpr std::string_view kOpenings[] = {"[TRACE] [", "[DEBUG] [", "[INFO] [", "[WARN] [",
                                              "[ERROR] [", "[FATAL] [", "[NONE] [", "[] ["};
    static_assert(std::size(kOpenings) == foundation::LogLevel::NONE + 2);
    const bool known = level >= 0 && level <= foundation::LogLevel::NONE;
    const std::string_view opening = kOpenings[known ? level : foundation::LogLevel::NONE + 1];
    if (tags.empty()) {
        const std::string_view pieces[] = {opening.substr(0, opening.size() - 1), message};
        writer_->write(pieces, level >= stderrLevel_, urgent(level));
    } else {
        const std::string_view pieces[] = {opening, tagPath, "] ", message};
        writer_->write(pieces, level >= stderrLevel_, urgent(level));
    }
}

bool StdConsoleLogger::urgent(int level) const {
    // A warning and above is what explains a failure: it is out before the program goes on (or ends).
    return level >= stderrLevel_ || level >= foundation::LogLevel::WARN;
}

std::string StdConsoleLogger::FormatLine(int level, const std::string& message,
                                         const std::vector<std::string>& tags) {
    std::string line;
    AppendLine(line, level, message, tags);
    return line;
}

}  // namespace qim::logger
