/*
 * Converts a JSON number or boolean to a 16-bit integer or a float, without refusing numbers that
 * are out of range: integers wrap, floats become infinities.
 */
#include "bridge/model/JsonNumber.h"

#include <cmath>
#include <limits>

#include "foundation/util/NumberUtil.h"

namespace qim::bridge::model {

uint16_t JsonNumberToUint16(const nlohmann::json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    // is_number_integer() is also true for unsigned values, so this test comes first; 65537
    // becomes 1.
    if (value.is_number_unsigned()) {
        return static_cast<uint16_t>(value.get<uint64_t>());
    }
    // Wraps modulo 65536: -1 becomes 65535.
    if (value.is_number_integer()) {
        return static_cast<uint16_t>(static_cast<uint64_t>(value.get<int64_t>()));
    }
    const double real = value.get<double>();  // throws for a non-number
    if (std::isnan(real)) {
        return 0;
    }
    // The first literal rounds to 2^63. Casting a real that large to int64_t is undefined, so it
    // gives 0, as do infinities.
    if (real >= 9223372036854775807.0 || real <= -9223372036854775808.0) {
        return 0;
    }
    return static_cast<uint16_t>(static_cast<uint64_t>(static_cast<int64_t>(real)));
}

float JsonNumberToFloat(const nlohmann::json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0F : 0.0F;
    }
    const double real = value.get<double>();  // throws for a non-number
    if (!foundation::NumberUtil::FitsInFloat(real)) {
        return real > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(real);
}

}  // namespace qim::bridge::model
