#include "apps/bacnet-gate/BacnetObjService.h"

#include "apps/bacnet-gate/BacnetManager.h"

namespace qim::bacnetgate {

BacnetObjService::BacnetObjService(BacnetManager& manager, bridge::core::BridgeEventManager& events)
    : manager_(manager), events_(events), logger_(manager.logger().createSubLogger("obj", 0)) {}

bool BacnetObjService::init() { return true; }

}  // namespace qim::bacnetgate
