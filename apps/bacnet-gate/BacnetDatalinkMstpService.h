#pragma once

#include "apps/bacnet-gate/AbsBacnetDatalinkService.h"

namespace qim::bacnetgate {

// MS/TP on the RS-485 port, at "rs485.baudrate" (default 38400), as master "bacnet.mstp.address"
// (default 1) with "bacnet.mstp.max-master" (127) and "bacnet.mstp.max-tx-per-token" (1).
class BacnetDatalinkMstpService : public AbsBacnetDatalinkService {
public:
    explicit BacnetDatalinkMstpService(BacnetManager& manager);
    bool setup() override;
};

}  // namespace qim::bacnetgate
