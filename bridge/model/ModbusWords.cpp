#include "bridge/model/ModbusWords.h"

#include <bit>
#include <cmath>
#include <exception>
#include <limits>

#include "foundation/util/NumberUtil.h"

namespace qim::bridge::model {

namespace {

uint32_t saturateToUint32(double value) {
    if (std::isnan(value) || value <= 0.0) {
        return 0;
    }
    if (value >= 4294967295.0) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

float toSingle(double value) {
    if (!foundation::NumberUtil::FitsInFloat(value)) {
        return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

// The 32-bit result of the conversion table, as its bit pattern.
uint32_t rawToBits(ModbusNumericType type, double raw) {
    switch (type.value()) {
        case ModbusNumericType::UINT8:
            return saturateToUint32(raw) & 0xFFU;
        case ModbusNumericType::UINT16:
            return saturateToUint32(raw) & 0xFFFFU;
        case ModbusNumericType::UINT32:
            return saturateToUint32(raw);
        case ModbusNumericType::INT8:
            return static_cast<uint32_t>(static_cast<int32_t>(
                static_cast<int8_t>(foundation::NumberUtil::SaturateToInt32(raw) & 0xFF)));
        case ModbusNumericType::INT32:
            return static_cast<uint32_t>(foundation::NumberUtil::SaturateToInt32(raw));
        case ModbusNumericType::FLOAT:
            return std::bit_cast<uint32_t>(toSingle(raw));
        case ModbusNumericType::INT16:
        default:
            return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(
                static_cast<uint16_t>(foundation::NumberUtil::SaturateToInt32(raw) & 0xFFFF))));
    }
}

}  // namespace

ModbusWordPair ModbusWordPairFromRaw(ModbusNumericType type, double raw) {
    const uint32_t bits = rawToBits(type, raw);
    return {static_cast<uint16_t>(bits >> 16), static_cast<uint16_t>(bits & 0xFFFFU)};
}

std::optional<ModbusWordPair> ModbusWordPairFromValue(ModbusNumericType type,
                                                      const foundation::AbsLogger& logger, double value,
                                                      float factor) {
    if (!type.is32Bit()) {
        logger.warn() << "Method only support single 32-bit register values.";
        return std::nullopt;
    }
    return ModbusWordPairFromRaw(type, value * static_cast<double>(factor));
}

std::optional<uint16_t> ModbusWordFromValue(ModbusNumericType type, WordIndex wordIndex,
                                            const foundation::AbsLogger& logger, double value, float factor) {
    const double raw = value * static_cast<double>(factor);
    if (!type.is32Bit()) {
        return static_cast<uint16_t>(rawToBits(type, raw) & 0xFFFFU);
    }
    const auto [high, low] = ModbusWordPairFromRaw(type, raw);
    switch (wordIndex.value()) {
        case WordIndex::HIGH:
            return high;
        case WordIndex::LOW:
            return low;
    }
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
    if (factor == 0.0F) {
        logger.error() << "Invalid factor: 0.0";
        return std::nullopt;
    }
    try {
        double decoded = 0.0;
        switch (type.value()) {
            case ModbusNumericType::UINT8:
                decoded = static_cast<double>(word & 0xFFU);
                break;
            case ModbusNumericType::UINT16:
                decoded = static_cast<double>(word);
                break;
            case ModbusNumericType::INT8:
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
    const uint32_t raw32 = (static_cast<uint32_t>(highWord) << 16) | lowWord;
    double decoded = 0.0;
    if (type.isFloat()) {
        decoded = static_cast<double>(std::bit_cast<float>(raw32));
    } else if (type.isInt32()) {
        decoded = static_cast<double>(static_cast<int32_t>(raw32));
    } else {
        decoded = static_cast<double>(raw32);
    }
    return decoded / static_cast<double>(factor);
}

}  // namespace qim::bridge::model
