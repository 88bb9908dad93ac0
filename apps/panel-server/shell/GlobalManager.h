#pragma once

#include <memory>
#include <optional>

#include "apps/panel-server/shell/GlobalInfoState.h"
#include "foundation/base/NotCopiableNotMovable.h"

namespace qim::logger {
class LoggerManager;
class ProtobufLogRoute;
}  // namespace qim::logger
namespace qim::foundation {
class ConfManager;
class MqttManager;
class ChirpStackMqttManager;
class SystemManager;
}  // namespace qim::foundation
namespace qim::bridge::core {
class BridgeCoreManager;
class BridgeDownlinkWorker;
class BridgeEventManager;
class ChirpStackBridgeManager;
class ChirpStackManager;
}  // namespace qim::bridge::core

namespace qim::panel {

class AuthManager;
class ChirpStackEventLogManager;
class CommandRunner;
class FwUpdateManager;
class IFwUpdateStatusPush;
class HttpServerManager;
class JwtManager;
class SystemLogsManager;
class TimeManager;
class TmpFileManager;
class WebSocketManager;
class SensorsProfilesManager;
class SensorsManager;
class TavrinDeviceProfileManager;
class ChirpStackAvailability;

// panel-server's process-wide owner of its managers: it builds them in their fixed order, each from the
// ones before it, starts the web server and hands the managers out. It also keeps the global info.
// The instance lives until the process ends.
class GlobalManager : public foundation::NotCopiableNotMovable {
public:
    // Creates the instance (reachable before its managers are built) and runs the start-up; true whatever
    // the start-up reported. A second call: a warning and false.
    static bool CreateInstance();
    // Throws std::runtime_error "GlobalManager instance not created" (after a line on standard error)
    // before CreateInstance.
    static GlobalManager& GetInstance();

    ~GlobalManager() override;
    // Ends the threads of its own that outlive the HTTP server's (before the program's static objects go).
    void stop();

    // Whether the web server started in time (the last step of the start-up).
    bool serverStarted() const { return serverStarted_; }

    logger::LoggerManager& getLoggerManager() const { return *loggerManager_; }
    foundation::ConfManager& getConfManager() const { return *confManager_; }
    foundation::SystemManager& getSystemManager() const { return *systemManager_; }
    // The operating system's commands of the managers below, each within its time limit.
    CommandRunner& getCommandRunner() const { return *commandRunner_; }
    bridge::core::ChirpStackManager& getChirpStackManager() const { return *chirpStackManager_; }
    foundation::MqttManager& getMqttManager() const { return *mqttManager_; }
    foundation::ChirpStackMqttManager& getChirpStackMqttManager() const { return *chirpStackMqttManager_; }
    bridge::core::BridgeEventManager& getBridgeEventManager() const { return *bridgeEventManager_; }
    bridge::core::ChirpStackBridgeManager& getChirpStackBridgeManager() const {
        return *chirpStackBridgeManager_;
    }
    bridge::core::BridgeCoreManager& getBridgeCoreManager() const { return *bridgeCoreManager_; }
    ChirpStackEventLogManager& getChirpStackEventLogManager() const { return *chirpStackEventLogManager_; }
    AuthManager& getAuthManager() const { return *authManager_; }
    JwtManager& getJwtManager() const { return *jwtManager_; }
    HttpServerManager& getHttpServerManager() const { return *httpServerManager_; }
    WebSocketManager& getWebSocketManager() const { return *webSocketManager_; }
    SensorsProfilesManager& getSensorsProfilesManager() const { return *sensorsProfilesManager_; }
    SensorsManager& getSensorsManager() const { return *sensorsManager_; }
    TavrinDeviceProfileManager& getTavrinDeviceProfileManager() const { return *tavrinDeviceProfileManager_; }
    TmpFileManager& getTmpFileManager() const { return *tmpFileManager_; }
    SystemLogsManager& getSystemLogsManager() const { return *systemLogsManager_; }
    TimeManager& getTimeManager() const { return *timeManager_; }
    FwUpdateManager& getFwUpdateManager() const { return *fwUpdateManager_; }
    // Whether the sensor and profile routes can be served: ChirpStack found, no import left to undo.
    ChirpStackAvailability& getChirpStackAvailability() const { return *chirpStackAvailability_; }

    std::optional<GlobalInfoData> getGlobalInfo() const { return globalInfo_->get(); }
    void setRebootNeeded() { globalInfo_->setRebootNeeded(); }
    void setRebootInProgress() { globalInfo_->setRebootInProgress(); }
    void setRebootFailed() { globalInfo_->setRebootFailed(); }
    bool updateProductVariant(const foundation::ProductVariant& variant) {
        return globalInfo_->updateProductVariant(variant);
    }

private:
    GlobalManager();
    bool init();

    static GlobalManager* instance_;

    bool serverStarted_ = false;
    std::unique_ptr<logger::LoggerManager> loggerManager_;
    std::unique_ptr<logger::ProtobufLogRoute> protobufLog_;  // protobuf's reports as WARN lines
    std::unique_ptr<foundation::ConfManager> confManager_;
    std::unique_ptr<GlobalInfoState> globalInfo_;
    std::unique_ptr<foundation::SystemManager> systemManager_;
    std::unique_ptr<CommandRunner> commandRunner_;
    bridge::core::ChirpStackManager* chirpStackManager_ = nullptr;  // a process singleton of its own
    std::unique_ptr<foundation::MqttManager> mqttManager_;
    std::unique_ptr<foundation::ChirpStackMqttManager> chirpStackMqttManager_;
    std::unique_ptr<bridge::core::BridgeEventManager> bridgeEventManager_;
    std::unique_ptr<bridge::core::ChirpStackBridgeManager> chirpStackBridgeManager_;
    std::unique_ptr<bridge::core::BridgeCoreManager> bridgeCoreManager_;
    // Sends the configuration downlinks of the sensor updates, once ChirpStack answers (the one record of
    // the store's pending downlinks, shared with the gates).
    std::unique_ptr<bridge::core::BridgeDownlinkWorker> downlinkWorker_;
    std::unique_ptr<ChirpStackEventLogManager> chirpStackEventLogManager_;
    std::unique_ptr<TmpFileManager> tmpFileManager_;
    std::unique_ptr<SystemLogsManager> systemLogsManager_;
    std::unique_ptr<AuthManager> authManager_;
    std::unique_ptr<WebSocketManager> webSocketManager_;
    std::unique_ptr<TimeManager> timeManager_;
    std::unique_ptr<JwtManager> jwtManager_;
    std::unique_ptr<IFwUpdateStatusPush> fwUpdatePush_;  // the websocket's "fwUpdateStatus" event
    std::unique_ptr<FwUpdateManager> fwUpdateManager_;
    std::unique_ptr<HttpServerManager> httpServerManager_;
    std::unique_ptr<SensorsProfilesManager> sensorsProfilesManager_;
    std::unique_ptr<SensorsManager> sensorsManager_;
    std::unique_ptr<TavrinDeviceProfileManager> tavrinDeviceProfileManager_;
    // Last: its thread uses the managers above, and ends before they do.
    std::unique_ptr<ChirpStackAvailability> chirpStackAvailability_;
};

}  // namespace qim::panel
