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
    if (!createLoggerManager()) {
        return false;
    }
    const foundation::AbsLogger& root = rootLogger();
    auto fail = [&](const char* message, const char* role) {
        root.error() << message;
        noteFailure(role);
        return false;
    };
    if (!createConfManager()) {
        return fail("Failed to initialize configuration manager", "configuration manager");
    }
    if (!createChirpStackManager()) {
        return fail("Failed to create ChirpStack manager instance", "ChirpStack manager");
    }
    if (!createMqttManager(kMqttClientId)) {
        return fail("Failed to initialize MQTT manager", "MQTT manager");
    }
    if (!createBridgeEventManager()) {
        return fail("Failed to initialize bridge event manager", "bridge event manager");
    }
    if (!createChirpStackBridgeManager()) {
        return fail("Failed to initialize ChirpStack bridge manager", "ChirpStack bridge manager");
    }
    if (!createBridgeCoreManager()) {
        return fail("Failed to initialize bridge core manager", "bridge core manager");
    }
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
