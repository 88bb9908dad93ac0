/*
 * The flag and the wake-ups change under one mutex, so a new waiter is either among those finish
 * takes or told that the work has ended.
 */
#include "apps/panel-server/shell/WorkDone.h"

#include <utility>

namespace qim::panel {

void WorkDone::finish() {
    std::map<std::size_t, Wake> wakes;
    {
        const std::lock_guard lock(mutex_);
        finished_ = true;
        // From here a leave comes too late: its wake-up still runs.
        wakes.swap(wakes_);
    }
    for (auto& [number, wake] : wakes) {
        wake();
    }
}

bool WorkDone::finished() const {
    const std::lock_guard lock(mutex_);
    return finished_;
}

std::optional<std::size_t> WorkDone::onEnd(Wake wake) {
    const std::lock_guard lock(mutex_);
    if (finished_) {
        return std::nullopt;
    }
    wakes_.emplace(next_, std::move(wake));
    return next_++;
}

void WorkDone::leave(std::size_t number) {
    const std::lock_guard lock(mutex_);
    wakes_.erase(number);
}

}  // namespace qim::panel
