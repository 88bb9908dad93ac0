/*
 * Turns HMI states into kernel triggers or fixed brightness on the panel's LEDs. init sets the
 * idle look; applyHmiState then compares the wanted state with lastApplied_ and acts on the change
 * of button state or status. lastApplied_ moves on only when the whole change succeeded, and flash
 * reads it to decide whether a shot may go out. The private helpers take no lock themselves and
 * rely on init or applyHmiState holding mutex_.
 */
#include "apps/hmi-agent/LedsManager.h"

#include <stdexcept>

#include "foundation/base/Constants.h"

namespace qim::hmi {

namespace {

constexpr const char* kLogo = "f:white:tavrin-logo";
constexpr const char* kEth = "g:white:eth";
constexpr const char* kLora = "h:white:lora";
constexpr const char* kCom = "i:white:com";
constexpr std::int64_t kFactoryResetPeriodMs = 500;

// periodMs is half a cycle: 255 and 500 give the text "255 500 255 0 0 500 0 0", which is 500 ms
// on and 500 ms off. The steps of duration 0 make the level jump; without them it would fade
// between the two values.
std::vector<LedPatternStep> BlinkSteps(std::uint32_t brightness, std::int64_t periodMs) {
    return {{brightness, periodMs}, {brightness, 0}, {0, periodMs}, {0, 0}};
}

}  // namespace

// A round of the idle logo takes 3 s: up from 0 to 255 in the first second, steady in the next,
// then back down to the first step's 0. leds_ is filled here and not changed afterwards, so the
// pointers led returns stay valid as long as the manager lives.
LedsManager::LedsManager(const foundation::AbsLogger& logger)
    : logger_(logger.createSubLogger("led", 0)),
      idleLogo_({{0, 1000}, {255, 1000}, {255, 1000}}, -1),
      panic_("panic"),
      // Ends on brightness 1, so that the LED stays on once the two blinks are done.
      statusTurnOn_({{1, 1000}, {1, 0}, {0, 1000}, {0, 0}, {1, 0}}, 2),
      activityFlash_(200, 0, false),
      rebootWindow_(BlinkSteps(255, 500), -1) {
    for (const auto name : foundation::constants::kLedNames) {
        leds_.push_back(std::make_unique<LinuxLed>(std::string(name), *logger_));
    }
}

LinuxLed* LedsManager::led(std::string_view name) {
    for (auto& led : leds_) {
        if (led->name() == name) {
            return led.get();
        }
    }
    return nullptr;
}

// For names fixed in this code: a missing one is a programming error and throws, where led returns
// null.
LinuxLed& LedsManager::byName(std::string_view name) {
    auto* found = led(name);
    if (found == nullptr) {
        throw std::logic_error("no LED " + std::string(name));
    }
    return *found;
}

bool LedsManager::init() {
    std::lock_guard lock(mutex_);
    lastApplied_ = HmiState{};
    // Each result has its own variable so that a failure does not skip the later groups, as &&
    // between the calls would.
    const bool logo = idleLogo_.ensure(byName(kLogo), false);
    const bool status = setStatusLeds(lastApplied_, StatusMode::STEADY);
    const bool debug = setDebugLedTriggers();
    const bool ok = logo && status && debug;
    if (!ok) {
        logger_->error("Failed to set initial state of LEDs");
    }
    return ok;
}

bool LedsManager::setDebugLedTriggers() {
    bool ok = true;
    for (const char* name : {"a:green:debug", "b:orange:debug", "d:orange:debug", "e:green:debug"}) {
        // Applied but not fired: the LED is armed with its oneshot trigger and waits for flash to
        // send a shot.
        ok = activityFlash_.apply(byName(name), false) && ok;
    }
    return panic_.apply(byName("c:red:debug"), false) && ok;
}

bool LedsManager::setStatusLeds(const HmiState& state, StatusMode mode) {
    const bool eth = setStatusLed(byName(kEth), state.eth, mode);
    const bool lora = setStatusLed(byName(kLora), state.lora, mode);
    const bool com = setStatusLed(byName(kCom), state.com, mode);
    return eth && lora && com;
}

bool LedsManager::setStatusLed(LinuxLed& led, bool on, StatusMode mode) {
    if (mode == StatusMode::STEADY) {
        return led.setBrightness(on ? led.getMaxBrightness() : 0);
    }
    if (!on) {
        return led.setBrightness(0);
    }
    const auto& trigger = led.cachedTrigger();
    // A lit LED without a trigger is left as it is. One on a trigger goes to ensure, which leaves
    // a turn-on pattern already in place alone and replaces a different one, such as the
    // factory-reset blinking.
    if ((!trigger || *trigger == "none") && led.readBrightness() != 0) {
        return true;  // already steadily on
    }
    return statusTurnOn_.ensure(led, false);
}

bool LedsManager::joinFactoryResetFeedback() {
    LinuxLed& logo = byName(kLogo);
    PatternLedTriggerConfig ledsPattern(BlinkSteps(1, kFactoryResetPeriodMs), -1);
    PatternLedTriggerConfig logoPattern(BlinkSteps(logo.getMaxBrightness(), kFactoryResetPeriodMs), -1);
    // The logo is only prepared here and started after the others, so that all nine patterns begin
    // close together.
    const bool logoSet = logoPattern.apply(logo, false);
    std::vector<LinuxLed*> others;
    for (const char* name : {"a:green:debug", "b:orange:debug", "c:red:debug", "e:green:debug",
                             "d:orange:debug", kEth, kLora, kCom}) {
        others.push_back(&byName(name));
    }
    const bool othersSet = ledsPattern.applyToLeds(others, false);
    const bool logoStarted = logoPattern.fire(logo);
    return logoSet && othersSet && logoStarted;
}

bool LedsManager::applyHmiState(const HmiState& state) {
    std::lock_guard lock(mutex_);
    if (state == lastApplied_) {
        logger_->trace("Already in desired state");
        return true;
    }
    using S = ResetBtnWindowState;
    const S::Enum previous = lastApplied_.button;
    bool ok = false;
    switch (state.button) {
        case S::IDLE:
            if (previous != S::IDLE) {
                logger_->trace("Joining idle LED feedback");
                const bool logo = idleLogo_.ensure(byName(kLogo), false);
                const bool status = setStatusLeds(state, StatusMode::STEADY);
                const bool debug = setDebugLedTriggers();
                ok = logo && status && debug;
            } else {
                logger_->trace("Updating idle LED feedback");
                ok = setStatusLeds(state, StatusMode::UPDATE);
            }
            break;
        case S::REBOOT_WINDOW:
            if (previous != S::REBOOT_WINDOW) {
                logger_->trace("Joining reboot window LED feedback");
                const bool logo = rebootWindow_.ensure(byName(kLogo), false);
                const bool status = setStatusLeds(state, StatusMode::UPDATE);
                const bool debug = setDebugLedTriggers();
                ok = logo && status && debug;
            } else {
                logger_->trace("Already in reboot window state");
                // A change of eth, lora or com alone during the window is recorded without a
                // write; the return to idle sets all three from the state it is given.
                ok = true;
            }
            break;
        case S::REBOOT_WINDOW_FIRED:
            logger_->trace("Keep LEDs on reboot window state (fired)");
            ok = true;
            break;
        case S::FACTORY_RESET_WINDOW:
            if (previous != S::FACTORY_RESET_WINDOW) {
                logger_->trace("Joining factory reset LED feedback");
                ok = joinFactoryResetFeedback();
            } else {
                logger_->trace("Already in factory reset window state");
                ok = true;
            }
            break;
        case S::FACTORY_RESET_WINDOW_FIRED:
            logger_->trace("Keep LEDs on factory reset window state (fired)");
            ok = true;
            break;
        default:
            logger_->error("Failed to set wanted LEDs state");
            break;
    }
    if (!ok) {
        logger_->error("Failed to set wanted LEDs state");
        return false;
    }
    lastApplied_ = state;
    return true;
}

void LedsManager::flash(LinuxLed& led) {
    std::lock_guard lock(mutex_);
    using S = ResetBtnWindowState;
    // Read under the lock, so that a shot cannot land between the writes of a state change.
    const auto button = lastApplied_.button;
    if (button == S::IDLE || button == S::REBOOT_WINDOW || button == S::REBOOT_WINDOW_FIRED) {
        activityFlash_.fire(led);
    }
}

}  // namespace qim::hmi
