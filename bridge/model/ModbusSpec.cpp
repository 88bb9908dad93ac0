/*
 * Reads the Modbus block of a mapping field from JSON into a table type, an offset and a factor.
 * FromJsonKey finds the block and FromJson parses it; only the register type can make parsing
 * fail, since the other two have defaults.
 */
#include "bridge/model/ModbusSpec.h"

#include <nlohmann/json.hpp>

namespace qim::bridge::model {

ModbusSpec::ModbusSpec(RegisterType registerType, ModbusOffset offset, ModbusFactor factor)
    : registerType_(registerType), offset_(offset), factor_(factor) {}

// Builds a new object instead of changing other, as the class has no setters.
ModbusSpec::ModbusSpec(const ModbusSpec& other, ModbusOffset offset)
    : registerType_(other.registerType_), offset_(offset), factor_(other.factor_) {}

std::optional<ModbusSpec> ModbusSpec::FromJsonKey(const nlohmann::json& parent, const std::string& key,
                                                  const foundation::AbsLogger& logger) {
    // Tested first because at() throws for a missing key. An absent block is silent, while a
    // present block with a bad register type is an error.
    if (!parent.is_object() || !parent.contains(key)) {
        return std::nullopt;
    }
    return FromJson(parent.at(key), logger);
}

std::optional<ModbusSpec> ModbusSpec::FromJson(const nlohmann::json& modbus,
                                               const foundation::AbsLogger& logger) {
    const auto registerType = RegisterType::FromJson(modbus, "register_type", logger);
    if (!registerType) {
        logger.error() << "Invalid value from JSON key: "
                       << "register_type";
        return std::nullopt;
    }
    // A block holding only a register type thus gives offset 0 and factor 1.0.
    const auto offset = ModbusOffset::FromJson(modbus, "offset", logger);
    const auto factor = ModbusFactor::FromJson(modbus, "factor", logger);
    return ModbusSpec(*registerType, offset, factor);
}

std::ostream& operator<<(std::ostream& os, const ModbusSpec& spec) {
    return os << "ModbusSpec: {"
              << "RegisterType: " << spec.getRegisterType() << ", offset: " << spec.getOffset().getValue()
              << ", factor: " << static_cast<double>(spec.getFactor().getValue()) << "}";
}

}  // namespace qim::bridge::model
