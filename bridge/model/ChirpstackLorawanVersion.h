#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

// The LoRaWAN MAC version of a sensor profile; its number is ChirpStack's common.MacVersion.
class ChirpstackLorawanVersion {
public:
    enum Enum : int32_t { V1_0_0 = 0, V1_0_1 = 1, V1_0_2 = 2, V1_0_3 = 3, V1_0_4 = 4, V1_1_0 = 5 };

    ChirpstackLorawanVersion(Enum value = V1_0_0) : value_(value) {}  // NOLINT: implicit on purpose
    explicit ChirpstackLorawanVersion(int32_t number) : value_(static_cast<Enum>(number)) {}

    Enum value() const { return value_; }
    int32_t number() const { return static_cast<int32_t>(value_); }
    bool operator==(const ChirpstackLorawanVersion& other) const { return value_ == other.value_; }

    // "1.0.0" .. "1.0.4", "1.1.0"; anything else is refused with a warning.
    static std::optional<ChirpstackLorawanVersion> FromString(const std::string& text,
                                                              const foundation::AbsLogger& logger);
    // The text; for an unknown value (after warnings) ChirpStack's name of LORAWAN_1_0_0.
    static std::string ToString(ChirpstackLorawanVersion version, const foundation::AbsLogger& logger);
    // The MacVersion number; 0 (after a warning) for an unknown value.
    static int ToChirpstack(ChirpstackLorawanVersion version, const foundation::AbsLogger& logger);
    int toChirpstack(const foundation::AbsLogger& logger) const { return ToChirpstack(*this, logger); }
    static std::optional<ChirpstackLorawanVersion> FromChirpstack(int macVersion,
                                                                  const foundation::AbsLogger& logger);
    // A required text member.
    static std::optional<ChirpstackLorawanVersion> FromJson(const nlohmann::json& object,
                                                            const std::string& key,
                                                            const foundation::AbsLogger& logger);

private:
    Enum value_;
};

}  // namespace qim::bridge::model
