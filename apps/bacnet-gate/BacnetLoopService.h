#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "apps/bacnet-gate/BacnetStackCalls.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::core {
class BridgeEventManager;
}

namespace qim::bacnetgate {

class AbsBacnetViewModeService;
class BacnetManager;
class BacnetTxService;

// The body of the BACnet loop thread: announces the node, then receives one frame at a time (at most
// 500 ms of waiting, without the stack mutex), dispatches it under the mutex and drives the library's
// COV machine and timers.
class BacnetLoopService {
public:
    BacnetLoopService(BacnetManager& manager, AbsBacnetViewModeService& viewMode, BacnetTxService& tx,
                      bridge::core::BridgeEventManager& events);
    BacnetLoopService(const BacnetLoopService&) = delete;
    BacnetLoopService& operator=(const BacnetLoopService&) = delete;

    // Runs until the manager's loop-alive flag is cleared; true when it ended so.
    bool run();
    // A COV round became due off the loop (a bridge event's changes): the loop's wait for a frame ends
    // within kWakeSliceMs, so that the rest of a burst follows at its pace from the loop.
    void wake() { wake_ = true; }
    // With the stack mutex held and the gateway selected: the library timers, when more than a second
    // passed since they last ran. The seconds timers get the whole seconds since their last count and
    // the millisecond timers the whole milliseconds since theirs; each keeps its remainder for the next
    // count, so that lifetimes and durations do not run slow under traffic.
    void runTimers();

    // The slices of a wait for a frame, between which the loop looks for a wake or a stop.
    static constexpr unsigned kWakeSliceMs = 10;

private:
    using Clock = BacnetStackCalls::Clock;

    // One frame's length, 0 when none came within waitMs, a wake or a stop.
    std::uint16_t receive(bacnet::BACNET_ADDRESS* src, std::uint8_t* buffer, unsigned waitMs);

    BacnetManager& manager_;
    AbsBacnetViewModeService& viewMode_;
    BacnetTxService& tx_;
    bridge::core::BridgeEventManager& events_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    const BacnetStackCalls& calls_;
    Clock::time_point lastRun_;
    Clock::time_point secondsCounted_;
    Clock::time_point millisecondsCounted_;
    std::atomic<bool> wake_{false};
};

}  // namespace qim::bacnetgate
