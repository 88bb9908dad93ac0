#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "apps/hmi-agent/HmiState.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::core {
class BridgeEventManager;
}
namespace qim::foundation {
class ChirpStackMqttManager;
class SystemManager;
}  // namespace qim::foundation

namespace qim::hmi {

class LedsManager;
class NetworkManager;
class ResetButtonManager;
class UBootEnvManager;

// The front-panel logic: bus events, downlinks sent, the Ethernet link and the reset button become one
// HMI state that the LEDs show; a release of the button in a window reboots or factory-resets the
// appliance, once per release.
class HmiAgent : public foundation::AbsManager {
public:
    HmiAgent(bridge::core::BridgeEventManager& events, foundation::ChirpStackMqttManager& chirpStackMqtt,
             NetworkManager& network, ResetButtonManager& resetButton, LedsManager& leds,
             foundation::SystemManager& system, UBootEnvManager& uboot, const foundation::AbsLogger& logger);
    ~HmiAgent() override = default;

    // Subscriptions and callbacks, then the first state on the LEDs; false when a subscription or a
    // registration was refused (the other inputs still work).
    bool init() override;

    void onLoraRxEvent();
    void onComRxEvent();
    void onComTxEvent();
    void onLoraTxEvent();
    void onEthernetLinkUpDownEvent(bool up);
    void onResetBtnStateChange(ResetBtnWindowState::Enum state);

    void updateState(const std::function<void(HmiState&)>& mutator);
    HmiState currentState() const;

    bool requestReboot();
    bool requestFactoryReset();

private:
    // What a change into a fired window asks for; made by the one update that saw the change.
    enum class FiredRequest { NONE, REBOOT, FACTORY_RESET };

    // The newest state, so that updates racing on several threads never leave an older one shown.
    void applyNewestState(FiredRequest request);
    bool applyState(const HmiState& state, FiredRequest request);
    void flash(const char* ledName);
    // Traffic of one kind: the first since start is logged and marked in the state; each one flashes.
    void onFirstTraffic(bool HmiState::*seen, const char* firstLine, const char* ledName);

    bridge::core::BridgeEventManager& events_;
    foundation::ChirpStackMqttManager& chirpStackMqtt_;
    NetworkManager& network_;
    ResetButtonManager& resetButton_;
    LedsManager& leds_;
    foundation::SystemManager& system_;
    UBootEnvManager& uboot_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    HmiState state_;
    mutable std::mutex stateMutex_;
    // Taken before the state mutex, never while holding it; the LED lock is taken after it is released.
    std::mutex applyMutex_;
};

}  // namespace qim::hmi
