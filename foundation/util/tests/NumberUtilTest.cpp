/*
 * Holds the narrowing of doubles to float, unsigned 64-bit and signed 32-bit values to tables of
 * edge cases. One row's input goes to a conversion and, for float and uint64, also to the matching
 * range predicate, so the two must agree on what fits. Input out of range gives an empty optional
 * from the To functions and the nearest limit from the clamping and saturating ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "foundation/util/NumberUtil.h"

using qim::foundation::NumberUtil;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The largest finite float, so rows can compare clamped results exactly.
constexpr float kF = 3.4028234663852886e38f;

TEST(NumberUtilFloat, Table) {
    struct Case {
        const char* name;
        double value;
        std::optional<float> toFloat;
        float clamped;
    };
    // Infinity counts as a float value and passes through unclamped, while the finite 3.5e38 lies
    // beyond kF and is clamped to it.
    const Case kCases[] = {
        {"beyond range", 3.5e38, std::nullopt, kF},
        {"below range", -1e39, std::nullopt, -kF},
        {"largest float", 3.4028234663852886e38, kF, kF},
        {"one and a half", 1.5, 1.5f, 1.5f},
        {"rounds to nearest", 0.1, 0.1f, 0.1f},
        {"infinity", kInf, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()},
        {"minus infinity", -kInf, -std::numeric_limits<float>::infinity(),
         -std::numeric_limits<float>::infinity()},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NumberUtil::ToFloat(c.value), c.toFloat);
        EXPECT_EQ(NumberUtil::ClampToFloat(c.value), c.clamped);
        EXPECT_EQ(NumberUtil::FitsInFloat(c.value), c.toFloat.has_value());
    }
    // NaN is unequal to itself, so a table row with EXPECT_EQ could not pass; it is checked apart
    // with isnan.
    const auto nan = NumberUtil::ToFloat(kNaN);
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
    EXPECT_TRUE(std::isnan(NumberUtil::ClampToFloat(kNaN)));
    EXPECT_TRUE(NumberUtil::FitsInFloat(kNaN));
}

TEST(NumberUtilUint64, Table) {
    struct Case {
        const char* name;
        double value;
        std::optional<std::uint64_t> want;
    };
    // The sign is judged before rounding: -0.2 is refused although it would round to 0, while -0.0
    // gives 0. Near 2^64 doubles lie 2048 apart, so 18446744073709549568 is the last one that
    // fits.
    const Case kCases[] = {
        {"small negative", -0.2, std::nullopt},
        {"minus half", -0.5, std::nullopt},
        {"negative zero", -0.0, 0u},
        {"rounds down", 0.4, 0u},
        {"half away from zero", 0.5, 1u},
        {"two and a half", 2.5, 3u},
        {"ten to the nineteenth", 1e19, 10000000000000000000u},
        {"two to the 63", 9223372036854775808.0, 9223372036854775808u},
        {"largest below 2^64", 18446744073709549568.0, 18446744073709549568u},
        {"two to the 64", 1.8446744073709552e19, std::nullopt},
        {"nan", kNaN, std::nullopt},
        {"infinity", kInf, std::nullopt},
        {"minus infinity", -kInf, std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NumberUtil::ToUint64(c.value), c.want);
        EXPECT_EQ(NumberUtil::FitsInUint64(c.value), c.want.has_value());
    }
}

TEST(NumberUtilInt32, Table) {
    struct Case {
        const char* name;
        double value;
        std::int32_t want;
    };
    // NaN has no nearest limit and gives 0. The minimum is written as -2147483647 - 1 because
    // 2147483648 alone does not fit a 32-bit int.
    const Case kCases[] = {
        {"truncates toward zero", 2.9, 2},
        {"negative truncates toward zero", -2.9, -2},
        {"largest", 2147483647.0, 2147483647},
        {"above the range", 2147483648.5, 2147483647},
        {"smallest", -2147483648.0, -2147483647 - 1},
        {"below the range", -2147483649.0, -2147483647 - 1},
        {"nan", kNaN, 0},
        {"infinity", kInf, 2147483647},
        {"minus infinity", -kInf, -2147483647 - 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NumberUtil::SaturateToInt32(c.value), c.want);
    }
}

}  // namespace
