/*
 * Reads the BACnet part of a mapping field from parsed JSON. The object type decides whether there
 * is a result at all, while the unit can only refine it: a missing or unusable unit leaves the
 * default one in place.
 */
#include "bridge/model/BacnetSpec.h"
#include "foundation/util/JsonValue.h"

#include <nlohmann/json.hpp>

namespace qim::bridge::model {

BacnetSpec::BacnetSpec(BacnetObjectType objectType, RegisterValueUnit unit)
    : objectType_(objectType), unit_(unit) {}

std::optional<BacnetSpec> BacnetSpec::FromJsonKey(const nlohmann::json& parent, const std::string& key,
                                                  const foundation::AbsLogger& logger) {
    if (!parent.is_object() || !parent.contains(key) || !parent.at(key).is_object()) {
        return std::nullopt;
    }
    const auto& bacnet = parent.at(key);
    const std::string objectTypeKey = "object_type";
    if (!bacnet.contains(objectTypeKey)) {
        logger.warn() << "BACnet spec missing required key '" << objectTypeKey << "'";
        return std::nullopt;
    }
    if (!bacnet.at(objectTypeKey).is_string()) {
        logger.warn() << "BACnet spec key '" << objectTypeKey << "' is not a string";
        return std::nullopt;
    }
    const auto objectType = BacnetObjectType::FromString(bacnet.at(objectTypeKey).get<std::string>(), logger);
    if (!objectType) {
        return std::nullopt;
    }
    // Keeps its default when the key is absent or holds a non-integer such as 62.0 or "62";
    // neither case is logged here or rejects the spec.
    RegisterValueUnit unit;
    const auto it = bacnet.find("bacnet_unit_type_id");
    if (it != bacnet.end()) {
        // Must be tested before is_number_integer, which nlohmann also answers true for unsigned
        // numbers. The clamp below turns 18446744073709551615 into INT64_MAX, where a bare cast
        // would give -1.
        if (it->is_number_unsigned()) {
            const auto number = it->get<uint64_t>();
            unit = RegisterValueUnit::FromJsonValue(
                number > INT64_MAX ? INT64_MAX : static_cast<int64_t>(number), logger);
        } else if (it->is_number_integer()) {
            unit = RegisterValueUnit::FromJsonValue(it->get<int64_t>(), logger);
        }
    }
    return BacnetSpec(*objectType, unit);
}

}  // namespace qim::bridge::model
