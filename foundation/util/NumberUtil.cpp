/*
 * Narrows doubles to float, uint64 and int32, settling the range before each cast because C++
 * leaves casting an out-of-range double undefined. ToFloat and ToUint64 ask the same Fits tests
 * that callers can use, so a test and its conversion cannot disagree.
 */
#include "foundation/util/NumberUtil.h"

#include <cmath>

namespace qim::foundation {

namespace {
// 2^64, exactly representable as a double.
constexpr double kTwoTo64 = 18446744073709551616.0;
}  // namespace

bool NumberUtil::FitsInFloat(double value) {
    return !std::isfinite(value) || (value >= -kMaxFloat && value <= kMaxFloat);
}

std::optional<float> NumberUtil::ToFloat(double value) {
    if (!FitsInFloat(value)) {
        return std::nullopt;
    }
    return static_cast<float>(value);
}

float NumberUtil::ClampToFloat(double value) {
    if (std::isfinite(value)) {
        if (value > kMaxFloat) {
            return static_cast<float>(kMaxFloat);
        }
        if (value < -kMaxFloat) {
            return static_cast<float>(-kMaxFloat);
        }
    }
    return static_cast<float>(value);
}

bool NumberUtil::FitsInUint64(double value) {
    // The upper bound is exclusive: 2^64 is one more than the largest uint64.
    return std::isfinite(value) && value >= 0.0 && value < kTwoTo64;
}

std::int32_t NumberUtil::SaturateToInt32(double value) {
    // NaN is sorted out first, since it fails both comparisons below and would otherwise reach the
    // cast.
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 2147483647.0) {
        return INT32_MAX;
    }
    if (value <= -2147483648.0) {
        return INT32_MIN;
    }
    return static_cast<std::int32_t>(value);
}

std::optional<std::uint64_t> NumberUtil::ToUint64(double value) {
    if (!FitsInUint64(value)) {
        return std::nullopt;
    }
    // Doubles at or above 2^52 are whole already, so rounding never reaches 2^64.
    return static_cast<std::uint64_t>(std::round(value));
}

}  // namespace qim::foundation
