#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace qim::panel {

// The end of work done elsewhere (a logs bundle being made), which others wait for without holding a
// thread: each waiter leaves a wake-up, called once when the work ends. The work's owner finishes it
// once, on every path, from any thread; what it wrote before is seen by every waiter woken after.
class WorkDone {
public:
    using Wake = std::function<void()>;

    WorkDone() = default;
    WorkDone(const WorkDone&) = delete;
    WorkDone& operator=(const WorkDone&) = delete;

    // Calls every wake-up left (on the calling thread, outside the lock).
    void finish();
    bool finished() const;
    // Leaves a wake-up and its number, or none (and it is never called) when the work has already ended.
    std::optional<std::size_t> onEnd(Wake wake);
    // A waiter gone before the end: its wake-up is dropped.
    void leave(std::size_t number);

private:
    mutable std::mutex mutex_;
    bool finished_ = false;
    std::size_t next_ = 0;
    std::map<std::size_t, Wake> wakes_;
};

}  // namespace qim::panel
