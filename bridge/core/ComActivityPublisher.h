#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "foundation/logger/AbsLogger.h"
#include "foundation/thread/RestartableTimer.h"

namespace qim::bridge::core {

class BridgeEventManager;

// One activity notice ("bridge/com/rx" or "bridge/com/tx") at most once per window: the first after a
// quiet spell goes out at once, those that follow within the window are folded into one at its end. A
// poller at full speed thus costs the broker a few notices a second while the light flashes as before.
class ThrottledNotice {
public:
    // The front panel's activity flash: a notice while the LED is lit from the one before changes nothing
    // it shows, so a window as long costs the program's timer, its MQTT loop, the broker and hmi-agent one
    // wake-up each per flash.
    static constexpr unsigned kWindowMs = 200;

    // send publishes one notice; it runs on the caller's thread or on the window's timer thread.
    ThrottledNotice(const foundation::AbsLogger& logger, std::function<void()> send);

    void notify();

private:
    void windowEnded();

    std::function<void()> send_;
    std::mutex mutex_;
    bool windowOpen_ = false;
    // Set and cleared under the mutex; read without it first, so that the notices of a busy bus after
    // the first of a window cost no lock: the window's end sends the folded notice for them.
    std::atomic<bool> pending_{false};
    // Last, so destroyed first: its thread is joined while everything its callback uses is still there,
    // and a window that ends meanwhile re-arms a timer that ignores it.
    foundation::RestartableTimer timer_;
};

// The receive and send notices of one program's field bus, each throttled on its own.
class ComActivityPublisher {
public:
    // events must outlive the publisher.
    ComActivityPublisher(const foundation::AbsLogger& logger, BridgeEventManager& events);

    void received() { rx_.notify(); }
    void sent() { tx_.notify(); }

private:
    ThrottledNotice rx_;
    ThrottledNotice tx_;
};

}  // namespace qim::bridge::core
