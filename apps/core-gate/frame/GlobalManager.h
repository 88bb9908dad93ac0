#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/base/AbsManager.h"
#include "foundation/base/NotCopiableNotMovable.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::logger {
class LoggerManager;
class ProtobufLogRoute;
}  // namespace qim::logger
namespace qim::foundation {
class ConfManager;
class MqttManager;
class ChirpStackMqttManager;
}  // namespace qim::foundation
namespace qim::bridge::core {
class BridgeEventManager;
class ChirpStackManager;
class ChirpStackLookup;
class ChirpStackBridgeManager;
class BridgeCoreManager;
}  // namespace qim::bridge::core

namespace qim::app {

// The process-wide owner of a program's managers, shared by core-gate, bacnet-gate, modbus-gate and
// hmi-agent. Each program derives its own class that holds its own managers and whose init creates them
// all, in the program's order, from the steps below; each step receives the managers created before it.
// The MQTT client's network thread is started last, once every manager has made its subscriptions, so
// that what the broker held for the program's session finds them. The instance and its managers live
// until the process ends; stop ends their threads before main returns.
class GlobalManager : public foundation::NotCopiableNotMovable {
public:
    // Creates the program's instance (Program derives from GlobalManager), stores it as the process
    // instance and runs its init; true whatever init reported (read setupSucceeded). A second call
    // changes nothing and returns false with a warning. An exception thrown by init (the ChirpStack
    // connection) leaves this function, with the instance stored.
    template <class Program>
    static bool CreateInstance() {
        static_assert(std::is_base_of_v<GlobalManager, Program>);
        if (instance_ != nullptr) {
            WarnAlreadyCreated();
            return false;
        }
        instance_ = new Program();
        instance_->setupSucceeded_ = instance_->init();
        return true;
    }
    // CreateInstance for a bridge program's main: the instance as Program when its set-up succeeded;
    // otherwise (a failed or throwing step, which has written its own line) "Failed to create global
    // manager - boot failure" on standard error, the instance stopped, and null.
    template <class Program>
    static Program* CreateBridgeProgram() {
        bool ready = false;
        try {
            ready = CreateInstance<Program>() && GetInstance().setupSucceeded();
        } catch (const std::exception&) {
            ready = false;
        }
        if (!ready) {
            ReportBootFailure();
            return nullptr;
        }
        return &GetInstanceAs<Program>();
    }
    // Throws std::runtime_error ("GlobalManager instance not created"), after a line on standard error,
    // when no instance exists.
    static GlobalManager& GetInstance();
    // The instance as the program's own class; throws like GetInstance, or std::bad_cast.
    template <class Program>
    static Program& GetInstanceAs() {
        return dynamic_cast<Program&>(GetInstance());
    }
    // stop on the process instance when there is one (a set-up that threw may have left it half made).
    static void StopInstance();
    // Programs never destroy their instance; tests do, so that each case can create its own.
    static void DestroyInstance();

    ~GlobalManager() override;
    GlobalManager(const GlobalManager&) = delete;
    GlobalManager& operator=(const GlobalManager&) = delete;

    // Ends the program's work in order: the program's own threads first, then the MQTT client, whose
    // network thread is joined before this returns; then the tallied loggers tell their counts left.
    // Afterwards no callback runs, so main may return and the process's static objects go without a
    // thread still using them. A second call does nothing.
    void stop();

    // Whether every step of the set-up that counts for the program succeeded.
    bool setupSucceeded() const { return setupSucceeded_; }
    // The roles of the steps that failed, in set-up order ("bridge core manager", ...).
    const std::vector<std::string>& failedSteps() const { return failedSteps_; }

    // Null until their step has run.
    logger::LoggerManager* getLoggerManager() const { return loggerManager_.get(); }
    foundation::ConfManager* getConfManager() const { return conf_.get(); }
    foundation::MqttManager* getMqttManager() const { return mqtt_.get(); }
    foundation::ChirpStackMqttManager* getChirpStackMqttManager() const { return chirpStackMqtt_.get(); }
    bridge::core::BridgeEventManager* getBridgeEventManager() const { return events_.get(); }
    bridge::core::ChirpStackManager* getChirpStackManager() const { return chirpStack_; }
    // With the bridge steps (library app_frame; app_frame_events has none of them).
    bridge::core::ChirpStackBridgeManager* getChirpStackBridgeManager() const;
    bridge::core::BridgeCoreManager* getBridgeCoreManager() const;

    // The logger manager's root; only valid once the logger manager exists.
    const foundation::AbsLogger& rootLogger() const;

protected:
    // Out of line, so that the managers' types need not be complete where programs are created.
    GlobalManager();

    // The program's set-up: creates and initialises its managers; its result is setupSucceeded.
    virtual bool init() = 0;

    // The shared steps. Each creates its manager from the ones before it and runs its init; the result
    // is that init's. None writes a line naming its role: the programs decide what a failure means.
    // The logger manager with the standard-error threshold ERROR, and protobuf's reports routed
    // through it; the console's queued lines are written at a crash or a forced exit (ConsoleCrashGuard).
    // On failure "Failed to initialize logger manager" goes to standard error, since
    // nothing can be logged.
    bool createLoggerManager();
    // The configuration store, then the log verbosities it holds (only when it opened).
    bool createConfManager();
    // The MQTT client with the program's client id and its first connection; a broker that is not there
    // yet is not a failure (the client connects once it comes, and keeps the subscriptions made before).
    // startMqttManager starts its network thread: the programs call it after the steps that subscribe.
    bool createMqttManager(const std::string& clientId);
    bool startMqttManager();
    bool createChirpStackMqttManager();
    bool createBridgeEventManager();
    // The bridge steps (library app_frame only).
    // The process's ChirpStack connection, with the URI, token and call deadline from the configuration:
    // the channel only, no call (startChirpStackLookup finds the tenant and the application). Throws
    // ChirpStackUnusable (after its fatal line) when the URI or the token is not set.
    bool createChirpStackManager();
    // Looks ChirpStack's tenant and application up in the background until it answers, without holding
    // the start; answered runs on the lookup's thread once it has, then the bridge core's backfill of the
    // register store (tried again with the lookup's pauses until done, by this program or another), then
    // backfilled. stop ends the lookup first.
    bool startChirpStackLookup(std::function<void()> answered, std::function<void()> backfilled = {});
    // Ends the lookup (a call in flight is cancelled): before the managers its step uses go.
    void stopChirpStackLookup();
    bool createChirpStackBridgeManager();
    // The register store (opened and migrated) and the bridge services.
    bool createBridgeCoreManager();
    // The bridge programs' common start (modbus-gate, bacnet-gate): the logger, then the configuration,
    // ChirpStack, MQTT, event, ChirpStack-bridge and bridge-core steps in that order, stopping at the
    // first that fails with its ERROR line and its role noted. The MQTT network thread is not started.
    bool createBridgeProgramManagers(const std::string& mqttClientId);

    // The program's own threads that use the shared managers (modbus-gate's transports), ended first by
    // stop; none by default.
    virtual void stopOwnThreads() {}

    // Records a step that failed, for failedSteps.
    void noteFailure(const std::string& role);

private:
    static void WarnAlreadyCreated();
    static void ReportBootFailure();

    static GlobalManager* instance_;

    bool setupSucceeded_ = false;
    bool mqttStarted_ = false;
    bool stopped_ = false;
    std::vector<std::string> failedSteps_;

    std::unique_ptr<logger::LoggerManager> loggerManager_;
    std::unique_ptr<logger::ProtobufLogRoute> protobufLog_;  // protobuf's reports as WARN lines
    std::unique_ptr<foundation::ConfManager> conf_;
    std::unique_ptr<foundation::MqttManager> mqtt_;
    std::unique_ptr<foundation::ChirpStackMqttManager> chirpStackMqtt_;
    std::unique_ptr<bridge::core::BridgeEventManager> events_;
    bridge::core::ChirpStackManager* chirpStack_ = nullptr;  // the process singleton, not owned
    // Shared, so that a program without the bridge core need not see the type; stopped through
    // stopChirpStackLookup_.
    std::shared_ptr<bridge::core::ChirpStackLookup> chirpStackLookup_;
    std::function<void()> stopChirpStackLookup_;
    // Held by their base, so that a program without the bridge core (hmi-agent) need not link it.
    std::unique_ptr<foundation::AbsManager> chirpStackBridge_;  // a ChirpStackBridgeManager
    std::unique_ptr<foundation::AbsManager> bridgeCore_;        // a BridgeCoreManager
};

}  // namespace qim::app
