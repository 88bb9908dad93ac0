#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::modbusgate {

// The 7-byte header in front of every Modbus TCP request.
class ModbusMbapHeader {
public:
    static constexpr int kLength = 7;
    static constexpr int kMaxAduLength = 260;

    // Empty (with an ERROR line) when the ADU is missing, shorter than the header, longer than the
    // protocol allows, has a protocol id other than 0 or a length field that disagrees with the bytes
    // received. Both are compared at their full width before the length is kept in 8 bits.
    static std::optional<ModbusMbapHeader> Parse(const std::uint8_t* adu, int aduLength,
                                                 const foundation::AbsLogger& logger);
    // The same, with the reason in why instead of a line, for the caller to log at its own rate.
    static std::optional<ModbusMbapHeader> Parse(const std::uint8_t* adu, int aduLength, std::string& why);

    std::uint16_t transactionId = 0;
    std::uint16_t protocolId = 0;
    std::uint8_t length = 0;  // the length field: unit id + PDU, at most 254 once accepted
    std::uint8_t unitId = 0;
};

std::ostream& operator<<(std::ostream& out, const ModbusMbapHeader& header);

}  // namespace qim::modbusgate
