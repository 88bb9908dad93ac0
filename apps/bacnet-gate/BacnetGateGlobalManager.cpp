#include "apps/bacnet-gate/BacnetGateGlobalManager.h"

#include "apps/bacnet-gate/BacnetManager.h"
#include "bridge/core/BridgeCoreManager.h"
#include "bridge/core/BridgeDownlinkWorker.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/BridgeManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/logger/LoggerManager.h"

namespace qim::bacnetgate {

BacnetGateGlobalManager::BacnetGateGlobalManager() = default;

BacnetGateGlobalManager::~BacnetGateGlobalManager() {
    stopChirpStackLookup();
    stopOwnThreads();
}

void BacnetGateGlobalManager::stopOwnThreads() {
    if (bacnet_) {
        bacnet_->stop();
    }
    if (downlinks_) {
        downlinks_->stop();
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
    // A client's write is answered once stored; its downlink goes out from the worker's thread once
    // ChirpStack has answered the lookup (the last step).
    downlinks_ = std::make_unique<bridge::core::BridgeDownlinkWorker>(
        root, core.getBridgeDbManager(), core.getBridgeManager().getDownlinkService());
    downlinks_->hold();
    if (!downlinks_->start()) {
        return fail("Failed to initialize BACnet manager", "BACnet manager");
    }
    bacnet_ =
        std::make_unique<BacnetManager>(*getConfManager(), core.getBridgeDbManager(), core.getBridgeManager(),
                                        *getBridgeEventManager(), *getChirpStackBridgeManager(), root);
    bacnet_->setDownlinkWorker(downlinks_.get());
    if (!bacnet_->init()) {
        return fail("Failed to initialize BACnet manager", "BACnet manager");
    }
    // Last: the subscriptions are made, so nothing the broker held for the session is missed.
    if (!startMqttManager()) {
        return fail("Failed to start MQTT manager", "MQTT manager");
    }
    // The objects are served from the store meanwhile; those of sensors stored by an older version are
    // added once the backfill has made their rows.
    if (!startChirpStackLookup([this] { downlinks_->release(); },
                               [this, waiting = core.devicesWaitingForBacnetObjectsAtOpen()] {
                                   bacnet_->addMissingObjects(waiting);
                               })) {
        return fail("Failed to start the ChirpStack lookup", "ChirpStack lookup");
    }
    root.trace() << "All managers have been initialised.";
    return true;
}

}  // namespace qim::bacnetgate
