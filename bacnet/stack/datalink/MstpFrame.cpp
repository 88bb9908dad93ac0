/*
 * Turns MS/TP frames into octets and back, keeping no state between calls. Encoder and decoder
 * step the same two CRC functions over the same octets, so a change to one side must be matched in
 * the other. The master's send() encodes into a stack buffer and transmits nothing when it gets 0.
 */
#include "bacnet/stack/datalink/MstpFrame.h"

#include <cstring>

namespace bacnet {

// Both CRCs are shifted least significant bit first, as the octets go on the line: x^8 + x^7 + 1 for
// the header, x^16 + x^12 + x^5 + 1 for the data.
uint8_t mstpHeaderCrc(uint8_t octet, uint8_t crc) {
    unsigned c = crc ^ octet;
    for (int i = 0; i < 8; ++i) {
        c = (c & 1) ? (c >> 1) ^ 0x81 : c >> 1;
    }
    return static_cast<uint8_t>(c);
}

uint16_t mstpDataCrc(uint8_t octet, uint16_t crc) {
    unsigned c = crc ^ octet;
    for (int i = 0; i < 8; ++i) {
        // 0x8408 is the polynomial 0x1021 with its bits reversed, to suit the right shift.
        c = (c & 1) ? (c >> 1) ^ 0x8408 : c >> 1;
    }
    return static_cast<uint16_t>(c);
}

size_t encodeMstpFrame(std::span<uint8_t> out, uint8_t type, uint8_t dest, uint8_t src,
                       std::span<const uint8_t> data) {
    if (data.size() > kMstpMaxData) {
        return 0;
    }
    // An empty frame is 8 octets with no data CRC; one octet of data makes 11, the full 501 make
    // 511.
    const size_t total = kMstpHeaderLen + (data.empty() ? 0 : data.size() + 2);
    if (out.size() < total) {
        return 0;
    }
    out[0] = 0x55;
    out[1] = 0xFF;
    out[2] = type;
    out[3] = dest;
    out[4] = src;
    out[5] = static_cast<uint8_t>(data.size() >> 8);
    out[6] = static_cast<uint8_t>(data.size());
    uint8_t hcrc = 0xFF;
    // The preamble stays outside the CRC, so both sides start at the type octet.
    for (size_t i = 2; i < 7; ++i) {
        hcrc = mstpHeaderCrc(out[i], hcrc);
    }
    out[7] = static_cast<uint8_t>(~hcrc);
    if (data.empty()) {
        return total;
    }
    std::memcpy(out.data() + kMstpHeaderLen, data.data(), data.size());
    uint16_t dcrc = 0xFFFF;
    for (uint8_t b : data) {
        dcrc = mstpDataCrc(b, dcrc);
    }
    dcrc = static_cast<uint16_t>(~dcrc);
    out[kMstpHeaderLen + data.size()] = static_cast<uint8_t>(dcrc);
    out[kMstpHeaderLen + data.size() + 1] = static_cast<uint8_t>(dcrc >> 8);
    return total;
}

std::optional<MstpFrame> decodeMstpFrame(std::span<const uint8_t> bytes) {
    if (bytes.size() < kMstpHeaderLen || bytes[0] != 0x55 || bytes[1] != 0xFF) {
        return std::nullopt;
    }
    uint8_t hcrc = 0xFF;
    for (size_t i = 2; i < kMstpHeaderLen; ++i) {
        hcrc = mstpHeaderCrc(bytes[i], hcrc);
    }
    // The length below is used only once the header CRC has vouched for it.
    if (hcrc != kMstpHeaderCrcResidue || !mstpKnownType(bytes[2])) {
        return std::nullopt;
    }
    const size_t len = static_cast<size_t>(bytes[5]) << 8 | bytes[6];
    // Exact match: trailing octets are refused as well as missing ones.
    if (len > kMstpMaxData || bytes.size() != kMstpHeaderLen + (len == 0 ? 0 : len + 2)) {
        return std::nullopt;
    }
    MstpFrame f{bytes[2], bytes[3], bytes[4], {}};
    if (len == 0) {
        return f;
    }
    // Takes in the two CRC octets, which the residue check needs; they are cut off again before
    // the data is stored.
    const auto data = bytes.subspan(kMstpHeaderLen, len + 2);
    uint16_t dcrc = 0xFFFF;
    for (uint8_t b : data) {
        dcrc = mstpDataCrc(b, dcrc);
    }
    if (dcrc != kMstpDataCrcResidue) {
        return std::nullopt;
    }
    f.data.assign(data.begin(), data.end() - 2);
    return f;
}

const char* mstpFrameTypeName(uint8_t type) {
    static const char* const kNames[] = {
        "Token",         "Poll-For-Master",      "Reply-To-Poll-For-Master", "Test-Request",
        "Test-Response", "Data-Expecting-Reply", "Data-Not-Expecting-Reply", "Reply-Postponed"};
    // Guards the table index, as kNames ends at type 7.
    if (mstpKnownType(type)) {
        return kNames[type];
    }
    if (type >= 32 && type <= 34) {
        return "Extended";
    }
    // Unknown covers 8 to 31 and 35 to 127.
    return type >= 128 ? "Proprietary" : "Unknown";
}

}  // namespace bacnet
