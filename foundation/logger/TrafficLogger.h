#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/LinePiece.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::logger {

// Logger of traffic lines: its tags are the given names followed by "traffic" (the parent's are not copied).
class TrafficLogger final : public SubLoggerHelper {
public:
    TrafficLogger(const LoggerHelper& parent, const std::vector<std::string>& names, int level);

    // One line of literal texts and integers, as a program writes per request: nothing at a level the
    // logger does not write. A traffic logger hands the pieces to its sink as they are (the console's
    // thread formats them); any other logger writes the line they make.
    static void Line(const foundation::AbsLogger& logger, int level,
                     std::initializer_list<LinePiece> pieces) {
        logger.logPieces(level, std::span<const LinePiece>(pieces.begin(), pieces.size()));
    }

    void logPieces(int level, std::span<const LinePiece> pieces) const override;

private:
    // The joined tags, kept to the process's end: a line may wait in the console's queue after its
    // logger is gone.
    std::string_view keptTagPath_;
    // The root's sink, held where the root keeps it (the parents outlive the logger).
    const std::shared_ptr<AbsExternalLogger>* sink_;
};

}  // namespace qim::logger
