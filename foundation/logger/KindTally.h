#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/LogTally.h"

namespace qim::logger {

// Lines of several kinds, each kind written at most once per interval with the count of its events
// since its last line (LogTally per kind). Kinds are texts of the program, never a client's: their
// number stays bounded.
class KindTally {
public:
    explicit KindTally(std::chrono::steady_clock::duration interval, LogTally::Clock clock = {});

    // One more event of the kind: when a line is due, the line at the level, followed by the count
    // when it tells of more than this event.
    void log(const foundation::AbsLogger& logger, int level, const std::string& kind,
             const std::string& line);

private:
    const std::chrono::steady_clock::duration interval_;
    const LogTally::Clock clock_;
    std::mutex mutex_;
    std::map<std::string, LogTally> tallies_;
};

}  // namespace qim::logger
