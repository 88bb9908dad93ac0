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

// Why a request's "config" cannot be applied: the member's key and the reason, for the client.
struct ConfigRefusal {
    std::string key;
    std::string reason;
};

// A sensor's registers as the member "config" of its JSON: one object per codec key with "value" (as a
// reader is served it now: the last-uplink register as the minutes since), "isMetadata" and, when known,
// "latestDownlinkUuid".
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
    // The configuration registers of a request's "config", typed by the configuration fields of the
    // profile's mappings. A member is {"value": v, "isMetadata": b} ("isMetadata" false when absent) or
    // the bare value v. Members that name no configuration field are left out. Nothing when "config" is
    // not an object, or when a configuration field's value cannot be used (not of the field's type,
    // outside its limits or beyond what its register holds): *refusal, when given, then names the key.
    static std::optional<std::vector<std::shared_ptr<const bridge::model::RegisterModel>>> RegistersFromJson(
        const std::string& devEui, const foundation::JsonValue& config,
        const std::vector<bridge::model::Mapping>& mappings, const foundation::AbsLogger& logger,
        ConfigRefusal* refusal = nullptr);
};

}  // namespace qim::panel
