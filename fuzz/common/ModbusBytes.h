#pragma once

#include <cstdint>

namespace qim::fuzz {

// Modbus bytes the decoders treat specially: function codes served and refused, the count limits and the
// MBAP length's extremes (both Modbus targets' InterestingBytes()).
inline constexpr std::uint8_t kModbusBytes[] = {0x00, 0x01, 0x03, 0x04, 0x05, 0x06, 0x0F,
                                                0x10, 0x7D, 0x7E, 0xFE, 0xFF, 0x07, 0xD0};

}  // namespace qim::fuzz
