#include "apps/core-gate/CoreGateGlobalManager.h"

#include <string>

#include "bridge/core/BridgeCoreManager.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/logger/LoggerManager.h"

namespace qim::app {

namespace {
constexpr int kDefaultTrafficVerbosity = 1;
constexpr int kHighestVerbosity = 6;
}  // namespace

CoreGateGlobalManager::CoreGateGlobalManager() = default;
CoreGateGlobalManager::~CoreGateGlobalManager() = default;

int CoreGateGlobalManager::TrafficVerbosity(int stored) {
    return stored >= 0 && stored <= kHighestVerbosity ? stored : kDefaultTrafficVerbosity;
}

void CoreGateGlobalManager::stopOwnThreads() {
    if (eventsService_) {
        eventsService_->stop();
    }
}

bool CoreGateGlobalManager::init() {
    if (!createLoggerManager()) {
        noteFailure("logger manager");
    }
    if (!createConfManager()) {
        noteFailure("configuration manager");
    }
    rootLogger().info("Core-gate app starting...");
    // Without a broker yet the client keeps trying in the background and keeps the subscriptions.
    const bool mqttCreated = createMqttManager(kMqttClientId);
    if (!mqttCreated) {
        noteFailure("MQTT manager");
    }
    if (!createChirpStackMqttManager()) {
        noteFailure("ChirpStack MQTT manager");
    }
    if (!createBridgeEventManager()) {
        noteFailure("bridge event manager");
    }
    if (!createChirpStackManager()) {
        noteFailure("ChirpStack manager");
    }
    if (!createChirpStackBridgeManager()) {
        noteFailure("ChirpStack bridge manager");
    }
    if (!createBridgeCoreManager()) {
        noteFailure("bridge core manager");
    }
    const int traffic = TrafficVerbosity(getConfManager()->getValueOrDefault(
        getConfManager()->logsTrafficVerbosity, kDefaultTrafficVerbosity));
    if (getBridgeCoreManager() == nullptr) {
        noteFailure("ChirpStack events service");
    } else {
        eventsService_ = std::make_unique<ChirpStackEventsService>(
            *getLoggerManager(), traffic, getBridgeCoreManager()->getBridgeManager().getUplinkService(),
            *getChirpStackMqttManager());
        if (!eventsService_->init()) {
            noteFailure("ChirpStack events service");
        }
    }
    // In the background: the uplinks need no ChirpStack, they are stored while it is away.
    if (!startChirpStackLookup({})) {
        noteFailure("ChirpStack lookup");
    }
    // Last: the uplinks the broker held while core-gate was away come as soon as the thread runs.
    if (mqttCreated && !startMqttManager()) {
        noteFailure("MQTT manager");
    }
    return failedSteps().empty();
}

}  // namespace qim::app
