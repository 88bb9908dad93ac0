#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>

#include "foundation/base/NotCopiableNotMovable.h"

namespace qim::foundation {

// The process groups of the commands a program runs at the moment (SystemManager's bounded commands),
// so that its stop ends them all at once: the threads that wait for them are then free to end too.
class CommandGroups : public NotCopiableNotMovable {
public:
    // A command's group from its start until just before its leader is reaped (until then the id is
    // nobody else's). False once stopped: the caller kills the group at once.
    bool enter(pid_t group);
    void leave(pid_t group);
    // Kills every group entered and not yet left; every later enter is refused.
    void stop();
    bool stopped() const;

private:
    mutable std::mutex mutex_;
    std::set<pid_t> groups_;
    bool stopped_ = false;
};

}  // namespace qim::foundation
