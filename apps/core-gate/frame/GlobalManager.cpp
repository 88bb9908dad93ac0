/*
 * Builds and ends the managers that the programs share, one step at a time, and keeps the pointer
 * to the one process instance. A step hands its manager references to earlier ones and returns
 * what its init reported; the manager stays stored even when init fails. Those earlier pointers
 * are dereferenced unchecked, so the logger, the configuration and the MQTT client must be created
 * in that order, and the two managers that use the client after it. Stopping ends threads but
 * frees nothing: the managers go with the instance.
 */
#include "apps/core-gate/frame/GlobalManager.h"

#include <iostream>
#include <stdexcept>

#include "bridge/core/BridgeEventManager.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/logger/ConsoleCrashGuard.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/ProtobufLogRoute.h"
#include "foundation/logger/TalliedLogger.h"
#include "foundation/mqtt/ChirpStackMqttManager.h"
#include "foundation/mqtt/MqttManager.h"

namespace qim::app {

namespace {
// Lines of level ERROR and above go to standard error.
constexpr int kStderrThreshold = 4;
}  // namespace

GlobalManager* GlobalManager::instance_ = nullptr;

void GlobalManager::WarnAlreadyCreated() {
    // The instance can exist without a logger, when its init has not reached that step or threw
    // before it.
    if (instance_->loggerManager_) {
        instance_->loggerManager_->warn("GlobalManager instance already created, ignoring.");
    } else {
        std::cerr << "GlobalManager instance already created, ignoring." << std::endl;
    }
}

GlobalManager& GlobalManager::GetInstance() {
    if (instance_ == nullptr) {
        std::cerr << "GlobalManager instance not created, call CreateInstance() first." << std::endl;
        throw std::runtime_error("GlobalManager instance not created");
    }
    return *instance_;
}

void GlobalManager::StopInstance() {
    if (instance_ != nullptr) {
        instance_->stop();
    }
}

void GlobalManager::DestroyInstance() {
    delete instance_;
    instance_ = nullptr;
}

GlobalManager::GlobalManager() = default;

// The members are destroyed after this body in reverse order of declaration, so the logger manager
// outlives the managers that were given it.
GlobalManager::~GlobalManager() {
    if (loggerManager_) {
        loggerManager_->warn("Destroying GlobalManager singleton instance");
    }
    if (instance_ == this) {
        instance_ = nullptr;
    }
}

const foundation::AbsLogger& GlobalManager::rootLogger() const {
    if (!loggerManager_) {
        // A caller reporting a failed start can catch this and write to standard error instead.
        throw std::logic_error("GlobalManager: no logger manager yet");
    }
    return *loggerManager_;
}

void GlobalManager::noteFailure(const std::string& role) { failedSteps_.push_back(role); }

void GlobalManager::ReportBootFailure() {
    std::cerr << "Failed to create global manager - boot failure" << std::endl;
    StopInstance();
}

bool GlobalManager::createLoggerManager() {
    // The lines before a crash or a forced exit are the ones that explain it.
    logger::ConsoleCrashGuard::Install();
    loggerManager_ = std::make_unique<logger::LoggerManager>(kStderrThreshold);
    if (!loggerManager_->init()) {
        std::cerr << "Failed to initialize logger manager" << std::endl;
        return false;
    }
    protobufLog_ = std::make_unique<logger::ProtobufLogRoute>(*loggerManager_);
    return true;
}

bool GlobalManager::createConfManager() {
    conf_ = std::make_unique<foundation::ConfManager>(*loggerManager_);
    if (!conf_->init()) {
        return false;
    }
    conf_->applyLogVerbosity(*loggerManager_);
    return true;
}

bool GlobalManager::createMqttManager(const std::string& clientId) {
    mqtt_ = std::make_unique<foundation::MqttManager>(*conf_, *loggerManager_, clientId);
    return mqtt_->init();
}

bool GlobalManager::startMqttManager() {
    // Remembered so that stop touches only a client whose start succeeded; a missing client counts
    // as a failed start.
    mqttStarted_ = mqtt_ && mqtt_->start();
    return mqttStarted_;
}

void GlobalManager::stopChirpStackLookup() {
    // Empty until startChirpStackLookup has set it; calling an empty std::function would throw.
    if (stopChirpStackLookup_) {
        stopChirpStackLookup_();
    }
}

void GlobalManager::stop() {
    if (stopped_) {
        return;
    }
    // Set before the work, so that a call made again from within it, say by stopOwnThreads,
    // returns at once.
    stopped_ = true;
    // Nothing it would start once ChirpStack answers is wanted any more.
    stopChirpStackLookup();
    stopOwnThreads();
    if (mqttStarted_) {
        mqtt_->stop();
        mqttStarted_ = false;
    }
    // What clients caused after the last line of its kind: nothing adds to the counts any more.
    logger::TalliedLogger::TellAllUntold();
}

bool GlobalManager::createChirpStackMqttManager() {
    chirpStackMqtt_ = std::make_unique<foundation::ChirpStackMqttManager>(*loggerManager_, *mqtt_);
    return chirpStackMqtt_->init();
}

bool GlobalManager::createBridgeEventManager() {
    events_ = std::make_unique<bridge::core::BridgeEventManager>(*loggerManager_, *mqtt_);
    return events_->init();
}

}  // namespace qim::app
