#pragma once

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

// The body of the BACnet loop thread: announces the node, then receives one frame at a time (without
// the stack mutex), dispatches it under the mutex and drives the library's COV machine and timers.
// Between frames it sleeps until something is due: the next part of a COV burst, the timers' next run,
// at most 500 ms; wake() ends the sleep at once.
class BacnetLoopService {
public:
    BacnetLoopService(BacnetManager& manager, AbsBacnetViewModeService& viewMode, BacnetTxService& tx,
                      bridge::core::BridgeEventManager& events);
    BacnetLoopService(const BacnetLoopService&) = delete;
    BacnetLoopService& operator=(const BacnetLoopService&) = delete;

    // Runs until the manager's loop-alive flag is cleared; true when it ended so.
    bool run();
    // From any thread: the loop's wait for a frame ends at once. For a COV round that became due off the
    // loop (a bridge event's changes), so that the rest of a burst follows at its pace from the loop,
    // and for a stop.
    void wake() const;
    // With the stack mutex held and the gateway selected: the library timers, when more than a second
    // passed since they last ran. The seconds timers get the whole seconds since their last count and
    // the millisecond timers the whole milliseconds since theirs; each keeps its remainder for the next
    // count, so that lifetimes and durations do not run slow under traffic.
    void runTimers();

private:
    using Clock = BacnetStackCalls::Clock;

    // How long the next wait for a frame may last, in a pass that ran the rounds and the timers.
    unsigned nextWaitMs() const;

    BacnetManager& manager_;
    AbsBacnetViewModeService& viewMode_;
    BacnetTxService& tx_;
    bridge::core::BridgeEventManager& events_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    const BacnetStackCalls& calls_;
    Clock::time_point lastRun_;
    Clock::time_point secondsCounted_;
    Clock::time_point millisecondsCounted_;
};

}  // namespace qim::bacnetgate
