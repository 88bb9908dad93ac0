#include "apps/core-gate/frame/GlobalManager.h"

#include <chrono>
#include <functional>

#include "bridge/core/BridgeCoreManager.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackLookup.h"
#include "bridge/core/ChirpStackManager.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/logger/LoggerManager.h"

// The steps and getters of the bridge core, apart from the rest of the frame: a program that links the
// frame without them needs no ChirpStack connection nor register store.
namespace qim::app {

namespace {
// The longest wait of the channel between two connection attempts: a ChirpStack that comes back is
// found within it, not after gRPC's own two minutes.
constexpr std::chrono::seconds kChirpStackReconnectBackoff{5};
}  // namespace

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
    settings.maxReconnectBackoff = kChirpStackReconnectBackoff;
    if (!bridge::core::ChirpStackManager::CreateInstance(*loggerManager_, std::move(settings))) {
        return false;
    }
    chirpStack_ = &bridge::core::ChirpStackManager::GetInstance();
    try {
        chirpStack_->open();
    } catch (const bridge::core::ChirpStackUnusable& e) {
        // Read once at the start: nothing can be tried until the settings are made and the program
        // started again.
        loggerManager_->createSubLogger("chirp", 0)->fatal(e.line());
        throw;
    }
    return true;
}

bool GlobalManager::startChirpStackLookup(std::function<void()> answered, std::function<void()> backfilled) {
    if (chirpStack_ == nullptr || !chirpStack_->isOpen()) {
        return false;
    }
    chirpStackLookup_ =
        std::make_shared<bridge::core::ChirpStackLookup>(*loggerManager_, *chirpStack_, &conf_->db());
    stopChirpStackLookup_ = [lookup = chirpStackLookup_] { lookup->stop(); };
    // What the register store's older sensors lack is asked of ChirpStack once it answers, by whichever
    // bridge program gets to it first.
    std::function<bool()> pending;
    if (bridgeCore_) {
        pending = [core = getBridgeCoreManager(), backfilled = std::move(backfilled)] {
            if (!core->backfillPendingDevices()) {
                return false;
            }
            if (backfilled) {
                backfilled();
            }
            return true;
        };
    }
    chirpStackLookup_->start(std::move(answered), std::move(pending));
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

bool GlobalManager::createBridgeProgramManagers(const std::string& mqttClientId) {
    if (!createLoggerManager()) {
        return false;
    }
    const foundation::AbsLogger& root = rootLogger();
    const struct Step {
        std::function<bool()> create;
        const char* message;
        const char* role;
    } steps[] = {
        {[this] { return createConfManager(); }, "Failed to initialize configuration manager",
         "configuration manager"},
        {[this] { return createChirpStackManager(); }, "Failed to create ChirpStack manager instance",
         "ChirpStack manager"},
        {[&] { return createMqttManager(mqttClientId); }, "Failed to initialize MQTT manager",
         "MQTT manager"},
        {[this] { return createBridgeEventManager(); }, "Failed to initialize bridge event manager",
         "bridge event manager"},
        {[this] { return createChirpStackBridgeManager(); }, "Failed to initialize ChirpStack bridge manager",
         "ChirpStack bridge manager"},
        {[this] { return createBridgeCoreManager(); }, "Failed to initialize bridge core manager",
         "bridge core manager"},
    };
    for (const Step& step : steps) {
        if (!step.create()) {
            root.error() << step.message;
            noteFailure(step.role);
            return false;
        }
    }
    return true;
}

}  // namespace qim::app
