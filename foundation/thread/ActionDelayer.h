#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/logger/AbsLogger.h"
#include "foundation/thread/RestartableTimer.h"

namespace qim::foundation {

// Debounces an action: it runs once after the triggers have stopped for the delay, but never later than
// the maximum delay after the first trigger of a pending period. The action runs on the thread of the
// timer that fired, never on cancel; the logger must outlive the delayer.
class ActionDelayer {
public:
    ActionDelayer(const AbsLogger& logger, unsigned delayMs, const std::function<void()>& action,
                  std::optional<unsigned> maxDelayMs, bool triggerNow);
    // Cancels first, then waits for an action that is already running.
    virtual ~ActionDelayer();
    ActionDelayer(const ActionDelayer&) = delete;
    ActionDelayer& operator=(const ActionDelayer&) = delete;

    void trigger();
    void cancel();
    bool isPending() const;

private:
    void onDelayElapsed();
    void onMaxDelayElapsed();
    void armLocked();
    void stopAllLocked();

    const AbsLogger& logger_;
    std::function<void()> action_;
    mutable std::mutex mutex_;
    bool pending_ = false;
    std::unique_ptr<RestartableTimer> delayTimer_;
    std::unique_ptr<RestartableTimer> maxDelayTimer_;
};

}  // namespace qim::foundation
