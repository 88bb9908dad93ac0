#include "bridge/core/ComActivityPublisher.h"

#include "bridge/core/BridgeEventManager.h"

namespace qim::bridge::core {

ThrottledNotice::ThrottledNotice(const foundation::AbsLogger& logger, std::function<void()> send)
    : send_(std::move(send)),
      timer_(
          logger, kWindowMs, [this] { windowEnded(); }, false, false) {}

void ThrottledNotice::notify() {
    // Already folded into the notice the window's end sends, which reads the flag after this did.
    if (pending_.load(std::memory_order_acquire)) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (windowOpen_) {
            pending_.store(true, std::memory_order_release);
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
        if (!pending_.load(std::memory_order_acquire)) {
            windowOpen_ = false;
            return;
        }
        pending_.store(false, std::memory_order_release);
    }
    // The folded notice opens the next window, so two never come closer than the window.
    send_();
    timer_.restart();
}

ComActivityPublisher::ComActivityPublisher(const foundation::AbsLogger& logger, BridgeEventManager& events)
    : rx_(logger, [&events] { events.publishComRxEvent(); }),
      tx_(logger, [&events] { events.publishComTxEvent(); }) {}

}  // namespace qim::bridge::core
