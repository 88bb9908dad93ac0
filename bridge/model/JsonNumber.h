#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>

namespace qim::bridge::model {

// Numeric mapping members ("offset", "factor") accept a JSON number or a boolean (true = 1, false = 0).
// Any other JSON type throws the JSON library's own type error, which the field reader reports.

// Integers keep their low 16 bits; reals are truncated toward zero first.
uint16_t JsonNumberToUint16(const nlohmann::json& value);
// Beyond the float range the result is an infinity.
float JsonNumberToFloat(const nlohmann::json& value);

}  // namespace qim::bridge::model
