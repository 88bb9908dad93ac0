/*
 * Joins the inputs of the front panel into one state and passes it to the LEDs. Callbacks
 * registered in init() report traffic, the Ethernet link and the reset button; those that change
 * the state go through updateState(), which edits it under one mutex and then applies the newest
 * copy under another. Traffic also flashes an LED directly, whether or not the state changed. A
 * change of the button into a fired phase additionally carries a single reboot or factory-reset
 * request along to the apply step.
 */
#include "apps/hmi-agent/HmiAgent.h"

#include "apps/hmi-agent/LedsManager.h"
#include "apps/hmi-agent/NetworkManager.h"
#include "apps/hmi-agent/ResetButtonManager.h"
#include "apps/hmi-agent/UBootEnvManager.h"
#include "bridge/core/BridgeEventManager.h"
#include "foundation/mqtt/ChirpStackMqttManager.h"
#include "foundation/sys/SystemManager.h"

namespace qim::hmi {

namespace {
// Each + matches exactly one topic level, so this covers the txack events of any application and
// device.
constexpr const char* kTxAckTopic = "application/+/device/+/event/txack";
}  // namespace

// Keeps references only, so the managers passed in must outlive the agent.
HmiAgent::HmiAgent(bridge::core::BridgeEventManager& events,
                   foundation::ChirpStackMqttManager& chirpStackMqtt, NetworkManager& network,
                   ResetButtonManager& resetButton, LedsManager& leds, foundation::SystemManager& system,
                   UBootEnvManager& uboot, const foundation::AbsLogger& logger)
    : events_(events),
      chirpStackMqtt_(chirpStackMqtt),
      network_(network),
      resetButton_(resetButton),
      leds_(leds),
      system_(system),
      uboot_(uboot),
      logger_(logger.createSubLogger("hmi/mgr", 0)) {}

// Each result goes into its own variable, so one refused registration does not keep the later ones
// from being tried, as a single && chain would.
bool HmiAgent::init() {
    const bool loraRx = events_.subscribeLoraRxEvent([this] { onLoraRxEvent(); }).has_value();
    const bool comRx = events_.subscribeComRxEvent([this] { onComRxEvent(); }).has_value();
    const bool comTx = events_.subscribeComTxEvent([this] { onComTxEvent(); }).has_value();
    const bool txAck = chirpStackMqtt_.mqttManager()
                           .subscribe(kTxAckTopic, [this](const char*, const void*, int) { onLoraTxEvent(); })
                           .has_value();
    const bool link =
        network_.registerLinkStatusChangeCallback([this](bool up) { onEthernetLinkUpDownEvent(up); });
    const bool button = resetButton_.setStateCallback(
        [this](ResetBtnWindowState::Enum state) { onResetBtnStateChange(state); });
    {
        // The link thread may already be applying a state of its own.
        std::lock_guard apply(applyMutex_);
        HmiState initial;
        {
            std::lock_guard lock(stateMutex_);
            // Restarts from the defaults; the copy lets the state mutex go before the LEDs are
            // touched.
            state_ = HmiState{};
            initial = state_;
        }
        leds_.applyHmiState(initial);
    }
    // Asked after the reset above, which may have wiped a link-up already reported by the
    // callback; a link that is down already matches the default.
    if (network_.isLinkUp()) {
        onEthernetLinkUpDownEvent(true);
    }
    return loraRx && comRx && comTx && txAck && link && button;
}

void HmiAgent::flash(const char* ledName) {
    // A name without an LED gives null and the flash is skipped.
    if (auto* led = leds_.led(ledName)) {
        leds_.flash(*led);
    }
}

// The member pointer picks which flag to mark. The flash stands outside the update, because from
// the second packet on the state no longer changes and updateState() returns early.
void HmiAgent::onFirstTraffic(bool HmiState::*seen, const char* firstLine, const char* ledName) {
    updateState([this, seen, firstLine](HmiState& s) {
        if (!(s.*seen)) {
            logger_->info(firstLine);
            s.*seen = true;
        }
    });
    flash(ledName);
}

void HmiAgent::onLoraRxEvent() {
    onFirstTraffic(&HmiState::lora, "First LoRa uplink received since boot", "a:green:debug");
}

void HmiAgent::onComRxEvent() {
    onFirstTraffic(&HmiState::com, "First building request received since boot", "e:green:debug");
}

void HmiAgent::onComTxEvent() { flash("d:orange:debug"); }

void HmiAgent::onLoraTxEvent() { flash("b:orange:debug"); }

void HmiAgent::onEthernetLinkUpDownEvent(bool up) {
    updateState([this, up](HmiState& s) {
        // A report that repeats the known state is neither logged nor applied again.
        if (s.eth != up) {
            logger_->info() << "Ethernet link is now " << (up ? "UP" : "DOWN");
            s.eth = up;
        }
    });
}

void HmiAgent::onResetBtnStateChange(ResetBtnWindowState::Enum state) {
    updateState([this, state](HmiState& s) {
        if (s.button != state) {
            logger_->info() << "RESET button window state changed to " << ResetBtnWindowState::Name(state);
            s.button = state;
        }
    });
}

HmiState HmiAgent::currentState() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

// The mutator runs with the state mutex held, so it must not call currentState() or updateState():
// the mutex is not recursive and the thread would lock itself out.
void HmiAgent::updateState(const std::function<void(HmiState&)>& mutator) {
    FiredRequest request = FiredRequest::NONE;
    {
        std::lock_guard lock(stateMutex_);
        const HmiState before = state_;
        mutator(state_);
        if (state_ == before) {
            logger_->trace("HMI state did not change");
            return;
        }
        // Only the change into a fired window asks; later changes while it stays fired (an uplink, a
        // link flap) must not reboot or reset again.
        if (state_.button != before.button) {
            if (state_.button == ResetBtnWindowState::REBOOT_WINDOW_FIRED) {
                request = FiredRequest::REBOOT;
            } else if (state_.button == ResetBtnWindowState::FACTORY_RESET_WINDOW_FIRED) {
                request = FiredRequest::FACTORY_RESET;
            }
        }
    }
    // Called after the state mutex is released, because it takes the apply mutex first and the
    // state mutex second.
    applyNewestState(request);
}

// Reads the state again once it holds the apply mutex. If one thread sets lora and another com,
// whichever applies last shows both. The request travels separately, since the button may have
// left the fired phase by then.
void HmiAgent::applyNewestState(FiredRequest request) {
    std::lock_guard apply(applyMutex_);
    applyState(currentState(), request);
}

bool HmiAgent::applyState(const HmiState& state, FiredRequest request) {
    logger_->trace() << "Joining new HMI state: " << state.toString();
    const bool ledsOk = leds_.applyHmiState(state);
    bool ok = ledsOk;
    if (request == FiredRequest::REBOOT) {
        logger_->info("Reboot requested via RESET button");
        // The request stands first in the &&, so a failed LED update cannot keep the reboot from
        // being asked for.
        ok = requestReboot() && ledsOk;
    } else if (request == FiredRequest::FACTORY_RESET) {
        logger_->info("Factory reset requested via RESET button");
        ok = requestFactoryReset() && ledsOk;
    }
    if (ok) {
        logger_->trace("HMI state updated successfully");
    } else {
        logger_->error("Failed to fully apply new HMI state");
    }
    return ok;
}

bool HmiAgent::requestReboot() {
    // Only FAILED counts as a refusal; any other result is taken as a request accepted.
    if (system_.reboot(0) == foundation::ReusableThreadResult::FAILED) {
        logger_->warn("Failed to request system reboot");
        return false;
    }
    return true;
}

bool HmiAgent::requestFactoryReset() {
    // The flag has to be set before the reboot. If that fails there is no reboot either, as the
    // appliance would merely restart without the reset the user asked for.
    if (!uboot_.setVariable("FACTORY_RESET", "1")) {
        logger_->warn("Failed to set factory reset flag in U-Boot environment");
        return false;
    }
    return requestReboot();
}

}  // namespace qim::hmi
