/*
 * Reads a 16-bit register offset from JSON and prints it; FromJsonOptional keeps "not given" apart
 * from a given 0, and FromJson merges the two.
 */
#include "bridge/model/ModbusOffset.h"

#include "bridge/model/JsonFieldReader.h"
#include "bridge/model/JsonNumber.h"

namespace qim::bridge::model {

std::optional<ModbusOffset> ModbusOffset::FromJsonOptional(const nlohmann::json& object,
                                                           const std::string& key,
                                                           const foundation::AbsLogger& logger) {
    return ReadJsonField<nlohmann::json>(
        object, key,
        [](const nlohmann::json& value) {
            // The lambda takes the raw JSON value, leaving the conversion to 16 bits to
            // JsonNumberToUint16.
            return std::optional<ModbusOffset>(ModbusOffset(JsonNumberToUint16(value)));
        },
        logger, true);
}

ModbusOffset ModbusOffset::FromJson(const nlohmann::json& object, const std::string& key,
                                    const foundation::AbsLogger& logger) {
    // 0 is also the value that asks for automatic placement.
    return FromJsonOptional(object, key, logger).value_or(ModbusOffset(0));
}

std::ostream& operator<<(std::ostream& os, const ModbusOffset& offset) {
    return os << "ModbusOffset: " << offset.getValue();
}

}  // namespace qim::bridge::model
