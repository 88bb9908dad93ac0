#include "apps/bacnet-gate/BacnetGateGlobalManager.h"

#include "apps/bacnet-gate/BacnetManager.h"
#include "bridge/core/BridgeCoreManager.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/BridgeManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/logger/LoggerManager.h"

namespace qim::bacnetgate {

BacnetGateGlobalManager::BacnetGateGlobalManager() = default;

BacnetGateGlobalManager::~BacnetGateGlobalManager() { stopOwnThreads(); }

void BacnetGateGlobalManager::stopOwnThreads() {
    if (bacnet_) {
        bacnet_->stop();
    }
}

bool BacnetGateGlobalManager::init() {
    if (!createBridgeProgramManagers(kMqttClientId)) {
        return false;
    }
    const foundation::AbsLogger& root = rootLogger();
    auto fail = [&](const char* message, const char* role) {
        root.error() << message;
        noteFailure(role);
        return false;
    };
    auto& core = *getBridgeCoreManager();
    bacnet_ =
        std::make_unique<BacnetManager>(*getConfManager(), core.getBridgeDbManager(), core.getBridgeManager(),
                                        *getBridgeEventManager(), *getChirpStackBridgeManager(), root);
    if (!bacnet_->init()) {
        return fail("Failed to initialize BACnet manager", "BACnet manager");
    }
    // Last: the subscriptions are made, so nothing the broker held for the session is missed.
    if (!startMqttManager()) {
        return fail("Failed to start MQTT manager", "MQTT manager");
    }
    root.trace() << "All managers have been initialised.";
    return true;
}

}  // namespace qim::bacnetgate
