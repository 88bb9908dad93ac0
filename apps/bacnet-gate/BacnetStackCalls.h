#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "bacnet/stack/Types.h"
#include "bacnet/stack/service/Dispatch.h"

namespace qim::bacnetgate {

// The protocol library's entry points that the loop drives, and the steady clock its timers read.
// The program uses Library(); tests step the clock and watch which handler a frame reaches. A call
// left empty is skipped.
struct BacnetStackCalls {
    using Clock = std::chrono::steady_clock;

    std::function<uint16_t(bacnet::BACNET_ADDRESS* src, uint8_t* pdu, uint16_t maxPdu, unsigned timeoutMs)>
        receive;
    // Ends the receive that waits now (or else the next one) at once, from any thread.
    std::function<void()> wake;
    std::function<void(bacnet::BACNET_ADDRESS* src, uint8_t* pdu, uint16_t length)> npduHandler;
    // Offers a frame to the routed devices; the list of virtual networks ends with -1.
    std::function<void(bacnet::BACNET_ADDRESS* src, const int* dnetList, uint8_t* pdu, uint16_t length)>
        routingNpduHandler;
    std::function<void()> covTask;
    // Complete rounds of the COV machines whose round is due (with true: also of those that left a
    // notification unsent), and whether a round is due.
    std::function<void(bool retryUnsent)> covRounds;
    std::function<bool()> covRoundDue;
    std::function<void(uint16_t seconds)> datalinkMaintenanceTimer;
    std::function<void(uint32_t seconds)> dccTimerSeconds;
    std::function<void(uint16_t seconds)> dlenvMaintenanceTimer;
    std::function<void(uint32_t seconds)> covTimerSeconds;
    std::function<void(uint16_t milliseconds)> deviceTimer;
    std::function<void(uint16_t milliseconds)> tsmTimerMilliseconds;
    std::function<Clock::time_point()> now;
    // The SubscribeCOV service handler; none: the service is rejected as unrecognized (tests only).
    bacnet::confirmed_function covSubscribeHandler = nullptr;

    static BacnetStackCalls Library();
};

}  // namespace qim::bacnetgate
