/*
 * Turns a JSON member into a scale factor and prints it; FromJson adds the default of 1.0 on top
 * of FromJsonOptional, which reports absence as empty.
 */
#include "bridge/model/ModbusFactor.h"

#include "bridge/model/JsonFieldReader.h"
#include "bridge/model/JsonNumber.h"
#include "bridge/model/RegisterValue.h"

namespace qim::bridge::model {

std::optional<ModbusFactor> ModbusFactor::FromJsonOptional(const nlohmann::json& object,
                                                           const std::string& key,
                                                           const foundation::AbsLogger& logger) {
    return ReadJsonField<nlohmann::json>(
        object, key,
        [](const nlohmann::json& value) {
            // No range is checked here, so 0 passes; the decoders RegValueFromDbWords refuse it
            // before they divide.
            return std::optional<ModbusFactor>(ModbusFactor(JsonNumberToFloat(value)));
        },
        logger, true);
}

ModbusFactor ModbusFactor::FromJson(const nlohmann::json& object, const std::string& key,
                                    const foundation::AbsLogger& logger) {
    // 1.0 leaves value and raw word equal.
    return FromJsonOptional(object, key, logger).value_or(ModbusFactor(1.0F));
}

std::ostream& operator<<(std::ostream& os, const ModbusFactor& factor) {
    return os << "ModbusFactor: " << formatFixed(static_cast<double>(factor.getValue()));
}

}  // namespace qim::bridge::model
