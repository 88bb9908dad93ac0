#pragma once

#include "foundation/logger/AbsExternalLogger.h"

namespace qim::logger {

// Prints one line per statement: below the stderr level to standard output, otherwise to standard error.
class StdConsoleLogger : public AbsExternalLogger {
public:
    StdConsoleLogger(int defaultLevel, int stderrLevel, const std::map<std::string, int>& tagLevels);

    void write(int level, const std::string& message, const std::vector<std::string>& tags) override;

    // "[LEVEL] [tag/tag] message", with no tag group for the root logger.
    static std::string FormatLine(int level, const std::string& message,
                                  const std::vector<std::string>& tags);

private:
    int stderrLevel_;
};

}  // namespace qim::logger
