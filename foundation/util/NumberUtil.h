#pragma once

#include <cstdint>
#include <optional>

namespace qim::foundation {

// Range-checked conversions of doubles into the narrower types of register values.
class NumberUtil {
public:
    NumberUtil() = delete;

    // The largest finite float, 3.4028234663852886e38.
    static constexpr double kMaxFloat = 3.4028234663852886e38;

    // NaN, the infinities and values within [-kMaxFloat, kMaxFloat] round to the nearest float;
    // other finite values give no value.
    static std::optional<float> ToFloat(double value);
    // As ToFloat, but finite values beyond the range give -kMaxFloat or kMaxFloat.
    static float ClampToFloat(double value);
    static bool FitsInFloat(double value);
    // Rounded to nearest, halves away from zero; no value for NaN, infinities, negatives (-0.0 is not
    // negative, -0.2 is) and values of 2^64 or more.
    static std::optional<std::uint64_t> ToUint64(double value);
    static bool FitsInUint64(double value);
    // Truncated toward zero and saturated at the ends of the 32-bit range; NaN gives 0.
    static std::int32_t SaturateToInt32(double value);
};

}  // namespace qim::foundation
