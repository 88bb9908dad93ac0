/*
 * Turns the "fields" of a mapping section into MappingField objects and prints them.
 * ListFromSection finds the section and sets the metadata flag from its name, ListFromJson
 * flattens the accepted JSON shapes into one sequence, and FromJson builds each field. One bad
 * field discards the whole list, so a section is either read in full or refused. Lists share their
 * fields as const objects, so giving a field another register offset means making a changed copy
 * with withModbusOffset.
 */
#include "bridge/model/MappingField.h"

#include <nlohmann/json.hpp>

#include "bridge/model/JsonFieldReader.h"

namespace qim::bridge::model {

namespace {
constexpr const char* kMetadataSection = "lns_metadata";

// The parser accepts any string, even an empty one. A missing member or one of another JSON type
// gives an empty result and an ERROR line, as the field is not optional.
std::optional<std::string> readText(const nlohmann::json& object, const std::string& key,
                                    const foundation::AbsLogger& logger) {
    return ReadJsonField<std::string>(
        object, key, [](const std::string& text) { return std::optional<std::string>(text); }, logger, false);
}
}  // namespace

MappingField::MappingField(FrameType frameType, std::string key, std::string name, ValueType valueType,
                           ModbusNumericType numericType, AccessMode accessMode, DataTypeUnit unit,
                           std::optional<ModbusSpec> modbus, std::optional<BacnetSpec> bacnet,
                           RegisterValue defaultValue, std::optional<RegisterValue> minValue,
                           std::optional<RegisterValue> maxValue, bool isMetadata)
    : frameType_(frameType),
      key_(std::move(key)),
      name_(std::move(name)),
      valueType_(valueType),
      numericType_(numericType),
      accessMode_(accessMode),
      unit_(std::move(unit)),
      modbus_(std::move(modbus)),
      bacnet_(std::move(bacnet)),
      defaultValue_(std::move(defaultValue)),
      minValue_(std::move(minValue)),
      maxValue_(std::move(maxValue)),
      isMetadata_(isMetadata) {}

uint16_t MappingField::getModbusRegisterCount() const {
    if (!modbus_) {
        return 0;
    }
    // The numeric type counts only for a NUMBER; a field of another type may carry a 32-bit one
    // from its profile and still take a single register.
    return valueType_ == ValueType::NUMBER && numericType_.is32Bit() ? 2 : 1;
}

MappingField MappingField::withModbusOffset(ModbusOffset offset) const {
    // Works on a copy because other lists may hold this field through a shared pointer and must
    // not see its offset change.
    MappingField placed(*this);
    // A field without a Modbus part comes back as a plain copy, and the offset is dropped.
    if (placed.modbus_) {
        placed.modbus_ = ModbusSpec(*placed.modbus_, offset);
    }
    return placed;
}

std::optional<MappingField> MappingField::FromJson(const nlohmann::json& field, FrameType frameType,
                                                   const foundation::AbsLogger& logger, bool isMetadata) {
    // The JSON member names differ from the class's: "name" supplies the key that lookups compare,
    // and "description" supplies the name.
    const auto key = readText(field, "name", logger);
    if (!key) {
        return std::nullopt;
    }
    const auto name = readText(field, "description", logger);
    if (!name) {
        return std::nullopt;
    }
    const auto valueType = ValueType::FromJson(field, "data_type", logger);
    if (!valueType) {
        logger.error() << "Invalid value from JSON key: "
                       << "data_type";
        return std::nullopt;
    }
    // Only a NUMBER needs its Modbus layout; the others take one register whatever it says.
    const auto numericType =
        ModbusNumericType::FromJsonOrDefault(field, "numeric_type", logger, *valueType != ValueType::NUMBER);
    const auto accessMode = AccessMode::FromJson(field, "access_mode", logger);
    if (!accessMode) {
        logger.error() << "Invalid value from JSON key: "
                       << "access_mode";
        return std::nullopt;
    }
    const auto unit = DataTypeUnit::FromJsonOrDefault(field, "unit", logger, true);
    // readText succeeded above, which proves that field is an object, so contains() and at() can
    // be called on it directly.
    if (!field.contains("protocol_specific")) {
        logger.error() << "Missing field: "
                       << "protocol_specific";
        return std::nullopt;
    }
    const auto& protocolSpecific = field.at("protocol_specific");
    auto modbus = ModbusSpec::FromJsonKey(protocolSpecific, "modbus", logger);
    // Logged at DEBUG only, because a field may use just one protocol; the test after both parts
    // decides whether it is refused.
    if (!modbus) {
        logger.debug() << "Invalid value from JSON key: "
                       << "modbus";
    }
    auto bacnet = BacnetSpec::FromJsonKey(protocolSpecific, "bacnet", logger);
    if (!bacnet) {
        logger.debug() << "Invalid value from JSON key: "
                       << "bacnet";
    }
    // A part that could not be read counts as absent. A field with an unreadable "modbus" and a
    // good "bacnet" is therefore kept as BACnet-only and takes 0 Modbus registers.
    if (!modbus && !bacnet) {
        logger.error() << "Field " << *key << " has neither a Modbus nor a BACnet specification";
        return std::nullopt;
    }
    // The value type decides how these three are read, so it has to be parsed before them. An
    // empty minimum or maximum does not refuse the field.
    auto defaultValue = RegisterValue::FromJsonOrDefault(field, "default_value", *valueType, logger);
    auto minValue = RegisterValue::FromJson(field, "min_value", *valueType, logger);
    auto maxValue = RegisterValue::FromJson(field, "max_value", *valueType, logger);
    return MappingField(frameType, *key, *name, *valueType, numericType, *accessMode, unit, std::move(modbus),
                        std::move(bacnet), std::move(defaultValue), std::move(minValue), std::move(maxValue),
                        isMetadata);
}

std::optional<MappingFieldList> MappingField::ListFromJson(const nlohmann::json& fields, FrameType frameType,
                                                           bool isMetadata,
                                                           const foundation::AbsLogger& logger) {
    // Points into fields instead of copying JSON, so fields must stay unchanged until the parsing
    // loop has ended.
    std::vector<const nlohmann::json*> elements;
    if (fields.is_array() || fields.is_object()) {
        // An object's members come in ascending order of their names; the names themselves are ignored.
        for (const auto& element : fields) {
            elements.push_back(&element);
        }
    } else if (!fields.is_null()) {
        // A lone string, number or boolean becomes one element, which FromJson then refuses
        // because it is not an object. A null adds no element and gives an empty list, which
        // counts as success.
        elements.push_back(&fields);
    }
    MappingFieldList list;
    list.reserve(elements.size());
    for (const auto* element : elements) {
        auto field = FromJson(*element, frameType, logger, isMetadata);
        if (!field) {
            logger.error() << "Mapping field parsing failed";
            // Fields already parsed are dropped as well: skipping only the bad one would shift the
            // automatic placement of those after it.
            return std::nullopt;
        }
        list.push_back(std::make_shared<const MappingField>(std::move(*field)));
    }
    return list;
}

std::optional<MappingFieldList> MappingField::ListFromSection(const nlohmann::json& mapping,
                                                              const std::string& sectionKey,
                                                              FrameType frameType,
                                                              const foundation::AbsLogger& logger) {
    if (!mapping.is_object() || !mapping.contains(sectionKey)) {
        logger.error() << "Missing field: " << sectionKey;
        return std::nullopt;
    }
    // A reference into mapping, not a copy; at() cannot throw here because the member was checked
    // above.
    const auto& section = mapping.at(sectionKey);
    if (!section.is_object() || !section.contains("fields")) {
        logger.error() << "Missing field: "
                       << "fields";
        return std::nullopt;
    }
    // The section name alone decides the metadata flag, which a register's match in
    // findMappingField depends on.
    return ListFromJson(section.at("fields"), frameType, sectionKey == kMetadataSection, logger);
}

uint16_t countModbusRegisters(const MappingFieldList& fields) {
    // A 32-bit NUMBER, a 16-bit NUMBER and a BACnet-only field give 2 + 1 + 0 = 3.
    uint16_t count = 0;
    for (const auto& field : fields) {
        if (field) {
            count = static_cast<uint16_t>(count + field->getModbusRegisterCount());
        }
    }
    return count;
}

// The BACnet part is not printed, so a BACnet-only field shows no protocol in the log.
std::ostream& operator<<(std::ostream& os, const MappingField& field) {
    os << "MappingField: {"
       << "regKey: " << field.getKey() << ", name: " << field.getName() << ", type: " << field.getValueType();
    if (field.getValueType() == ValueType::NUMBER) {
        os << " (" << field.getNumericType() << ")";
    }
    os << ", access: " << field.getAccessMode() << ", unit: '" << field.getUnit() << "'";
    if (field.getModbus()) {
        os << ", modbus: " << *field.getModbus();
    }
    os << ", default: " << field.getDefaultValue();
    if (field.getMinValue()) {
        os << ", min value: " << *field.getMinValue();
    }
    if (field.getMaxValue()) {
        os << ", max value: " << *field.getMaxValue();
    }
    return os << "}";
}

std::ostream& operator<<(std::ostream& os, const MappingFieldList& fields) {
    os << "[" << fields.size() << " field(s) for " << countModbusRegisters(fields) << " modbus registers]";
    for (size_t i = 0; i < fields.size(); ++i) {
        // The printed index is the position in the list, so an empty entry leaves a gap in the
        // numbering, though the size above includes it.
        if (fields[i]) {
            os << "\n  [" << i << "] " << *fields[i];
        }
    }
    return os;
}

}  // namespace qim::bridge::model
