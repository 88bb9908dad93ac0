#pragma once

#include "apps/bacnet-gate/AbsBacnetDatalinkService.h"

namespace qim::bacnetgate {

// MS/TP on the RS-485 port, at "rs485.baudrate" (default 38400), as master "bacnet.mstp.address"
// (default 1) with "bacnet.mstp.max-master" (127) and "bacnet.mstp.max-tx-per-token" (1). A stored value
// the line cannot run with (a rate MS/TP has not, a station or Max_Master outside 0..127, a station
// above Max_Master, frames per token outside 1..127) opens no datalink: one ERROR naming the key and
// the value, and setup succeeds, so that the program runs off the line instead of failing every start.
class BacnetDatalinkMstpService : public AbsBacnetDatalinkService {
public:
    explicit BacnetDatalinkMstpService(BacnetManager& manager);
    bool setup() override;
};

}  // namespace qim::bacnetgate
