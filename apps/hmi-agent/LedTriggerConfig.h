#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/hmi-agent/LinuxLed.h"

namespace qim::hmi {

// One step of the kernel's pattern trigger: the brightness moves linearly to the next step's value
// during duration; a duration of 0 jumps.
struct LedPatternStep {
    std::uint32_t brightness = 0;
    std::int64_t duration = 0;  // milliseconds
};

// A kernel LED trigger with its parameters: whether an LED already runs it, how to set it up, how to
// start it. The kernel animates the LED; the program only writes the parameters.
class AbsLedTriggerConfig {
public:
    explicit AbsLedTriggerConfig(std::string name) : name_(std::move(name)) {}
    virtual ~AbsLedTriggerConfig() = default;

    const std::string& name() const { return name_; }

    virtual bool isApplied(LinuxLed& led);
    virtual bool fire(LinuxLed& led) = 0;
    virtual bool configure(LinuxLed& led) = 0;

    // The trigger, then its parameters; not started.
    bool apply(LinuxLed& led, bool force);
    // Left alone when already running; otherwise applied and started.
    bool ensure(LinuxLed& led, bool force);
    // All set up first, then all started, so that their blinking keeps in step.
    bool applyToLeds(const std::vector<LinuxLed*>& leds, bool force);

private:
    std::string name_;
};

// A trigger given by its name only ("none", "panic").
class SimpleLedTriggerConfig : public AbsLedTriggerConfig {
public:
    using AbsLedTriggerConfig::AbsLedTriggerConfig;
    bool fire(LinuxLed&) override { return true; }
    bool configure(LinuxLed&) override { return true; }
};

// The kernel's "oneshot": each shot lights the LED delayOn ms, then ignores shots for delayOff ms.
class OneShotLedTriggerConfig : public AbsLedTriggerConfig {
public:
    // A delayOff of 0 or less becomes 1.
    OneShotLedTriggerConfig(std::int64_t delayOn, std::int64_t delayOff, bool invert);
    bool isApplied(LinuxLed& led) override;
    bool fire(LinuxLed& led) override;
    bool configure(LinuxLed& led) override;

private:
    std::int64_t delayOn_;
    std::int64_t delayOff_;
    bool invert_;
};

// The kernel's "pattern"; repeat -1 runs it for ever. Writing the pattern text starts it.
class PatternLedTriggerConfig : public AbsLedTriggerConfig {
public:
    PatternLedTriggerConfig(std::vector<LedPatternStep> steps, std::int64_t repeat);
    bool isApplied(LinuxLed& led) override;
    bool fire(LinuxLed& led) override;
    bool configure(LinuxLed& led) override;
    // "brightness duration" of every step, joined by single spaces.
    const std::string& patternText();

private:
    std::vector<LedPatternStep> steps_;
    std::int64_t repeat_;
    std::optional<std::string> text_;
};

}  // namespace qim::hmi
