#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "apps/hmi-agent/HmiState.h"
#include "apps/hmi-agent/LedTriggerConfig.h"
#include "apps/hmi-agent/LinuxLed.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::hmi {

// The nine front-panel LEDs: turns each HMI state into LED settings and flashes the activity LEDs.
// Every change is serialised by one lock; callers must not hold a lock of their own that this waits on.
class LedsManager : public foundation::AbsManager {
public:
    explicit LedsManager(const foundation::AbsLogger& logger);
    ~LedsManager() override = default;

    // All LEDs to their idle state; false (after "Failed to set initial state of LEDs") when any write
    // failed, the others being done all the same.
    bool init() override;
    // False (after "Failed to set wanted LEDs state") when a write failed; the state is then applied again
    // in full at the next change.
    bool applyHmiState(const HmiState& state);
    // One activity flash, except in the factory-reset states, whose common blinking it would disturb.
    void flash(LinuxLed& led);
    // The LED by its LED-class name; null for a name not on the panel.
    LinuxLed* led(std::string_view name);

private:
    enum class StatusMode { STEADY, UPDATE };

    bool setDebugLedTriggers();
    bool setStatusLeds(const HmiState& state, StatusMode mode);
    bool setStatusLed(LinuxLed& led, bool on, StatusMode mode);
    bool joinFactoryResetFeedback();
    LinuxLed& byName(std::string_view name);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::vector<std::unique_ptr<LinuxLed>> leds_;
    PatternLedTriggerConfig idleLogo_;
    SimpleLedTriggerConfig panic_;
    PatternLedTriggerConfig statusTurnOn_;
    OneShotLedTriggerConfig activityFlash_;
    PatternLedTriggerConfig rebootWindow_;
    HmiState lastApplied_;
    std::mutex mutex_;
};

}  // namespace qim::hmi
