/*
 * Reads and writes the attribute files of one LED in the LED-class folder, for the trigger
 * configurations and LedsManager. Typed reads build on readText and writes on writeText; a value
 * that cannot be used comes back empty. The trigger last written and the maximum brightness are
 * kept in memory, so that repeated changes need fewer file accesses.
 */
#include "apps/hmi-agent/LinuxLed.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "foundation/base/Constants.h"
#include "foundation/util/FileUtil.h"

namespace qim::hmi {

using foundation::FileUtil;

LinuxLed::LinuxLed(std::string name, const foundation::AbsLogger& parent)
    : name_(std::move(name)), logger_(parent.createSubLogger(name_, 0)) {}

std::string LinuxLed::attributePath(const std::string& attribute) const {
    // The folder constant ends with the separator.
    return foundation::constants::SysClassLedsFolder() + name_ + "/" + attribute;
}

std::optional<std::string> LinuxLed::readText(const std::string& attribute) const {
    auto text = FileUtil::ReadFile(attributePath(attribute), *logger_, true);
    if (text) {
        // Leading white space has to go because from_chars in readInt does not skip it: " 255"
        // would fail to parse.
        const auto first =
            std::find_if(text->begin(), text->end(), [](unsigned char c) { return std::isspace(c) == 0; });
        text->erase(text->begin(), first);
    }
    return text;
}

std::optional<std::int64_t> LinuxLed::readInt(const std::string& attribute) const {
    const auto text = readText(attribute);
    if (!text) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // Parsing stops at the first character that is not a digit, so "255" followed by a line break
    // gives 255. Empty text and a number beyond 64 bits are errors.
    if (ec != std::errc() || end == text->data()) {
        logger_->error() << "Failed to parse " << *text << " as int";
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint64_t> LinuxLed::readNonNegative(const std::string& attribute) const {
    const auto value = readInt(attribute);
    if (!value) {
        return std::nullopt;
    }
    if (*value < 0) {
        logger_->error() << "Negative value read from " << attribute;
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(*value);
}

bool LinuxLed::writeText(const std::string& attribute, const std::string& text) const {
    return FileUtil::WriteFile(attributePath(attribute), text, *logger_);
}

bool LinuxLed::writeUnsigned(const std::string& attribute, std::uint64_t value) const {
    return writeText(attribute, std::to_string(value));
}

bool LinuxLed::writeSigned(const std::string& attribute, std::int64_t value) const {
    return writeText(attribute, std::to_string(value));
}

// Without force, the write is skipped when the cache already has the name. The cache knows only
// this object's writes; force is for when something else may have changed the trigger.
bool LinuxLed::setTrigger(const std::string& trigger, bool force) {
    if (!force && trigger_ == trigger) {
        return true;
    }
    if (!writeText("trigger", trigger)) {
        return false;
    }
    // Only after a successful write, so that a failed one is tried again at the next call.
    trigger_ = trigger;
    return true;
}

std::uint32_t LinuxLed::getMaxBrightness() {
    // 0 stands for not known yet, so a failed read is repeated at the next call.
    if (maxBrightness_ == 0) {
        const auto value = readNonNegative("max_brightness");
        maxBrightness_ = value ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, UINT32_MAX)) : 0;
    }
    return maxBrightness_;
}

// An unreadable brightness counts as 0, that is, as dark.
std::uint32_t LinuxLed::readBrightness() const {
    const auto value = readNonNegative("brightness");
    return value ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, UINT32_MAX)) : 0;
}

bool LinuxLed::setBrightness(std::uint32_t value) {
    // The trigger goes first, since a running one would go on changing the brightness set here.
    if (!setTrigger("none", false)) {
        return false;
    }
    // Limited to what the LED can do: 300 on an LED with a maximum of 255 writes 255.
    return writeUnsigned("brightness", std::min(value, getMaxBrightness()));
}

}  // namespace qim::hmi
