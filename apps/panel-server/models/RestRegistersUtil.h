#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bridge/model/Mapping.h"
#include "bridge/model/RegisterModel.h"
#include "bridge/model/RegisterValue.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {
class JsonValue;
}

namespace qim::panel {

// A sensor's registers as the member "config" of its JSON: one object per codec key with "value",
// "isMetadata" and, when known, "latestDownlinkUuid".
class RestRegistersUtil {
public:
    RestRegistersUtil() = delete;

    // Registers sharing a codec key write into one member, the later one's value winning.
    static void RegistersToJson(
        const std::vector<std::shared_ptr<const bridge::model::RegisterModel>>& registers,
        nlohmann::json& object);
    // "value" as a JSON boolean, number or string after the value's type.
    static void WriteValueToJson(const bridge::model::RegisterValue& value, const std::string& name,
                                 nlohmann::json& object);
    // The configuration registers of a request's "config", typed by the profile's mappings. Members the
    // mappings do not know, or whose entry is malformed, are left out; nothing only when "config" is not
    // an object.
    static std::optional<std::vector<std::shared_ptr<const bridge::model::RegisterModel>>> RegistersFromJson(
        const std::string& devEui, const foundation::JsonValue& config,
        const std::vector<bridge::model::Mapping>& mappings, const foundation::AbsLogger& logger);
};

}  // namespace qim::panel
