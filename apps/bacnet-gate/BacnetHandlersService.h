#pragma once

#include <cstdint>
#include <memory>

#include "bacnet/stack/Types.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::foundation {
class ConfManager;
}

namespace qim::bacnetgate {

class BacnetManager;

// Chooses the BACnet services bacnet-gate answers, refuses ReinitializeDevice itself, leaves
// DeviceCommunicationControl open at the gateway and gives the gateway its local network number.
class BacnetHandlersService {
public:
    BacnetHandlersService(BacnetManager& manager, foundation::ConfManager& conf);
    virtual ~BacnetHandlersService() = default;
    BacnetHandlersService(const BacnetHandlersService&) = delete;
    BacnetHandlersService& operator=(const BacnetHandlersService&) = delete;

    // Both steps below; true only when both are.
    bool setup();
    // False only when the gateway device cannot be selected.
    bool registerServiceHandlers();
    // False without a valid "bacnet.gateway.network": the node then answers no What-Is-Network-Number.
    bool configureNetworkLayer();
    // Every request, whatever its state and password, gets Error services /
    // optional-functionality-not-supported; nothing is restarted. Neither the password nor any byte
    // of the request is logged.
    void onReinitializeDevice(std::uint8_t* request, std::uint16_t length, bacnet::BACNET_ADDRESS* src,
                              bacnet::BACNET_CONFIRMED_SERVICE_DATA* serviceData);

private:
    BacnetManager& manager_;
    foundation::ConfManager& conf_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
};

}  // namespace qim::bacnetgate
