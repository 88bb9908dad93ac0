#pragma once

#include <cstdint>
#include <optional>

#include "apps/bacnet-gate/AbsBacnetDatalinkService.h"

namespace qim::bacnetgate {

// MS/TP on the RS-485 port, at "rs485.baudrate" (default 38400), as master "bacnet.mstp.address"
// (default 1) with "bacnet.mstp.max-master" (127) and "bacnet.mstp.max-tx-per-token" (1). A stored value
// the line cannot run with (a rate MS/TP has not, a station or Max_Master outside 0..127, a station
// above Max_Master, frames per token outside 1..127) opens no datalink: one ERROR naming the key and
// the value, and setup succeeds, so that the program runs off the line instead of failing every start.
// A client's write of Max_Master or Max_Info_Frames (the Device's or the gateway's Network Port's) is
// kept in those keys before the line takes it, so that the next start runs with it too.
class BacnetDatalinkMstpService : public AbsBacnetDatalinkService {
public:
    explicit BacnetDatalinkMstpService(BacnetManager& manager);
    // The library keeps no write of the limits any more.
    ~BacnetDatalinkMstpService() override;
    BacnetDatalinkMstpService(const BacnetDatalinkMstpService&) = delete;
    BacnetDatalinkMstpService& operator=(const BacnetDatalinkMstpService&) = delete;
    bool setup() override;

private:
    bool storeLimits(std::optional<std::uint8_t> maxMaster, std::optional<std::uint8_t> maxInfoFrames) const;
    bool storing_ = false;
};

}  // namespace qim::bacnetgate
