/*
 * Checks the header of a received Modbus TCP frame and decodes it. The overload that fills why
 * does the work; the one with a logger calls it and logs the reason. Pointer and size are tested
 * before any field, so no byte is read that was not received. Two-byte fields arrive high byte
 * first.
 */
#include "apps/modbus-gate/ModbusMbapHeader.h"

#include <ios>
#include <sstream>
#include <string>

namespace qim::modbusgate {

std::optional<ModbusMbapHeader> ModbusMbapHeader::Parse(const std::uint8_t* adu, int aduLength,
                                                        const foundation::AbsLogger& logger) {
    std::string why;
    auto header = Parse(adu, aduLength, why);
    if (!header) {
        logger.error() << why;
    }
    return header;
}

// On success why is left as it was, so the result and not the text tells whether the frame was
// accepted.
std::optional<ModbusMbapHeader> ModbusMbapHeader::Parse(const std::uint8_t* adu, int aduLength,
                                                        std::string& why) {
    if (adu == nullptr) {
        why = "ADU data pointer is null";
        return std::nullopt;
    }
    if (aduLength < kLength) {
        why = "ADU data too short to contain MBAP header (received " + std::to_string(aduLength) +
              " bytes, need at least " + std::to_string(kLength) + ")";
        return std::nullopt;
    }
    if (aduLength > kMaxAduLength) {
        why = "Received TCP frame with excessive length";
        return std::nullopt;
    }
    const int protocolId = (adu[2] << 8) | adu[3];
    if (protocolId != 0) {
        std::ostringstream text;
        text << "Unsupported Protocol ID: 0x" << std::hex << protocolId << " (expected 0x" << 0 << ")";
        why = text.str();
        return std::nullopt;
    }
    // Compared as received: a field of 0x0106 must not pass as 6 once cut to 8 bits, nor 0 as 65535.
    const int lengthField = (adu[4] << 8) | adu[5];
    const int pduLength = aduLength - kLength;
    // The length field counts the unit id, which kLength already includes, hence the 1. A 12-byte
    // frame leaves 12 - 7 = 5 bytes of PDU and must carry 6.
    if (lengthField - 1 != pduLength) {
        why = "PDU length mismatch: MBAP length field indicates " + std::to_string(lengthField - 1) +
              " bytes, but Modbus notified " + std::to_string(pduLength) + " bytes";
        return std::nullopt;
    }
    ModbusMbapHeader header;
    header.transactionId = static_cast<std::uint16_t>((adu[0] << 8) | adu[1]);
    header.protocolId = 0;
    header.length = static_cast<std::uint8_t>(lengthField);  // at most 260 - 7 + 1 = 254 here
    header.unitId = adu[6];
    return header;
}

// Without the return to std::dec the length, the unit id and later output on the stream would be
// in hexadecimal. The casts keep 8-bit fields from printing as characters.
std::ostream& operator<<(std::ostream& out, const ModbusMbapHeader& header) {
    return out << "ModbusMbapHeader: { transactionId: " << header.transactionId << ", protocolId: 0x"
               << std::hex << header.protocolId << std::dec << ", length: " << static_cast<int>(header.length)
               << ", unitId: " << static_cast<int>(header.unitId) << " }";
}

}  // namespace qim::modbusgate
