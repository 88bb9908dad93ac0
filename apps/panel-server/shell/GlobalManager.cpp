/*
 * Builds the whole panel server in one fixed order and owns most of its managers through a single
 * instance. init() goes from logging and configuration through ChirpStack, MQTT and the bridge to
 * the sensors, firmware update and, last, the HTTP server. Managers get references to those built
 * before them, so the order of construction is also the order of dependency. Work that needs an
 * answering ChirpStack is packed into steps that ChirpStackAvailability runs later. stop() ends
 * the availability thread before the downlink worker.
 */
#include "apps/panel-server/shell/GlobalManager.h"

#include <exception>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/RootLogger.h"
#include "apps/panel-server/services/ChirpStackAvailability.h"
#include "apps/panel-server/services/ChirpStackEventLogManager.h"
#include "apps/panel-server/services/SensorsManager.h"
#include "apps/panel-server/services/SensorsProfilesManager.h"
#include "apps/panel-server/services/TavrinDeviceProfileManager.h"
#include "apps/panel-server/shell/AuthManager.h"
#include "apps/panel-server/shell/CommandRunner.h"
#include "apps/panel-server/shell/FwUpdateManager.h"
#include "apps/panel-server/shell/HttpServerManager.h"
#include "apps/panel-server/shell/JwtManager.h"
#include "apps/panel-server/shell/SystemLogsManager.h"
#include "apps/panel-server/shell/TimeManager.h"
#include "apps/panel-server/shell/TmpFileManager.h"
#include "apps/panel-server/shell/WebSocketManager.h"
#include "bridge/core/BridgeCoreManager.h"
#include "bridge/core/BridgeDownlinkWorker.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/BridgeManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "foundation/base/Constants.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/ProtobufLogRoute.h"
#include "foundation/mqtt/ChirpStackMqttManager.h"
#include "foundation/mqtt/MqttManager.h"
#include "foundation/sys/SystemManager.h"

namespace qim::panel {

namespace {

constexpr int kStderrThreshold = 4;  // ERROR and above
// An MQTT broker drops the older connection when a second client connects with the same id, so no
// other client of this broker may use it.
constexpr const char* kMqttClientId = "kesto-lorawan-webui";
// A ChirpStack that comes back is found within this, whatever the channel's earlier attempts.
constexpr std::chrono::seconds kChirpStackReconnectBackoff{5};

// Every change of the firmware-update status goes to the browsers as the event "fwUpdateStatus".
class WebSocketFwUpdatePush : public IFwUpdateStatusPush {
public:
    // Keeps only a reference, so the WebSocketManager must outlive this object.
    explicit WebSocketFwUpdatePush(WebSocketManager& webSocket) : webSocket_(webSocket) {}
    void sendFwUpdateStatusEvent(FwUpdateStatus::Enum status) override {
        webSocket_.sendEvent("fwUpdateStatus", FwUpdateStatus::ToJson(status));
    }

private:
    WebSocketManager& webSocket_;
};

// A manager whose set-up throws (ChirpStack unreachable) has logged why; start-up goes on without it.
template <typename Step>
void RunStep(const foundation::AbsLogger& logger, const char* role, Step&& step) {
    // Only exceptions derived from std::exception are caught; anything else still ends the
    // start-up.
    try {
        step();
    } catch (const std::exception& e) {
        logger.error() << "Failed to initialize " << role << ": " << e.what();
    }
}

}  // namespace

GlobalManager* GlobalManager::instance_ = nullptr;

GlobalManager::GlobalManager() = default;

GlobalManager::~GlobalManager() {
    // The body runs before the members are destroyed, so the logger can still be used here.
    if (loggerManager_) {
        loggerManager_->warn("Destroying GlobalManager...");
    }
    // Cleared only when it points to this object, so that GetInstance() throws afterwards instead
    // of returning a dangling reference.
    if (instance_ == this) {
        instance_ = nullptr;
    }
}

void GlobalManager::stop() {
    // Stopped first because its connected step calls release() on the downlink worker. The null
    // tests cover a stop before init() got this far, and a worker that was dropped because it did
    // not start.
    if (chirpStackAvailability_) {
        chirpStackAvailability_->stop();
    }
    // After the HTTP server: no update hands it a downlink any more; what waits stays in the store.
    if (downlinkWorker_) {
        downlinkWorker_->stop();
    }
}

bool GlobalManager::CreateInstance() {
    if (instance_ != nullptr) {
        // The instance is published before init() creates its logger, so a call in between finds
        // none and writes to stderr.
        if (instance_->loggerManager_) {
            instance_->loggerManager_->warn("GlobalManager instance already created, ignoring.");
        } else {
            std::cerr << "GlobalManager instance already created, ignoring." << std::endl;
        }
        return false;
    }
    // Set before init() runs, so that code called during the start-up can already use
    // GetInstance(). It then sees only the managers created so far.
    instance_ = new GlobalManager();
    // The result is not passed on: true from CreateInstance() means that the instance was created,
    // while serverStarted_ tells whether the server runs.
    instance_->init();
    return true;
}

GlobalManager& GlobalManager::GetInstance() {
    // Without an instance there is no logger either, hence stderr; a reference cannot stand for
    // "none", hence the exception.
    if (instance_ == nullptr) {
        std::cerr << "GlobalManager instance not created, call CreateInstance() first." << std::endl;
        throw std::runtime_error("GlobalManager instance not created");
    }
    return *instance_;
}

bool GlobalManager::init() {
    // Logging comes first because the managers below take the logger. RootLogger gets a shared_ptr
    // whose deleter does nothing, so this unique_ptr stays the sole owner and the logger is not
    // deleted twice.
    loggerManager_ = std::make_unique<logger::LoggerManager>(kStderrThreshold);
    loggerManager_->init();
    protobufLog_ = std::make_unique<logger::ProtobufLogRoute>(*loggerManager_);
    // The models write through it; the manager lives as long as the process.
    RootLogger::Set(std::shared_ptr<const foundation::AbsLogger>(loggerManager_.get(), [](const auto*) {}));
    const foundation::AbsLogger& root = *loggerManager_;

    confManager_ = std::make_unique<foundation::ConfManager>(*loggerManager_);
    confManager_->init();
    // Needs the configuration to be loaded, since build() reads the serial number, version and
    // variant from it. No push target is set yet; that follows once the WebSocketManager exists.
    globalInfo_ = std::make_unique<GlobalInfoState>(*confManager_, root);
    globalInfo_->build();
    // The configured verbosity can apply only from here on; earlier lines are logged at the level
    // the logger began with.
    confManager_->applyLogVerbosity(*loggerManager_);
    root.info("Panel-server starting...");

    systemManager_ =
        std::make_unique<foundation::SystemManager>(root, foundation::constants::RebootCommand());
    systemManager_->init();
    commandRunner_ = std::make_unique<CommandRunner>(root);

    bridge::core::ChirpStackManager::CreateInstance(*loggerManager_, *confManager_);
    // A plain pointer to ChirpStackManager's own single instance, which this class does not own.
    chirpStackManager_ = &bridge::core::ChirpStackManager::GetInstance();
    // Only the channel: the tenant and the application are found by ChirpStackAvailability's thread,
    // which does not hold the start while ChirpStack is away or does not answer.
    chirpStackManager_->setMaxReconnectBackoff(kChirpStackReconnectBackoff);
    // A throw is logged and the start goes on, so the web interface comes up without ChirpStack
    // too.
    RunStep(root, "ChirpStack manager", [this] { chirpStackManager_->open(); });

    mqttManager_ = std::make_unique<foundation::MqttManager>(*confManager_, *loggerManager_, kMqttClientId);
    mqttManager_->init();
    mqttManager_->start();
    chirpStackMqttManager_ =
        std::make_unique<foundation::ChirpStackMqttManager>(*loggerManager_, *mqttManager_);
    chirpStackMqttManager_->init();
    bridgeEventManager_ = std::make_unique<bridge::core::BridgeEventManager>(root, *mqttManager_);
    bridgeEventManager_->init();
    chirpStackBridgeManager_ = std::make_unique<bridge::core::ChirpStackBridgeManager>(
        root, *chirpStackManager_, *bridgeEventManager_);
    RunStep(root, "ChirpStack bridge manager", [this] { chirpStackBridgeManager_->init(); });
    bridgeCoreManager_ = std::make_unique<bridge::core::BridgeCoreManager>(
        *loggerManager_, *bridgeEventManager_, *chirpStackBridgeManager_);
    RunStep(root, "bridge core manager", [this] { bridgeCoreManager_->init(); });
    // The sensor updates' downlinks wait in the store until ChirpStack answers (released below).
    downlinkWorker_ = std::make_unique<bridge::core::BridgeDownlinkWorker>(
        root, bridgeCoreManager_->getBridgeDbManager(),
        bridgeCoreManager_->getBridgeManager().getDownlinkService());
    // Held before start(), so that the worker's thread has no moment in which it could send before
    // ChirpStack answers. The connected step below lifts the hold.
    downlinkWorker_->hold();
    if (downlinkWorker_->start()) {
        // The service gets a plain pointer, and only for a worker that has started. Ownership
        // stays here, so the worker must not be destroyed while updates can still reach the
        // service.
        bridgeCoreManager_->getBridgeManager().getRegistersService().setDownlinkWorker(downlinkWorker_.get());
    } else {
        // The updates then send their downlinks themselves.
        downlinkWorker_.reset();
    }
    chirpStackEventLogManager_ = std::make_unique<ChirpStackEventLogManager>(
        *loggerManager_, *bridgeEventManager_, *chirpStackManager_, *chirpStackMqttManager_);
    // Its init reads ChirpStack: it runs once ChirpStack answers (below).

    tmpFileManager_ = std::make_unique<TmpFileManager>(root);
    tmpFileManager_->init();
    systemLogsManager_ = std::make_unique<SystemLogsManager>(
        root, *tmpFileManager_, *commandRunner_,
        foundation::constants::ProgramDirectory() + "/kesto-lorawan-logs-bundler.sh");
    systemLogsManager_->init();

    authManager_ = std::make_unique<AuthManager>(*loggerManager_, *confManager_);
    authManager_->init();
    webSocketManager_ =
        std::make_unique<WebSocketManager>(*loggerManager_, bridgeCoreManager_->getBridgeDbManager(),
                                           *bridgeEventManager_, *chirpStackEventLogManager_, *confManager_);
    webSocketManager_->init();
    // From here on changes of the global info reach the browsers. GlobalInfoState keeps the plain
    // pointer, so the WebSocketManager must stay alive while changes can occur.
    globalInfo_->setPush(webSocketManager_.get());
    timeManager_ = std::make_unique<TimeManager>(root, *globalInfo_, *commandRunner_);
    timeManager_->init();
    jwtManager_ = std::make_unique<JwtManager>(root);
    jwtManager_->init();

    sensorsProfilesManager_ =
        std::make_unique<SensorsProfilesManager>(root, *chirpStackManager_, *chirpStackBridgeManager_);
    sensorsProfilesManager_->init();
    sensorsManager_ = std::make_unique<SensorsManager>(root, bridgeCoreManager_->getBridgeManager(),
                                                       *chirpStackBridgeManager_, *chirpStackEventLogManager_,
                                                       *chirpStackManager_, *sensorsProfilesManager_);
    sensorsManager_->init();
    // Only constructed here; its init() is left to the connected step, as it needs ChirpStack.
    tavrinDeviceProfileManager_ = std::make_unique<TavrinDeviceProfileManager>(root, *sensorsProfilesManager_,
                                                                               *chirpStackBridgeManager_);
    // What needs ChirpStack runs on the thread of ChirpStackAvailability once it answers: the live log's
    // downlink cache, the shipped profiles mirrored (a failure only leaves its lines), then a replace
    // left pending undone; until then the sensor and profile routes answer 503.
    ChirpStackAvailability::Steps steps;
    // Waiting downlinks are released first, then the log manager is set up, then the profiles. An
    // exception from the log manager's init() leaves the step and skips the profiles, whereas one
    // derived from std::exception in the profile manager's is caught and logged by RunStep.
    steps.connected = [this] {
        if (downlinkWorker_) {
            downlinkWorker_->release();
        }
        chirpStackEventLogManager_->init();
        RunStep(*loggerManager_, "Tavrin device profile manager",
                [this] { tavrinDeviceProfileManager_->init(); });
    };
    // This and the next step hand the sensor manager's result back to ChirpStackAvailability. They
    // run later on its thread, so sensorsManager_ has to exist before start() below.
    steps.recover = [this] { return sensorsManager_->putBackUnfinishedReplace(); };
    steps.mend = [this] { return sensorsManager_->mendInterruptedChanges(); };
    // The callback turns each reported state into the name and text held by GlobalInfoState. In
    // Ready the reported message is replaced by setAsideNote(); in the other states it is passed
    // on unchanged.
    chirpStackAvailability_ = std::make_unique<ChirpStackAvailability>(
        root, *chirpStackManager_, std::move(steps),
        [this](ChirpStackAvailability::State state, const std::string& message) {
            // Once served, what an undo could never put back is named.
            globalInfo_->setChirpStack(
                ChirpStackAvailability::Name(state),
                state == ChirpStackAvailability::State::Ready ? sensorsManager_->setAsideNote() : message);
        });
    // The three listeners dereference chirpStackAvailability_, so they are set only after it is
    // assigned. They are also set before start(), so that a signal raised during the thread's
    // first run is not missed.
    sensorsManager_->setRecoveryListener([this] { chirpStackAvailability_->recoveryNeeded(); });
    bridgeCoreManager_->getBridgeManager().getDevicesService().setUnfinishedListener(
        [this] { chirpStackAvailability_->mendNeeded(); });
    chirpStackManager_->setSilenceListener([this] { chirpStackAvailability_->lost(); });
    // Started only now because its steps and callback use the sensor, profile, log and global info
    // objects created above; moved further up, the thread could meet a null pointer.
    chirpStackAvailability_->start();
    fwUpdateManager_ =
        std::make_unique<FwUpdateManager>(root, *tmpFileManager_, *globalInfo_, *commandRunner_,
                                          RaucUpdater(foundation::constants::ProgramDirectory() + "/rauc"));
    fwUpdateManager_->init();
    // Kept as a member because setPush() is given only a plain pointer: a local object would be
    // gone when init() returns, while status changes come later.
    fwUpdatePush_ = std::make_unique<WebSocketFwUpdatePush>(*webSocketManager_);
    fwUpdateManager_->setPush(fwUpdatePush_.get());

    // The server comes last so that no request arrives before the managers above exist.
    httpServerManager_ =
        std::make_unique<HttpServerManager>(*confManager_, *loggerManager_, *webSocketManager_);
    httpServerManager_->init();
    // Kept in a member as well as returned, because CreateInstance() drops init()'s result.
    serverStarted_ = httpServerManager_->run();
    return serverStarted_;
}

}  // namespace qim::panel
