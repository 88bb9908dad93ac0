#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {

// Calls a function after a delay, once or periodically, on a thread of its own; it can be re-armed or
// disarmed from any thread, the callback included. The logger must outlive the timer: an exception that
// escapes the callback is logged on it (ERROR "Exception caught: " and its text) and the timer goes on.
class RestartableTimer {
public:
    RestartableTimer(const AbsLogger& logger, unsigned intervalMs, std::function<void()> callback,
                     bool periodic, bool startNow);
    // Waits for a running callback to return; a pending deadline is dropped.
    virtual ~RestartableTimer();
    RestartableTimer(const RestartableTimer&) = delete;
    RestartableTimer& operator=(const RestartableTimer&) = delete;

    // Counts the full interval (the new one when given) from the moment the timer thread takes the order.
    void restart(std::optional<unsigned> intervalMs = std::nullopt);
    // Drops a pending deadline; a callback already running is not interrupted.
    void stop();
    // Both take effect at the next arming or the next period.
    void setInterval(unsigned intervalMs);
    void setPeriodic(bool periodic);

private:
    enum Command { NONE = 0, RESTART = 1, STOP = 2, TERMINATE = 3 };

    void post(Command command);
    void run();
    void invokeCallback() noexcept;

    const AbsLogger& logger_;
    std::function<void()> callback_;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::thread thread_;
    std::atomic<bool> periodic_;
    std::atomic<bool> armed_{false};
    std::atomic<int> command_{NONE};
    std::atomic<unsigned> intervalMs_;
};

}  // namespace qim::foundation
