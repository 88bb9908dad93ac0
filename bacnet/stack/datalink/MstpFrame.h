#pragma once

// MS/TP frames on the wire: preamble 55 FF, type, destination, source, a 16-bit length, the header
// CRC-8, then the data and its CRC-16 (low byte first) when the length is not zero.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bacnet {

enum class MstpFrameType : uint8_t {
    Token = 0,
    PollForMaster = 1,
    ReplyToPollForMaster = 2,
    TestRequest = 3,
    TestResponse = 4,
    DataExpectingReply = 5,
    DataNotExpectingReply = 6,
    ReplyPostponed = 7,
    // Extended (COBS-encoded) data frames; this node does not speak them and drops them.
    ExtendedDataExpectingReply = 32,
    ExtendedDataNotExpectingReply = 33,
    Ipv6Encapsulation = 34,
};

inline constexpr uint8_t kMstpBroadcast = 255;
inline constexpr uint8_t kMstpMaxMasterAddress = 127;
inline constexpr size_t kMstpHeaderLen = 8;  // preamble, five header octets, header CRC
// The largest data field of a frame without COBS encoding; with the network header this leaves 480
// octets for an APDU.
inline constexpr size_t kMstpMaxData = 501;
inline constexpr size_t kMstpMaxFrame = kMstpHeaderLen + kMstpMaxData + 2;
inline constexpr uint16_t kMstpMaxApdu = 480;

struct MstpFrame {
    uint8_t type = 0;
    uint8_t dest = 0;
    uint8_t src = 0;
    std::vector<uint8_t> data;
    bool operator==(const MstpFrame&) const = default;
};

// The running CRCs, one octet at a time (the header CRC starts at 0xFF, the data CRC at 0xFFFF); the
// value sent is the ones' complement of the running value.
uint8_t mstpHeaderCrc(uint8_t octet, uint8_t crc);
uint16_t mstpDataCrc(uint8_t octet, uint16_t crc);
// What the running CRCs read after the CRC octets themselves went through them: a frame is intact
// when they end on these.
inline constexpr uint8_t kMstpHeaderCrcResidue = 0x55;
inline constexpr uint16_t kMstpDataCrcResidue = 0xF0B8;

// Writes one whole frame; 0 when it does not fit `out` or the data is longer than kMstpMaxData.
size_t encodeMstpFrame(std::span<uint8_t> out, uint8_t type, uint8_t dest, uint8_t src,
                       std::span<const uint8_t> data);
// Reads exactly one frame; empty when the bytes are not one intact frame of a type this node speaks
// (bad preamble or CRC, wrong length, extended or proprietary type).
std::optional<MstpFrame> decodeMstpFrame(std::span<const uint8_t> bytes);

// Frame types 0..7 are the ones this node handles.
inline bool mstpKnownType(uint8_t type) {
    return type <= static_cast<uint8_t>(MstpFrameType::ReplyPostponed);
}
const char* mstpFrameTypeName(uint8_t type);

}  // namespace bacnet
