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

bool CoreGateGlobalManager::init() {
    if (!createLoggerManager()) {
        noteFailure("logger manager");
    }
    if (!createConfManager()) {
        noteFailure("configuration manager");
    }
    rootLogger().info("Core-gate app starting...");
    // Without a broker yet the first connection fails: the client is made again until it connects
    // (below, once everything that subscribes exists).
    const bool mqttConnecting = createMqttManager(kMqttClientId);
    if (mqttConnecting && !startMqttManager()) {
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
        return false;
    }
    eventsService_ = std::make_unique<ChirpStackEventsService>(
        *getLoggerManager(), traffic, getBridgeCoreManager()->getBridgeManager().getUplinkService(),
        *getChirpStackMqttManager());
    if (!eventsService_->init()) {
        noteFailure("ChirpStack events service");
    }
    if (!mqttConnecting || eventsService_->hasRefusedSubscriptions()) {
        getLoggerManager()->warn("MQTT broker not reached yet, trying again every " +
                                 std::to_string(kMqttRetryIntervalMs / 1000) + " s");
        catchUpWithBroker(mqttConnecting, [this]() { return eventsService_->retryRefusedSubscriptions(); });
    }
    return failedSteps().empty();
}

}  // namespace qim::app
