#pragma once

#include "apps/bacnet-gate/AbsBacnetDatalinkService.h"

namespace qim::bacnetgate {

// BACnet/IP on UDP "bacnet.ip.port" (default 47808) of the Ethernet interface end0.
class BacnetDatalinkIpService : public AbsBacnetDatalinkService {
public:
    explicit BacnetDatalinkIpService(BacnetManager& manager);
    bool setup() override;
};

}  // namespace qim::bacnetgate
