#include "foundation/sys/CommandGroups.h"

#include <signal.h>

namespace qim::foundation {

bool CommandGroups::enter(pid_t group) {
    const std::lock_guard lock(mutex_);
    if (stopped_) {
        return false;
    }
    groups_.insert(group);
    return true;
}

void CommandGroups::leave(pid_t group) {
    const std::lock_guard lock(mutex_);
    groups_.erase(group);
}

void CommandGroups::stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    // Under the lock: a group not left yet still has its leader unreaped, so the id is still its own.
    for (const pid_t group : groups_) {
        ::kill(-group, SIGKILL);
    }
}

bool CommandGroups::stopped() const {
    const std::lock_guard lock(mutex_);
    return stopped_;
}

}  // namespace qim::foundation
