/*
 * Converts between register values and the 16-bit words sent over Modbus. Encoding multiplies by
 * the factor, limits the result to the numeric type, and splits its 32-bit pattern into a high and
 * a low word. Decoding joins or narrows the words by the same type and divides by the factor. A
 * round trip can lose precision, since integer types drop the fraction and clamp. Failures are
 * returned as empty.
 */
#include "bridge/model/ModbusWords.h"

#include <bit>
#include <cmath>
#include <exception>
#include <limits>

#include "foundation/util/NumberUtil.h"

namespace qim::bridge::model {

namespace {

// Truncates toward zero and saturates to the range of T; the caller has refused NaN.
template <typename T>
T saturateTo(double value) {
    // The integer types used here have at most 32 bits, so a double holds both limits exactly.
    constexpr auto kLow = static_cast<double>(std::numeric_limits<T>::min());
    constexpr auto kHigh = static_cast<double>(std::numeric_limits<T>::max());
    // The limits are tested before the cast because casting an out-of-range double to an integer
    // is undefined. For int8_t, -200 gives -128, 300 gives 127 and -3.7 gives -3.
    if (value <= kLow) {
        return std::numeric_limits<T>::min();
    }
    if (value >= kHigh) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(value);
}

// An INT16 of -2 becomes 0xFFFFFFFE: the low word 0xFFFE is what gets served, and the high word is
// only sign extension.
template <typename T>
uint32_t bitsOf(double raw) {
    // Sign-extended for the signed types, as the 32-bit form of a short register always was.
    return static_cast<uint32_t>(static_cast<int64_t>(saturateTo<T>(raw)));
}

// FLOAT does not clamp to the largest finite number: a value too large becomes an infinity of the
// same sign. NaN has been refused by rawToBits before this is called.
float toSingle(double value) {
    if (!foundation::NumberUtil::FitsInFloat(value)) {
        return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

// The 32-bit result of the conversion, as its bit pattern. A value beyond the type's range gives the
// nearest end of it: a register that wrapped would show a plausible but wrong reading.
std::optional<uint32_t> rawToBits(ModbusNumericType type, double raw) {
    if (std::isnan(raw)) {
        return std::nullopt;
    }
    switch (type.value()) {
        case ModbusNumericType::UINT8:
            return bitsOf<uint8_t>(raw);
        case ModbusNumericType::UINT16:
            return bitsOf<uint16_t>(raw);
        case ModbusNumericType::UINT32:
            return bitsOf<uint32_t>(raw);
        case ModbusNumericType::INT8:
            return bitsOf<int8_t>(raw);
        case ModbusNumericType::INT32:
            return bitsOf<int32_t>(raw);
        case ModbusNumericType::FLOAT:
            return std::bit_cast<uint32_t>(toSingle(raw));
        // INT16 shares the default, so a type number outside the enum is treated as INT16,
        // matching the default branch of the single-word decoder.
        case ModbusNumericType::INT16:
        default:
            return bitsOf<int16_t>(raw);
    }
}

void logNotANumber(const foundation::AbsLogger& logger) {
    logger.error() << "Value is not a number: no Modbus word for it";
}

}  // namespace

std::optional<ModbusWordPair> ModbusWordPairFromRaw(ModbusNumericType type, double raw) {
    const auto bits = rawToBits(type, raw);
    if (!bits) {
        return std::nullopt;
    }
    // 70000 as UINT32 splits into high 1 and low 4464, since 65536 + 4464 = 70000.
    return ModbusWordPair{static_cast<uint16_t>(*bits >> 16), static_cast<uint16_t>(*bits & 0xFFFFU)};
}

std::optional<ModbusWordPair> ModbusWordPairFromValue(ModbusNumericType type,
                                                      const foundation::AbsLogger& logger, double value,
                                                      float factor) {
    if (!type.is32Bit()) {
        logger.warn() << "Method only support single 32-bit register values.";
        return std::nullopt;
    }
    // A value of 21.5 with factor 10 is encoded from raw 215. A NaN in the product is the one case
    // that gives no pair.
    const auto pair = ModbusWordPairFromRaw(type, value * static_cast<double>(factor));
    if (!pair) {
        logNotANumber(logger);
    }
    return pair;
}

std::optional<uint16_t> ModbusWordFromValue(ModbusNumericType type, WordIndex wordIndex,
                                            const foundation::AbsLogger& logger, double value, float factor) {
    const auto pair = ModbusWordPairFromRaw(type, value * static_cast<double>(factor));
    if (!pair) {
        logNotANumber(logger);
        return std::nullopt;
    }
    const auto [high, low] = *pair;
    // Narrow types fit in the low word, so the word index is ignored for them.
    if (!type.is32Bit()) {
        return low;
    }
    switch (wordIndex.value()) {
        case WordIndex::HIGH:
            return high;
        case WordIndex::LOW:
            return low;
    }
    // Reached only when the word index holds a number that is neither HIGH nor LOW.
    logger.error() << "Unsupported WordIndex " << wordIndex.number();
    return std::nullopt;
}

std::optional<double> RegValueFromDbWords(ModbusNumericType type, uint16_t word,
                                          const foundation::AbsLogger& logger, float factor) {
    if (type.is32Bit()) {
        logger.error() << "ModbusNumericType is 32-bit but FromDbWords was called with two words. "
                       << "Use RegValueFromDbWords with single word for non-32-bit types.";
        return std::nullopt;
    }
    // Dividing by zero would give infinity or NaN instead of a usable register value.
    if (factor == 0.0F) {
        logger.error() << "Invalid factor: 0.0";
        return std::nullopt;
    }
    try {
        double decoded = 0.0;
        switch (type.value()) {
            case ModbusNumericType::UINT8:
                // The upper byte is ignored for 8-bit types: 0x01FF reads as 255.
                decoded = static_cast<double>(word & 0xFFU);
                break;
            case ModbusNumericType::UINT16:
                decoded = static_cast<double>(word);
                break;
            case ModbusNumericType::INT8:
                // The byte is cut out first and then reinterpreted as signed, so 0x00FE and 0xFFFE
                // both read as -2.
                decoded = static_cast<double>(static_cast<int8_t>(static_cast<uint8_t>(word & 0xFFU)));
                break;
            default:
                decoded = static_cast<double>(static_cast<int16_t>(word));
                break;
        }
        return decoded / static_cast<double>(factor);
    } catch (const std::exception& e) {
        logger.error() << "Failed ModbusNumericType visit: " << e.what();
        return std::nullopt;
    }
}

std::optional<double> RegValueFromDbWords(ModbusNumericType type, uint16_t highWord, uint16_t lowWord,
                                          const foundation::AbsLogger& logger, float factor) {
    if (!type.is32Bit()) {
        logger.error() << "ModbusNumericType is not 32-bit but method was called with two words.";
        return std::nullopt;
    }
    if (factor == 0.0F) {
        logger.error() << "Invalid factor: 0.0";
        return std::nullopt;
    }
    // The high word is widened before the shift so that its top bit lands in an unsigned value.
    // Words 1 and 4464 join to 70000 again.
    const uint32_t raw32 = (static_cast<uint32_t>(highWord) << 16) | lowWord;
    double decoded = 0.0;
    if (type.isFloat()) {
        // The bits are reinterpreted, not converted: 0x41AC and 0x0000 form 0x41AC0000, which is
        // 21.5 as a float.
        decoded = static_cast<double>(std::bit_cast<float>(raw32));
    } else if (type.isInt32()) {
        decoded = static_cast<double>(static_cast<int32_t>(raw32));
    } else {
        // Only UINT32 is left here, as the 32-bit check at the top let through just three types.
        decoded = static_cast<double>(raw32);
    }
    return decoded / static_cast<double>(factor);
}

}  // namespace qim::bridge::model
