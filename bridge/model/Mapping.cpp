/*
 * Builds placed mappings from the sections of a profile document and looks fields up in them. Each
 * builder reads its sections with MappingField::ListFromSection, passes the fields in a fixed
 * order to layoutMappingFields and wraps the placed list in a Mapping. The own-brand builders give
 * up when a section fails, while the third-party one goes on with the sections it could read.
 * getModbusBaseAddress turns a device index into the start of that device's block, and the two
 * find functions scan mappings and fields in order for the first match.
 */
#include "bridge/model/Mapping.h"

#include <nlohmann/json.hpp>

#include "bridge/model/DeviceIndex.h"
#include "bridge/model/RegisterLayout.h"
#include "bridge/model/RegisterModel.h"

namespace qim::bridge::model {

namespace {
// The stride between own-brand devices: changing it moves the registers of every device except
// index 0.
constexpr uint32_t kOwnBrandBlockSize = 25;
constexpr uint32_t kUplinkBase = 1;
constexpr uint32_t kConfigBase = 45001;

void append(MappingFieldList& to, const MappingFieldList& from) {
    to.insert(to.end(), from.begin(), from.end());
}
}  // namespace

Mapping::Mapping(DeviceType deviceType, FrameType frameType, MappingFieldList fields)
    : deviceType_(deviceType), frameType_(frameType), fields_(std::move(fields)) {}

std::optional<Mapping> Mapping::OwnBrandUplinkFromJson(const nlohmann::json& mapping,
                                                       const foundation::AbsLogger& logger) {
    const auto uplink = MappingField::ListFromSection(mapping, "uplink", FrameType::Uplink(), logger);
    if (!uplink) {
        logger.error() << "Error: JSON mapping parsing uplink fields failed.";
        return std::nullopt;
    }
    const auto metadata = MappingField::ListFromSection(mapping, "lns_metadata", FrameType::Uplink(), logger);
    if (!metadata) {
        logger.error() << "Error: JSON mapping parsing metadata failed.";
        return std::nullopt;
    }
    // Metadata goes after the uplink fields. The list order decides the automatic placement, so
    // swapping the two could move registers.
    MappingFieldList fields = *uplink;
    append(fields, *metadata);
    auto placed = layoutMappingFields(fields, DeviceType(DeviceType::TAVRIN), logger);
    if (!placed) {
        logger.warn() << "Uplink mapping computation failed";
        return std::nullopt;
    }
    return Mapping(DeviceType(DeviceType::TAVRIN), FrameType::Uplink(), std::move(*placed));
}

std::optional<Mapping> Mapping::OwnBrandConfigFromJson(const nlohmann::json& mapping,
                                                       const foundation::AbsLogger& logger) {
    const auto config = MappingField::ListFromSection(mapping, "config", FrameType::Downlink(), logger);
    if (!config) {
        logger.error() << "Error: JSON mapping parsing downlink fields failed.";
        return std::nullopt;
    }
    auto placed = layoutMappingFields(*config, DeviceType(DeviceType::TAVRIN), logger);
    if (!placed) {
        logger.warn() << "Downlink mapping computation failed";
        return std::nullopt;
    }
    return Mapping(DeviceType(DeviceType::TAVRIN), FrameType::Downlink(), std::move(*placed));
}

std::optional<Mapping> Mapping::ThirdPartyFromJson(const nlohmann::json& mapping,
                                                   const foundation::AbsLogger& logger) {
    const auto metadata = MappingField::ListFromSection(mapping, "lns_metadata", FrameType::Uplink(), logger);
    // A section that cannot be read is logged and left out, and the remaining ones are still used.
    if (!metadata) {
        logger.info() << "Error: JSON mapping parsing metadata failed.";
    }
    const auto uplink = MappingField::ListFromSection(mapping, "uplink", FrameType::Uplink(), logger);
    if (!uplink) {
        logger.info() << "Error: JSON mapping parsing uplink fields failed.";
    }
    const auto config = MappingField::ListFromSection(mapping, "config", FrameType::Downlink(), logger);
    if (!config) {
        logger.info() << "Error: JSON mapping parsing downlink fields failed.";
    }
    // Stays empty when none of the three sections could be read; the layout step still runs on it.
    MappingFieldList fields;
    // Pointers avoid copying the three optionals. Metadata leads here, whereas it comes last in
    // the own-brand uplink mapping.
    for (const auto* section : {&metadata, &uplink, &config}) {
        if (*section) {
            append(fields, **section);
        }
    }
    auto placed = layoutMappingFields(fields, DeviceType(DeviceType::THIRD_PARTY), logger);
    if (!placed) {
        logger.warn() << "Third party mapping computation failed";
        return std::nullopt;
    }
    // One mapping holds both directions, so its frame type says Uplink even with configuration
    // fields inside; MappingField::isConfig() tells them apart.
    return Mapping(DeviceType(DeviceType::THIRD_PARTY), FrameType::Uplink(), std::move(*placed));
}

std::optional<uint16_t> Mapping::getModbusBaseAddress(uint32_t indexInBrand,
                                                      const foundation::AbsLogger& logger) const {
    // The index is checked for third party too, before the fixed 0 is returned.
    if (!checkDeviceIndexInBrand(indexInBrand, logger)) {
        return std::nullopt;
    }
    if (!deviceType_.isOwnBrand()) {
        return 0;
    }
    // Index 2 gives 50, so uplink starts at 51 and configuration at 45051. The highest index, 499,
    // gives 12475 and so 12476 and 57476, which still fit in 16 bits.
    const auto blockStart = static_cast<uint16_t>(kOwnBrandBlockSize * indexInBrand);
    const uint32_t base = frameType_ == FrameType::Downlink() ? kConfigBase : kUplinkBase;
    return static_cast<uint16_t>(blockStart + base);
}

// With the [uplink, configuration] order built by MappingModel, a key present in both resolves to
// the uplink field's type.
std::optional<ValueType> findMappingFieldValueType(const std::vector<Mapping>& mappings,
                                                   const std::string& key) {
    for (const auto& mapping : mappings) {
        for (const auto& field : mapping.getFields()) {
            if (field && field->getKey() == key) {
                return field->getValueType();
            }
        }
    }
    return std::nullopt;
}

std::shared_ptr<const MappingField> findMappingField(const std::vector<Mapping>& mappings,
                                                     const RegisterModel& reg) {
    for (const auto& mapping : mappings) {
        for (const auto& field : mapping.getFields()) {
            if (field && reg.matchesMappingField(*field)) {
                // The returned pointer shares ownership, so the field stays valid after the
                // mappings are gone.
                return field;
            }
        }
    }
    return nullptr;
}

std::ostream& operator<<(std::ostream& os, const Mapping& mapping) {
    return os << "Mapping{ Device type:" << DeviceType::ToString(mapping.getDeviceType()) << ","
              << "\n"
              << mapping.getFields() << "}";
}

}  // namespace qim::bridge::model
