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

namespace {

// The level's word and the tag group's opening bracket, as one piece; without that bracket when there is
// no group.
std::string_view Opening(int level) {
    static constexpr std::string_view kOpenings[] = {"[TRACE] [", "[DEBUG] [", "[INFO] [", "[WARN] [",
                                                     "[ERROR] [", "[FATAL] [", "[NONE] [", "[] ["};
    static_assert(std::size(kOpenings) == foundation::LogLevel::NONE + 2);
    const bool known = level >= 0 && level <= foundation::LogLevel::NONE;
    return kOpenings[known ? level : foundation::LogLevel::NONE + 1];
}

}  // namespace

void StdConsoleLogger::writeTagged(int level, const std::string& message,
                                   const std::vector<std::string>& tags, std::string_view tagPath) {
    // The same line as write's, in pieces the writer appends straight to its queue.
    const std::string_view opening = Opening(level);
    if (tags.empty()) {
        const std::string_view pieces[] = {opening.substr(0, opening.size() - 1), message};
        writer_->write(pieces, level >= stderrLevel_, urgent(level));
    } else {
        const std::string_view pieces[] = {opening, tagPath, "] ", message};
        writer_->write(pieces, level >= stderrLevel_, urgent(level));
    }
}

void StdConsoleLogger::writePieces(int level, std::span<const LinePiece> message,
                                   const std::vector<std::string>& tags, std::string_view keptTagPath) {
    // The line's level word and tag group as one kept text, made once per tag path and level: a thread
    // mostly writes the lines of one logger at one level.
    struct Head {
        bool made = false;
        const char* path = nullptr;
        int level = 0;
        bool tagged = false;
        LinePiece text;
    };
    thread_local Head last;
    const bool tagged = !tags.empty();
    if (!last.made || last.path != keptTagPath.data() || last.level != level || last.tagged != tagged) {
        const std::string_view opening = Opening(level);
        const std::string head = tagged ? std::string(opening).append(keptTagPath).append("] ")
                                        : std::string(opening.substr(0, opening.size() - 1));
        last = Head{true, keptTagPath.data(), level, tagged, LinePiece::Kept(LinePiece::Keep(head))};
    }
    writer_->write(std::span<const LinePiece>(&last.text, 1), message, level >= stderrLevel_, urgent(level));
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
