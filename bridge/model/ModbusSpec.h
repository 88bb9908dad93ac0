#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <ostream>
#include <string>

#include "bridge/model/ModbusFactor.h"
#include "bridge/model/ModbusOffset.h"
#include "bridge/model/RegisterType.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

// The Modbus part of a mapping field: its table, its offset in the device's block and its factor.
class ModbusSpec {
public:
    ModbusSpec(RegisterType registerType, ModbusOffset offset, ModbusFactor factor);
    // A copy of other with another offset (the block assignment's placement).
    ModbusSpec(const ModbusSpec& other, ModbusOffset offset);

    RegisterType getRegisterType() const { return registerType_; }
    ModbusOffset getOffset() const { return offset_; }
    ModbusFactor getFactor() const { return factor_; }
    bool operator==(const ModbusSpec& other) const = default;

    // Empty without a message when parent is not an object holding key.
    static std::optional<ModbusSpec> FromJsonKey(const nlohmann::json& parent, const std::string& key,
                                                 const foundation::AbsLogger& logger);
    // Empty when "register_type" is missing or refused.
    static std::optional<ModbusSpec> FromJson(const nlohmann::json& modbus,
                                              const foundation::AbsLogger& logger);

private:
    RegisterType registerType_;
    ModbusOffset offset_;
    ModbusFactor factor_;
};

std::ostream& operator<<(std::ostream& os, const ModbusSpec& spec);

}  // namespace qim::bridge::model
