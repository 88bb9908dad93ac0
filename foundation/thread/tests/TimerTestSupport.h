#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "foundation/logger/AbsLogger.h"
#include "foundation/thread/RestartableTimer.h"
#include "testing/WaitFor.h"

namespace qim::testing {

// A periodic timer that only counts its ticks: a yardstick that lets a test wait "long enough" for
// something that must not happen, judged by the number of ticks instead of by elapsed time.
class TickCounter {
public:
    TickCounter(const foundation::AbsLogger& logger, unsigned intervalMs)
        : timer_(std::make_unique<foundation::RestartableTimer>(
              logger, intervalMs, [this] { ++ticks_; }, true, true)) {}
    TickCounter(const TickCounter&) = delete;
    TickCounter& operator=(const TickCounter&) = delete;
    ~TickCounter() { timer_.reset(); }
    bool waitTicks(int n) {
        const int target = ticks_.load() + n;
        return waitFor([&] { return ticks_.load() >= target; });
    }

private:
    std::atomic<int> ticks_{0};
    std::unique_ptr<foundation::RestartableTimer> timer_;
};

}  // namespace qim::testing
