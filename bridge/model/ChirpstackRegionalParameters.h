#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

// The regional-parameters revision of a sensor profile; its number and text are ChirpStack's
// common.RegParamsRevision ("A" .. "RP002_1_0_4"). RP002_1_0_5 is not supported.
class ChirpstackRegionalParameters {
public:
    ChirpstackRegionalParameters() = default;
    explicit ChirpstackRegionalParameters(int32_t number) : value_(number) {}

    int32_t number() const { return value_; }
    bool operator==(const ChirpstackRegionalParameters& other) const { return value_ == other.value_; }

    // One of ChirpStack's names, exactly; an unknown name is refused silently, RP002_1_0_5 with a warning.
    static std::optional<ChirpstackRegionalParameters> FromString(const std::string& text,
                                                                  const foundation::AbsLogger& logger);
    // ChirpStack's name; "A" (after a warning) for an unknown value.
    std::string toString(const foundation::AbsLogger& logger) const { return toString(*this, logger); }
    static std::string toString(ChirpstackRegionalParameters revision, const foundation::AbsLogger& logger);
    // The RegParamsRevision number; 0 (after a warning) for an unknown value.
    static int ToChirpstack(ChirpstackRegionalParameters revision, const foundation::AbsLogger& logger);
    int toChirpstack(const foundation::AbsLogger& logger) const { return ToChirpstack(*this, logger); }
    static std::optional<ChirpstackRegionalParameters> FromChirpstack(int revision,
                                                                      const foundation::AbsLogger& logger);
    // A required text member.
    static std::optional<ChirpstackRegionalParameters> FromJson(const nlohmann::json& object,
                                                                const std::string& key,
                                                                const foundation::AbsLogger& logger);

private:
    int32_t value_ = 0;
};

}  // namespace qim::bridge::model
