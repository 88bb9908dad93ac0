/*
 * Thins out repeated log lines by giving each kind its own LogTally, made at the kind's first
 * event. log() takes the count from that tally under the mutex, and the count decides whether the
 * line is dropped, written plain or written with the count after it.
 */
#include "foundation/logger/KindTally.h"

#include <tuple>
#include <utility>

namespace qim::logger {

KindTally::KindTally(std::chrono::steady_clock::duration interval, LogTally::Clock clock)
    : interval_(interval), clock_(std::move(clock)) {}

void KindTally::log(const foundation::AbsLogger& logger, int level, const std::string& kind,
                    const std::string& line) {
    std::uint64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        auto found = tallies_.find(kind);
        if (found == tallies_.end()) {
            // Built in place because a LogTally, with its mutex and atomic, can be neither copied
            // nor moved.
            found = tallies_
                        .emplace(std::piecewise_construct, std::forward_as_tuple(kind),
                                 std::forward_as_tuple(interval_, clock_))
                        .first;
        }
        count = found->second.count();
    }
    if (count == 0) {
        return;
    }
    auto out = logger.stream(level);
    out << line;
    if (count > 1) {
        out << " (" << count << " such since the last such line, at most one a "
            << std::chrono::duration_cast<std::chrono::seconds>(interval_).count() << " s)";
    }
}

}  // namespace qim::logger
