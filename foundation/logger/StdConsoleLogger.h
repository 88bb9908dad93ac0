#pragma once

#include "foundation/logger/AbsExternalLogger.h"
#include "foundation/logger/ConsoleWriter.h"

namespace qim::logger {

// Prints one line per statement: below the stderr level to standard output, otherwise to standard error.
// The lines go through a console writer, so a caller does not wait for the write; a line for standard
// error or at WARN and above is written, after every line before it, before write returns. DEBUG and
// INFO (and TRACE) lines that find the writer's queue full are dropped and counted.
class StdConsoleLogger : public AbsExternalLogger {
public:
    // Writes through the process's writer of standard output and standard error.
    StdConsoleLogger(int defaultLevel, int stderrLevel, const std::map<std::string, int>& tagLevels);
    // Writes through the given writer, which must outlive the sink.
    StdConsoleLogger(int defaultLevel, int stderrLevel, const std::map<std::string, int>& tagLevels,
                     ConsoleWriter& writer);

    void write(int level, const std::string& message, const std::vector<std::string>& tags) override;
    void writeTagged(int level, const std::string& message, const std::vector<std::string>& tags,
                     std::string_view tagPath) override;
    // Hands the pieces over as they are, for the writer's thread to format: the level's word and the
    // tag group are pieces of the process's life too.
    void writePieces(int level, std::span<const LinePiece> message, const std::vector<std::string>& tags,
                     std::string_view keptTagPath) override;

    // "[LEVEL] [tag/tag] message", with no tag group for the root logger.
    static std::string FormatLine(int level, const std::string& message,
                                  const std::vector<std::string>& tags);

private:
    // Written before write returns: standard error's lines, and a warning and above.
    bool urgent(int level) const;

    int stderrLevel_;
    ConsoleWriter* writer_;
};

}  // namespace qim::logger
