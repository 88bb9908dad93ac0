#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace bacnet {

// A count that a datalink's own thread keeps without writing a line (frames a full queue or buffer
// dropped, writes the line refused), and that an ordinary thread tells: the count since the last line,
// at once for the first, then at most once per kInterval; at the end whatever is left.
class DatalinkTally {
public:
    static constexpr std::chrono::seconds kInterval{10};

    // From any thread.
    void add(uint64_t amount = 1) { counted_.fetch_add(amount, std::memory_order_relaxed); }
    // Counted so far, told or not.
    uint64_t total() const { return counted_.load(std::memory_order_relaxed); }
    // How many to tell in a line now: those since the last line, once its interval is over (whatever
    // the time atEnd); 0 when none is due.
    uint64_t due(bool atEnd);

private:
    std::atomic<uint64_t> counted_{0};
    std::mutex mutex_;
    uint64_t told_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastLine_;
};

}  // namespace bacnet
