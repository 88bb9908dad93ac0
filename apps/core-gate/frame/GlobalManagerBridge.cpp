#include "apps/core-gate/frame/GlobalManager.h"

#include "bridge/core/BridgeCoreManager.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/logger/LoggerManager.h"

// The steps and getters of the bridge core, apart from the rest of the frame: a program that links the
// frame without them needs no ChirpStack connection nor register store.
namespace qim::app {

bridge::core::ChirpStackBridgeManager* GlobalManager::getChirpStackBridgeManager() const {
    return static_cast<bridge::core::ChirpStackBridgeManager*>(chirpStackBridge_.get());
}

bridge::core::BridgeCoreManager* GlobalManager::getBridgeCoreManager() const {
    return static_cast<bridge::core::BridgeCoreManager*>(bridgeCore_.get());
}

bool GlobalManager::createChirpStackManager() {
    bridge::core::ChirpStackSettings settings;
    settings.uri = conf_->getOptionalValue(conf_->chirpstackGrpcUri);
    settings.apiToken = conf_->getValueOrDefault(conf_->chirpstackApiToken, std::string());
    if (const auto timeoutMs = conf_->db().getValue<int>(bridge::core::kChirpStackGrpcTimeoutMsKey)) {
        settings.callTimeoutMs = *timeoutMs;
    }
    if (!bridge::core::ChirpStackManager::CreateInstance(*loggerManager_, std::move(settings))) {
        return false;
    }
    chirpStack_ = &bridge::core::ChirpStackManager::GetInstance();
    chirpStack_->init();
    return true;
}

bool GlobalManager::createChirpStackBridgeManager() {
    if (chirpStack_ == nullptr) {
        return false;
    }
    chirpStackBridge_ =
        std::make_unique<bridge::core::ChirpStackBridgeManager>(*loggerManager_, *chirpStack_, *events_);
    return chirpStackBridge_->init();
}

bool GlobalManager::createBridgeCoreManager() {
    if (!chirpStackBridge_) {
        return false;
    }
    bridgeCore_ = std::make_unique<bridge::core::BridgeCoreManager>(*loggerManager_, *events_,
                                                                    *getChirpStackBridgeManager());
    return bridgeCore_->init();
}

}  // namespace qim::app
