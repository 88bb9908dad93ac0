#include "foundation/logger/StdConsoleLogger.h"

#include <iostream>

#include "foundation/logger/LogLevel.h"

namespace qim::logger {

StdConsoleLogger::StdConsoleLogger(int defaultLevel, int stderrLevel,
                                   const std::map<std::string, int>& tagLevels)
    : AbsExternalLogger(defaultLevel, tagLevels), stderrLevel_(stderrLevel) {}

void StdConsoleLogger::write(int level, const std::string& message, const std::vector<std::string>& tags) {
    // One insertion of the whole line keeps lines of different threads apart.
    (level < stderrLevel_ ? std::cout : std::cerr) << FormatLine(level, message, tags) << std::endl;
}

std::string StdConsoleLogger::FormatLine(int level, const std::string& message,
                                         const std::vector<std::string>& tags) {
    std::string line = "[";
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
    return line;
}

}  // namespace qim::logger
