#include "apps/bacnet-gate/BacnetLoopService.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <vector>

#include "apps/bacnet-gate/AbsBacnetViewModeService.h"
#include "apps/bacnet-gate/BacnetManager.h"
#include "apps/bacnet-gate/BacnetTxService.h"
#include "apps/bacnet-gate/DeviceIndexGuard.h"
#include "bacnet/stack/datalink/Datalink.h"
#include "bacnet/stack/service/Cov.h"
#include "bridge/core/BridgeEventManager.h"

namespace qim::bacnetgate {

namespace {
// The largest frame a BACnet/IP datagram carries.
constexpr std::uint16_t kReceiveBufferSize = 1519;
// The timers run once more than this has passed since their last run; idle, the loop sleeps until then.
constexpr std::chrono::seconds kTimerPeriod(1);
constexpr auto kReceiveWaitMs = static_cast<unsigned>(std::chrono::milliseconds(kTimerPeriod).count() + 1);

template <class T>
T saturate(long long count) {
    return static_cast<T>(std::clamp<long long>(count, 0, std::numeric_limits<T>::max()));
}
}  // namespace

BacnetLoopService::BacnetLoopService(BacnetManager& manager, AbsBacnetViewModeService& viewMode,
                                     BacnetTxService& tx, bridge::core::BridgeEventManager& events)
    : manager_(manager),
      viewMode_(viewMode),
      tx_(tx),
      events_(events),
      logger_(manager.logger().createSubLogger("loop", 0)),
      calls_(manager.stackCalls()) {
    lastRun_ = calls_.now();
    secondsCounted_ = lastRun_;
    millisecondsCounted_ = lastRun_;
}

bool BacnetLoopService::run() {
    const std::optional<std::uint16_t> virtualNetwork = viewMode_.virtualNetwork();
    const std::array<int, 2> dnetList = {virtualNetwork ? static_cast<int>(*virtualNetwork) : -1, -1};
    std::vector<std::uint8_t> buffer(kReceiveBufferSize, 0);
    bacnet::BACNET_ADDRESS src{};
    {
        DeviceIndexGuard guard(manager_, 0);
        if (guard) {
            bacnet::address_init();
        }
    }
    tx_.announceDevice(0);
    tx_.announceVirtualNetwork();

    unsigned waitMs = kReceiveWaitMs;
    while (manager_.isLoopAlive()) {
        const std::uint16_t length = calls_.receive(&src, buffer.data(), kReceiveBufferSize, waitMs);
        waitMs = kReceiveWaitMs;  // unless the pass runs and says otherwise
        DeviceIndexGuard guard(manager_, 0);
        if (!guard) {
            continue;
        }
        if (length != 0) {
            logger_->trace() << "Processing received BACnet frame";
            // Folded: a client at full speed costs the broker a few notices a second, not one a frame.
            events_.comActivity().received();
            if (virtualNetwork && calls_.routingNpduHandler) {
                calls_.routingNpduHandler(&src, dnetList.data(), buffer.data(), length);
            } else {
                calls_.npduHandler(&src, buffer.data(), length);
            }
        }
        // What the frame changed (a client's write, a new subscription's first notification, an
        // answered notification) is notified now, not over the next passes. The rounds come before the
        // machines' steps, so that what the pace allows goes in the rounds' order: a change made during
        // a burst before the burst's rest.
        if (calls_.covRounds) {
            calls_.covRounds(false);
        }
        if (calls_.covTask) {
            calls_.covTask();
        }
        runTimers();
        waitMs = nextWaitMs();
    }
    logger_->debug() << "BACnet loop is over";
    return true;
}

void BacnetLoopService::wake() const {
    if (calls_.wake) {
        calls_.wake();
    }
}

unsigned BacnetLoopService::nextWaitMs() const {
    // While a COV machine's round is due: the rest of a burst, at its pace.
    if (calls_.covRoundDue && calls_.covRoundDue()) {
        return bacnet::COV_BURST_WAIT_MS;
    }
    // The timers run once more than a second has passed since their last run: the first millisecond
    // after it. What else becomes due (a frame, a bridge event's round, a stop) ends the wait itself.
    using std::chrono::milliseconds;
    const milliseconds untilTimers =
        std::chrono::ceil<milliseconds>(lastRun_ + kTimerPeriod - calls_.now()) + milliseconds(1);
    return static_cast<unsigned>(std::clamp<long long>(untilTimers.count(), 1, kReceiveWaitMs));
}

void BacnetLoopService::runTimers() {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const Clock::time_point now = calls_.now();
    if (now - lastRun_ <= kTimerPeriod) {
        return;
    }
    lastRun_ = now;
    const seconds wholeSeconds = duration_cast<seconds>(now - secondsCounted_);
    secondsCounted_ += wholeSeconds;
    const milliseconds wholeMilliseconds = duration_cast<milliseconds>(now - millisecondsCounted_);
    millisecondsCounted_ += wholeMilliseconds;

    const auto s16 = saturate<std::uint16_t>(wholeSeconds.count());
    const auto s32 = saturate<std::uint32_t>(wholeSeconds.count());
    const auto ms16 = saturate<std::uint16_t>(wholeMilliseconds.count());
    auto call = [](const auto& fn, auto value) {
        if (fn) {
            fn(value);
        }
    };
    call(calls_.datalinkMaintenanceTimer, s16);
    call(calls_.dccTimerSeconds, s32);
    call(calls_.dlenvMaintenanceTimer, s16);
    call(calls_.covTimerSeconds, s32);
    call(calls_.deviceTimer, ms16);
    call(calls_.tsmTimerMilliseconds, ms16);
    // Notifications that a round could not send (no transaction free, the datalink refused) are tried
    // again once a second; one that waited for an answer goes as soon as the answer comes.
    call(calls_.covRounds, true);
}

}  // namespace qim::bacnetgate
