#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace qim::logger {

// Counts events of one kind so that a line about them is written at most once per interval, whatever
// their rate: the first event is told at once, later ones with the line of the first event after the
// interval, as a count of all since the line before.
class LogTally {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit LogTally(std::chrono::steady_clock::duration interval, Clock clock = {});

    // One more event (or amount of them, such as bytes): how many the line written now tells of (these
    // included), or 0 when no line is due yet (they are counted for the next one).
    std::uint64_t count(std::uint64_t amount = 1);
    // The events counted since the last line, once the interval since it has passed (0 otherwise, or
    // when none): for a line of its own, so that the last count is told too.
    std::uint64_t overdue();
    // The events counted since the last line, whenever (at the end).
    std::uint64_t untold();
    // For a serving loop's pass: overdue(), or untold() at the end; 0 at once when nothing waits.
    std::uint64_t tell(bool atEnd) { return !waiting() ? 0 : atEnd ? untold() : overdue(); }
    // Whether events wait to be told, without taking the lock: a serving loop asks it every round.
    bool waiting() const { return waiting_.load(std::memory_order_relaxed); }

private:
    const std::chrono::steady_clock::duration interval_;
    const Clock clock_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> lastLine_;
    std::uint64_t untold_ = 0;
    std::atomic<bool> waiting_{false};
};

}  // namespace qim::logger
