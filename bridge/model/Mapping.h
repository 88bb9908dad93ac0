#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/model/DeviceType.h"
#include "bridge/model/FrameType.h"
#include "bridge/model/MappingField.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

class RegisterModel;

// One placed field list of a sensor profile with its brand and direction. An own-brand profile has an
// uplink mapping and a configuration mapping; a third party profile one mapping with all its fields.
class Mapping {
public:
    Mapping(DeviceType deviceType, FrameType frameType, MappingFieldList fields);

    DeviceType getDeviceType() const { return deviceType_; }
    FrameType getFrameType() const { return frameType_; }
    const MappingFieldList& getFields() const { return fields_; }

    // Sections "uplink" then "lns_metadata", placed in one block of 25.
    static std::optional<Mapping> OwnBrandUplinkFromJson(const nlohmann::json& mapping,
                                                         const foundation::AbsLogger& logger);
    // Section "config", placed in one block of 25.
    static std::optional<Mapping> OwnBrandConfigFromJson(const nlohmann::json& mapping,
                                                         const foundation::AbsLogger& logger);
    // Sections "lns_metadata", "uplink", "config", each optional, in one block of exactly their registers.
    static std::optional<Mapping> ThirdPartyFromJson(const nlohmann::json& mapping,
                                                     const foundation::AbsLogger& logger);

    // The first Modbus address of the device's block: 25 x index + 1 (uplink) or + 45001 (configuration)
    // for the own brand, 0 for third party (whose block the bridge core allocates). Empty (ERROR) for an
    // index outside 0..499, whose block would overlap another one.
    std::optional<uint16_t> getModbusBaseAddress(uint32_t indexInBrand,
                                                 const foundation::AbsLogger& logger) const;

private:
    DeviceType deviceType_;
    FrameType frameType_;
    MappingFieldList fields_;
};

// The value type of the first field named key, mappings and fields in order.
std::optional<ValueType> findMappingFieldValueType(const std::vector<Mapping>& mappings,
                                                   const std::string& key);
// The first field the register matches (key, configuration and metadata flags); null when none.
std::shared_ptr<const MappingField> findMappingField(const std::vector<Mapping>& mappings,
                                                     const RegisterModel& reg);

std::ostream& operator<<(std::ostream& os, const Mapping& mapping);

}  // namespace qim::bridge::model
