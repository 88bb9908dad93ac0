#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::hmi {

// One LED of the Linux LED class, driven through the attribute files of its sysfs folder. It caches what
// only this program changes (the trigger it wrote, the maximum brightness); nothing else is remembered.
class LinuxLed {
public:
    LinuxLed(std::string name, const foundation::AbsLogger& parent);
    virtual ~LinuxLed() = default;
    LinuxLed(const LinuxLed&) = delete;
    LinuxLed& operator=(const LinuxLed&) = delete;

    const std::string& name() const { return name_; }
    const foundation::AbsLogger& logger() const { return *logger_; }
    std::string attributePath(const std::string& attribute) const;

    // Failures are logged by the file operations and give no value or false.
    std::optional<std::string> readText(const std::string& attribute) const;
    std::optional<std::int64_t> readInt(const std::string& attribute) const;
    // A negative value logs "Negative value read from <attribute>" and gives no value.
    std::optional<std::uint64_t> readNonNegative(const std::string& attribute) const;
    bool writeText(const std::string& attribute, const std::string& text) const;
    bool writeUnsigned(const std::string& attribute, std::uint64_t value) const;
    bool writeSigned(const std::string& attribute, std::int64_t value) const;

    // Without force, a trigger equal to the one this program last wrote is not written again.
    bool setTrigger(const std::string& trigger, bool force);
    const std::optional<std::string>& cachedTrigger() const { return trigger_; }
    // 0 while "max_brightness" cannot be read.
    std::uint32_t getMaxBrightness();
    std::uint32_t readBrightness() const;
    // Trigger "none", then the value capped at the maximum brightness (0 while that is unknown).
    bool setBrightness(std::uint32_t value);

private:
    std::string name_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::uint32_t maxBrightness_ = 0;
    std::optional<std::string> trigger_;
};

}  // namespace qim::hmi
