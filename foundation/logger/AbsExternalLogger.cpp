/*
 * Filters lines for a sink by comparing their level with a threshold drawn from their tags; level
 * changes move the shared generation that tells loggers to look again.
 */
#include "foundation/logger/AbsExternalLogger.h"

#include <optional>

namespace qim::logger {

AbsExternalLogger::AbsExternalLogger(int defaultLevel, const std::map<std::string, int>& tagLevels)
    : defaultLevel_(defaultLevel), tagLevels_(tagLevels) {
    NoteChange();
}

void AbsExternalLogger::setDefaultLevel(int level) {
    defaultLevel_ = level;
    // Comes after the assignment, so that a logger noticing the new generation does not keep the
    // old level.
    NoteChange();
}

void AbsExternalLogger::setTagLevel(const std::string& tag, int level) {
    tagLevels_[tag] = level;
    NoteChange();
}

void AbsExternalLogger::log(int level, const std::string& message, const std::vector<std::string>& tags) {
    if (isEnabled(level, tags)) {
        write(level, message, tags);
    }
}

// Unlike log, this checks no level, so the caller has to.
void AbsExternalLogger::writePieces(int level, std::span<const LinePiece> message,
                                    const std::vector<std::string>& tags, std::string_view keptTagPath) {
    std::string text;
    LinePiece::Append(text, message);
    writeTagged(level, text, tags, keptTagPath);
}

bool AbsExternalLogger::isEnabled(int level, const std::vector<std::string>& tags) const {
    return level >= threshold(tags);
}

int AbsExternalLogger::threshold(const std::vector<std::string>& tags) const {
    std::optional<int> highest;
    for (const auto& tag : tags) {
        auto it = tagLevels_.find(tag);
        // With a default of 2, tags set to 1 and 3 give 3; the tag at 1 alone gives 1, below the
        // default.
        if (it != tagLevels_.end() && (!highest || it->second > *highest)) {
            highest = it->second;
        }
    }
    return highest.value_or(defaultLevel_);
}

}  // namespace qim::logger
