#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <ostream>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace api {
class DeviceProfile;
}

namespace qim::foundation {
class JsonValue;
}

namespace qim::bridge::model {

// Whether configuration downlinks to the devices of a profile are sent confirmed; kept in the
// ChirpStack device profile as the tag "CONFIRM_DOWNLINKS".
class ConfirmDownlinks {
public:
    explicit ConfirmDownlinks(bool value = false) : value_(value) {}

    bool getValue() const { return value_; }
    bool operator==(const ConfirmDownlinks& other) const { return value_ == other.value_; }

    // "TRUE" or "FALSE".
    std::string ToTagText() const;
    // "TRUE" and "FALSE" give their value; any other text gives false after a warning.
    static ConfirmDownlinks FromTagText(const std::string& text, const foundation::AbsLogger& logger);

    // Sets (or replaces) the tag of the device profile.
    void ToChirpstack(api::DeviceProfile& profile) const;
    // Empty when the profile has no such tag.
    static std::optional<ConfirmDownlinks> FromChirpstack(const api::DeviceProfile& profile,
                                                          const foundation::AbsLogger& logger);
    static ConfirmDownlinks FromChirpstackOrFalse(const api::DeviceProfile& profile,
                                                  const foundation::AbsLogger& logger);

    // A boolean member of a mapping document.
    static std::optional<ConfirmDownlinks> FromJson(const nlohmann::json& object, const std::string& key,
                                                    const foundation::AbsLogger& logger,
                                                    bool optionalField = false);
    // A boolean member of a REST body; every refusal is one WARN line.
    static std::optional<ConfirmDownlinks> FromJson(const foundation::JsonValue& object,
                                                    const std::string& key,
                                                    const foundation::AbsLogger& logger);
    static ConfirmDownlinks FromJsonOrFalse(const foundation::JsonValue& object, const std::string& key,
                                            const foundation::AbsLogger& logger);

private:
    bool value_;
};

std::ostream& operator<<(std::ostream& os, const ConfirmDownlinks& confirm);

}  // namespace qim::bridge::model
