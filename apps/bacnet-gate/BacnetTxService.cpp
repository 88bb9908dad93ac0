/*
 * Sends the node's two announcements directly on the caller's thread. Each one first selects a
 * device through DeviceIndexGuard: the routed device itself for its I-Am, index 0 for the router
 * message. If the selection fails, nothing is sent.
 */
#include "apps/bacnet-gate/BacnetTxService.h"

#include <array>

#include "apps/bacnet-gate/AbsBacnetViewModeService.h"
#include "apps/bacnet-gate/BacnetManager.h"
#include "apps/bacnet-gate/DeviceIndexGuard.h"
#include "bacnet/stack/npdu/Npdu.h"
#include "bacnet/stack/service/WhoIs.h"

namespace qim::bacnetgate {

namespace {
constexpr std::size_t kAnnounceBufferSize = 1519;
}

BacnetTxService::BacnetTxService(BacnetManager& manager)
    : manager_(manager), logger_(manager.logger().createSubLogger("tx", 0)) {}

void BacnetTxService::announceDevice(std::uint16_t index) {
    // Send_I_Am takes no device argument and speaks for the selected one, so the guard must live
    // until the call has returned.
    DeviceIndexGuard guard(manager_, index);
    // A sensor created while the manager stops is not announced: nothing is sent once it has stopped.
    if (!guard || !manager_.isLoopAlive()) {
        return;
    }
    logger_->debug() << "Announcing device " << index;
    std::array<std::uint8_t, kAnnounceBufferSize> buffer{};
    bacnet::Send_I_Am(buffer.data());
}

void BacnetTxService::announceVirtualNetwork() {
    AbsBacnetViewModeService* viewMode = manager_.viewModeService();
    // A missing view-mode service and one without a virtual network are treated alike: there is
    // nothing to announce.
    const auto network = viewMode != nullptr ? viewMode->virtualNetwork() : std::nullopt;
    if (!network) {
        return;
    }
    logger_->debug() << "Announcing virtual network " << *network;
    DeviceIndexGuard guard(manager_, 0);
    if (!guard) {
        return;
    }
    // The library reads the list up to the -1, so network 100 is passed as {100, -1}.
    const int list[] = {static_cast<int>(*network), -1};
    bacnet::Send_I_Am_Router_To_Network(list);
}

}  // namespace qim::bacnetgate
