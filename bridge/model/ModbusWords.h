#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "bridge/model/ModbusNumericType.h"
#include "bridge/model/WordIndex.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

// (high word, low word). Of a pair of Modbus registers the high word lies at the lower address.
using ModbusWordPair = std::pair<uint16_t, uint16_t>;

// The two halves of the 32-bit form of raw for the numeric type: integers truncate toward zero and
// saturate to the type's own range (the short signed types sign-extended), FLOAT is the
// single-precision bits. Empty for NaN, which no register can hold.
std::optional<ModbusWordPair> ModbusWordPairFromRaw(ModbusNumericType type, double raw);

// The pair of value x factor; only for the 32-bit types (WARN otherwise). NaN is refused (ERROR).
std::optional<ModbusWordPair> ModbusWordPairFromValue(ModbusNumericType type,
                                                      const foundation::AbsLogger& logger, double value,
                                                      float factor);

// The word a Modbus read of one register returns for value x factor. NaN is refused (ERROR).
std::optional<uint16_t> ModbusWordFromValue(ModbusNumericType type, WordIndex wordIndex,
                                            const foundation::AbsLogger& logger, double value, float factor);

// The register value of one written word (types of one register only): decoded word / factor.
std::optional<double> RegValueFromDbWords(ModbusNumericType type, uint16_t word,
                                          const foundation::AbsLogger& logger, float factor);
// The register value of two words (32-bit types only): decoded pair / factor.
std::optional<double> RegValueFromDbWords(ModbusNumericType type, uint16_t highWord, uint16_t lowWord,
                                          const foundation::AbsLogger& logger, float factor);

}  // namespace qim::bridge::model
