#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/logger/LinePiece.h"

namespace qim::logger {

// The sink shared by all loggers of a process: a default level plus optional levels per tag.
class AbsExternalLogger {
public:
    AbsExternalLogger(int defaultLevel, const std::map<std::string, int>& tagLevels);
    virtual ~AbsExternalLogger() = default;

    // Writes the line when isEnabled lets it through.
    virtual void log(int level, const std::string& message, const std::vector<std::string>& tags);
    virtual void write(int level, const std::string& message, const std::vector<std::string>& tags) = 0;
    // The same from a logger that keeps its tags joined by "/" already (empty when it has none), so that
    // a sink need not join them per line; write's line unless the sink does better.
    virtual void writeTagged(int level, const std::string& message, const std::vector<std::string>& tags,
                             std::string_view tagPath) {
        static_cast<void>(tagPath);
        write(level, message, tags);
    }
    // The same from a logger whose joined tags stay unchanged until the process ends, of a message in
    // pieces (see LinePiece): writeTagged's line of the joined pieces, unless the sink does better.
    virtual void writePieces(int level, std::span<const LinePiece> message,
                             const std::vector<std::string>& tags, std::string_view keptTagPath);

    // A logger's threshold is the highest per-tag level among its tags, or the default when none has one.
    bool isEnabled(int level, const std::vector<std::string>& tags) const;
    // The lowest level written for a logger with these tags.
    int threshold(const std::vector<std::string>& tags) const;

    void setDefaultLevel(int level);
    void setTagLevel(const std::string& tag, int level);

    // Moves whenever a level of any sink changes or a tree gets another sink, so that loggers can keep
    // their threshold and look it up again only then.
    static std::uint64_t Generation() { return generation_.load(std::memory_order_acquire); }
    static void NoteChange() { generation_.fetch_add(1, std::memory_order_acq_rel); }

private:
    static inline std::atomic<std::uint64_t> generation_{1};

    int defaultLevel_;
    std::map<std::string, int> tagLevels_;
};

}  // namespace qim::logger
