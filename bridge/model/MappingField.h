#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/model/AccessMode.h"
#include "bridge/model/BacnetSpec.h"
#include "bridge/model/DataTypeUnit.h"
#include "bridge/model/FrameType.h"
#include "bridge/model/ModbusNumericType.h"
#include "bridge/model/ModbusSpec.h"
#include "bridge/model/RegisterValue.h"
#include "bridge/model/ValueType.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

class MappingField;
// Fields in mapping order; the order decides the automatic register placement.
using MappingFieldList = std::vector<std::shared_ptr<const MappingField>>;

// One field of a sensor profile's mapping: how a decoded value (or a configuration value) is exposed as
// a register, with its Modbus and BACnet parts (at least one of them). Immutable once built.
class MappingField {
public:
    MappingField(FrameType frameType, std::string key, std::string name, ValueType valueType,
                 ModbusNumericType numericType, AccessMode accessMode, DataTypeUnit unit,
                 std::optional<ModbusSpec> modbus, std::optional<BacnetSpec> bacnet,
                 RegisterValue defaultValue, std::optional<RegisterValue> minValue,
                 std::optional<RegisterValue> maxValue, bool isMetadata);

    FrameType getFrameType() const { return frameType_; }
    const std::string& getKey() const { return key_; }
    const std::string& getName() const { return name_; }
    ValueType getValueType() const { return valueType_; }
    ModbusNumericType getNumericType() const { return numericType_; }
    AccessMode getAccessMode() const { return accessMode_; }
    const DataTypeUnit& getUnit() const { return unit_; }
    const std::optional<ModbusSpec>& getModbus() const { return modbus_; }
    const std::optional<BacnetSpec>& getBacnet() const { return bacnet_; }
    const RegisterValue& getDefaultValue() const { return defaultValue_; }
    const std::optional<RegisterValue>& getMinValue() const { return minValue_; }
    const std::optional<RegisterValue>& getMaxValue() const { return maxValue_; }
    bool getIsMetadata() const { return isMetadata_; }

    // A configuration register, written to the sensor by downlink.
    bool isConfig() const { return frameType_ == FrameType::Downlink(); }
    // 0 without a Modbus part; 2 for a NUMBER of a 32-bit numeric type; otherwise 1.
    uint16_t getModbusRegisterCount() const;
    // The same field with its Modbus part placed at offset (the field must have a Modbus part).
    MappingField withModbusOffset(ModbusOffset offset) const;

    // One field of a section; empty (after the reasons' log lines) when it cannot be used.
    static std::optional<MappingField> FromJson(const nlohmann::json& field, FrameType frameType,
                                                const foundation::AbsLogger& logger, bool isMetadata);
    // The value of a "fields" key: an array, an object (its member values by name), null (no fields), or
    // a single value. Empty when any field fails.
    static std::optional<MappingFieldList> ListFromJson(const nlohmann::json& fields, FrameType frameType,
                                                        bool isMetadata, const foundation::AbsLogger& logger);
    // The "fields" of a required section of the mapping object; "lns_metadata" holds metadata fields.
    static std::optional<MappingFieldList> ListFromSection(const nlohmann::json& mapping,
                                                           const std::string& sectionKey, FrameType frameType,
                                                           const foundation::AbsLogger& logger);

private:
    FrameType frameType_;
    std::string key_;
    std::string name_;
    ValueType valueType_;
    ModbusNumericType numericType_;
    AccessMode accessMode_;
    DataTypeUnit unit_;
    std::optional<ModbusSpec> modbus_;
    std::optional<BacnetSpec> bacnet_;
    RegisterValue defaultValue_;
    std::optional<RegisterValue> minValue_;
    std::optional<RegisterValue> maxValue_;
    bool isMetadata_;
};

// The Modbus registers the fields need, empty entries skipped.
uint16_t countModbusRegisters(const MappingFieldList& fields);

std::ostream& operator<<(std::ostream& os, const MappingField& field);
std::ostream& operator<<(std::ostream& os, const MappingFieldList& fields);

}  // namespace qim::bridge::model
