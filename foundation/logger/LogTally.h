#pragma once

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

    // One more event: how many events the line written now tells of (this one included), or 0 when no
    // line is due yet (the event is counted for the next one).
    std::uint64_t count();
    // The events counted since the last line, once the interval since it has passed (0 otherwise, or
    // when none): for a line of its own, so that the last count is told too.
    std::uint64_t overdue();
    // The events counted since the last line, whenever (at the end).
    std::uint64_t untold();

private:
    const std::chrono::steady_clock::duration interval_;
    const Clock clock_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> lastLine_;
    std::uint64_t untold_ = 0;
};

}  // namespace qim::logger
