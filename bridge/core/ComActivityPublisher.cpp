#include "bridge/core/ComActivityPublisher.h"

#include "bridge/core/BridgeEventManager.h"

namespace qim::bridge::core {

ThrottledNotice::ThrottledNotice(const foundation::AbsLogger& logger, std::function<void()> send)
    : send_(std::move(send)),
      timer_(
          logger, kWindowMs, [this] { windowEnded(); }, false, false) {}

void ThrottledNotice::notify() {
    {
        std::lock_guard lock(mutex_);
        if (windowOpen_) {
            pending_ = true;
            return;
        }
        windowOpen_ = true;
    }
    send_();
    timer_.restart();
}

void ThrottledNotice::windowEnded() {
    {
        std::lock_guard lock(mutex_);
        if (!pending_) {
            windowOpen_ = false;
            return;
        }
        pending_ = false;
    }
    // The folded notice opens the next window, so two never come closer than the window.
    send_();
    timer_.restart();
}

ComActivityPublisher::ComActivityPublisher(const foundation::AbsLogger& logger, BridgeEventManager& events)
    : rx_(logger, [&events] { events.publishComRxEvent(); }),
      tx_(logger, [&events] { events.publishComTxEvent(); }) {}

}  // namespace qim::bridge::core
