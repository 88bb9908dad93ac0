/*
 * Sets up, starts and recognises kernel LED triggers through the attribute files of a LinuxLed.
 * The order matters: the trigger name goes first, since the kernel offers a trigger's parameters
 * only once it is selected, then configure writes them, then fire starts the run. ensure skips all
 * of this when isApplied finds the same settings in place, so a running animation is not
 * restarted.
 */
#include "apps/hmi-agent/LedTriggerConfig.h"

namespace qim::hmi {

// Goes by the cached name and reads no file. "none" never counts as applied, so ensure always goes
// on to apply it.
bool AbsLedTriggerConfig::isApplied(LinuxLed& led) {
    const auto& current = led.cachedTrigger();
    return current && *current != "none" && *current == name_;
}

bool AbsLedTriggerConfig::apply(LinuxLed& led, bool force) {
    return led.setTrigger(name_, force) && configure(led);
}

bool AbsLedTriggerConfig::ensure(LinuxLed& led, bool force) {
    if (isApplied(led)) {
        return true;
    }
    return apply(led, force) && fire(led);
}

bool AbsLedTriggerConfig::applyToLeds(const std::vector<LinuxLed*>& leds, bool force) {
    bool ok = true;
    for (auto* led : leds) {
        // The calls stand before ok, so one failed LED lowers the result without keeping the next
        // ones from being set up.
        ok = led->setTrigger(name_, force) && configure(*led) && ok;
    }
    for (auto* led : leds) {
        ok = fire(*led) && ok;
    }
    return ok;
}

OneShotLedTriggerConfig::OneShotLedTriggerConfig(std::int64_t delayOn, std::int64_t delayOff, bool invert)
    : AbsLedTriggerConfig("oneshot"),
      delayOn_(delayOn),
      delayOff_(delayOff <= 0 ? 1 : delayOff),
      invert_(invert) {}

bool OneShotLedTriggerConfig::isApplied(LinuxLed& led) {
    if (!AbsLedTriggerConfig::isApplied(led)) {
        return false;
    }
    const auto invert = led.readInt("invert");
    // An unreadable invert counts as 0, so it matches only a configuration without inversion.
    const bool invertEqual = invert ? (*invert != 0) == invert_ : !invert_;
    return led.readInt("delay_on").value_or(0) == delayOn_ &&
           led.readInt("delay_off").value_or(0) == delayOff_ && invertEqual;
}

bool OneShotLedTriggerConfig::fire(LinuxLed& led) { return led.writeText("shot", "x"); }

bool OneShotLedTriggerConfig::configure(LinuxLed& led) {
    return led.writeSigned("delay_on", delayOn_) && led.writeSigned("delay_off", delayOff_) &&
           led.writeUnsigned("invert", invert_ ? 1 : 0);
}

PatternLedTriggerConfig::PatternLedTriggerConfig(std::vector<LedPatternStep> steps, std::int64_t repeat)
    : AbsLedTriggerConfig("pattern"), steps_(std::move(steps)), repeat_(repeat) {}

// Built at the first call and kept, as steps_ does not change afterwards: {0, 1000}, {255, 1000}
// gives "0 1000 255 1000".
const std::string& PatternLedTriggerConfig::patternText() {
    if (!text_) {
        std::string text;
        for (const auto& step : steps_) {
            if (!text.empty()) {
                text += ' ';
            }
            text += std::to_string(step.brightness) + " " + std::to_string(step.duration);
        }
        text_ = std::move(text);
    }
    return *text_;
}

bool PatternLedTriggerConfig::isApplied(LinuxLed& led) {
    if (!AbsLedTriggerConfig::isApplied(led)) {
        return false;
    }
    const auto pattern = led.readText("pattern");
    const auto repeat = led.readInt("repeat");
    return pattern && *pattern == patternText() && repeat && *repeat == repeat_;
}

bool PatternLedTriggerConfig::fire(LinuxLed& led) { return led.writeText("pattern", patternText()); }

// Written before fire writes the pattern text, so that the run starts with this count.
bool PatternLedTriggerConfig::configure(LinuxLed& led) { return led.writeSigned("repeat", repeat_); }

}  // namespace qim::hmi
