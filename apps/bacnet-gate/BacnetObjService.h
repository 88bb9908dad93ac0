#pragma once

#include <memory>

#include "foundation/base/NotCopiableNotMovable.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::core {
class BridgeEventManager;
}

namespace qim::bacnetgate {

class BacnetManager;

// Keeps the BACnet side of the registers in step with the bridge database: the register objects and
// virtual devices, their refresh and the write path back to the sensors. The gateway device alone
// for now: it holds no object yet.
class BacnetObjService : public foundation::NotCopiableNotMovable {
public:
    BacnetObjService(BacnetManager& manager, bridge::core::BridgeEventManager& events);

    // Called by BacnetManager::start; nothing to install while no register object exists.
    bool init();

private:
    BacnetManager& manager_;
    bridge::core::BridgeEventManager& events_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
};

}  // namespace qim::bacnetgate
