#pragma once

// BACnet Virtual Link Control for BACnet/IP: the four-byte header and the functions a non-BBMD node meets.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "bacnet/stack/codec/Codec.h"

namespace bacnet {

inline constexpr uint8_t kBvlcTypeBip = 0x81;

enum BvlcFunction : uint8_t {
    BVLC_RESULT = 0x00,
    BVLC_WRITE_BROADCAST_DISTRIBUTION_TABLE = 0x01,
    BVLC_READ_BROADCAST_DIST_TABLE = 0x02,
    BVLC_READ_BROADCAST_DIST_TABLE_ACK = 0x03,
    BVLC_FORWARDED_NPDU = 0x04,
    BVLC_REGISTER_FOREIGN_DEVICE = 0x05,
    BVLC_READ_FOREIGN_DEVICE_TABLE = 0x06,
    BVLC_READ_FOREIGN_DEVICE_TABLE_ACK = 0x07,
    BVLC_DELETE_FOREIGN_DEVICE_TABLE_ENTRY = 0x08,
    BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK = 0x09,
    BVLC_ORIGINAL_UNICAST_NPDU = 0x0A,
    BVLC_ORIGINAL_BROADCAST_NPDU = 0x0B,
    BVLC_SECURE_BVLL = 0x0C,
};

inline constexpr uint8_t kBvlcHeaderLen = 4;

struct BvlcMessage {
    uint8_t function = 0;
    std::span<const uint8_t> payload;                  // after the header (and the originator)
    std::optional<std::array<uint8_t, 6>> originator;  // Forwarded-NPDU: the B/IP address of the sender
};

// Checks type, function and the length field against the datagram; empty when malformed.
std::optional<BvlcMessage> decodeBvlc(std::span<const uint8_t> datagram);
// The NAK result code for a BBMD or foreign-device management request, or 0 for other functions.
uint16_t bvlcNakFor(uint8_t function);
// Each returns the datagram length, or 0 when it does not fit.
size_t encodeBvlcNpdu(std::span<uint8_t> out, uint8_t function, std::span<const uint8_t> npdu);
size_t encodeBvlcResult(std::span<uint8_t> out, uint16_t result_code);

}  // namespace bacnet
