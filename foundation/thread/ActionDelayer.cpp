/*
 * Merges a burst of triggers into one call of the action, using a one-shot timer for the quiet
 * period and an optional one for the longest wait. The flag pending_, guarded by mutex_, decides
 * between them: the first timer callback to find it set clears it and runs the action, the other
 * returns. With a delay of 100 ms and a maximum of 250 ms, triggers at 0, 80, 160 and 240 ms move
 * the quiet end to 340 ms, so the maximum timer acts at 250 ms.
 */
#include "foundation/thread/ActionDelayer.h"

namespace qim::foundation {

ActionDelayer::ActionDelayer(const AbsLogger& logger, unsigned delayMs, const std::function<void()>& action,
                             std::optional<unsigned> maxDelayMs, bool triggerNow)
    : logger_(logger), action_(action) {
    delayTimer_ = std::make_unique<RestartableTimer>(
        logger_, delayMs, [this] { onDelayElapsed(); }, false, false);
    if (maxDelayMs) {
        maxDelayTimer_ = std::make_unique<RestartableTimer>(
            logger_, *maxDelayMs, [this] { onMaxDelayElapsed(); }, false, false);
    }
    if (triggerNow) {
        // Held while arming, so a timer that fires at once waits until pending_ is set and does
        // not drop its call.
        std::lock_guard<std::mutex> lock(mutex_);
        armLocked();
    }
}

ActionDelayer::~ActionDelayer() {
    cancel();
    // A timer callback that comes late now finds nothing pending and touches neither timer.
    delayTimer_.reset();
    maxDelayTimer_.reset();
    action_ = nullptr;
}

void ActionDelayer::trigger() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_) {
        delayTimer_->restart();  // the quiet period starts again; the maximum keeps counting
        return;
    }
    armLocked();
}

void ActionDelayer::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Does not wait for the timers: an action whose callback has already cleared pending_ still
    // runs.
    stopAllLocked();
    pending_ = false;
}

bool ActionDelayer::isPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}

void ActionDelayer::armLocked() {
    if (maxDelayTimer_) {
        maxDelayTimer_->restart();
    }
    delayTimer_->restart();
    pending_ = true;
}

void ActionDelayer::stopAllLocked() {
    // Takes the timer's mutex while mutex_ is held. This cannot deadlock, as the timers call back
    // without holding theirs.
    delayTimer_->stop();
    if (maxDelayTimer_) {
        maxDelayTimer_->stop();
    }
}

void ActionDelayer::onDelayElapsed() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending_) {
            return;
        }
        if (maxDelayTimer_) {
            maxDelayTimer_->stop();
        }
        // Cleared before the action, which runs outside the lock and so may call trigger() to
        // begin a new period.
        pending_ = false;
    }
    action_();  // an exception is caught and logged at the timer thread's edge
}

void ActionDelayer::onMaxDelayElapsed() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending_) {
            return;
        }
        delayTimer_->stop();
        pending_ = false;
    }
    action_();
}

}  // namespace qim::foundation
