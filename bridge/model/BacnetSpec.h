#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "bridge/model/BacnetObjectType.h"
#include "bridge/model/RegisterValueUnit.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

// The BACnet part of a mapping field: the object type serving it and its engineering unit.
class BacnetSpec {
public:
    explicit BacnetSpec(BacnetObjectType objectType, RegisterValueUnit unit = RegisterValueUnit());

    BacnetObjectType getObjectType() const { return objectType_; }
    RegisterValueUnit getUnit() const { return unit_; }
    bool operator==(const BacnetSpec& other) const = default;

    // Empty without a message unless parent's member key is an object; empty with a warning when its
    // "object_type" is missing, not a text or unknown.
    static std::optional<BacnetSpec> FromJsonKey(const nlohmann::json& parent, const std::string& key,
                                                 const foundation::AbsLogger& logger);

private:
    BacnetObjectType objectType_;
    RegisterValueUnit unit_;
};

}  // namespace qim::bridge::model
