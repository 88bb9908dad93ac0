/*
 * Holds back a count of events until a line is due. Whichever method tells the count also sets
 * untold_ to zero under the same lock, so no event is told twice, and waiting_ follows untold_ for
 * callers that ask without the lock.
 */
#include "foundation/logger/LogTally.h"

#include <utility>

namespace qim::logger {

LogTally::LogTally(std::chrono::steady_clock::duration interval, Clock clock)
    : interval_(interval),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::uint64_t LogTally::count(std::uint64_t amount) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    untold_ += amount;
    // With an interval of 10 s, single events at 0, 4, 7 and 12 s return 1, 0, 0 and 3.
    if (lastLine_ && now - *lastLine_ < interval_) {
        waiting_.store(untold_ != 0, std::memory_order_relaxed);
        return 0;
    }
    lastLine_ = now;
    waiting_.store(false, std::memory_order_relaxed);
    return std::exchange(untold_, 0);
}

std::uint64_t LogTally::overdue() {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    if (untold_ == 0 || (lastLine_ && now - *lastLine_ < interval_)) {
        return 0;
    }
    lastLine_ = now;
    waiting_.store(false, std::memory_order_relaxed);
    return std::exchange(untold_, 0);
}

std::uint64_t LogTally::untold() {
    std::lock_guard lock(mutex_);
    // lastLine_ is left alone here, so the interval still runs from the line before.
    waiting_.store(false, std::memory_order_relaxed);
    return std::exchange(untold_, 0);
}

}  // namespace qim::logger
