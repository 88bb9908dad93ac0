/*
 * Checks received B/IP datagrams, splits them into function and payload, and builds the datagrams
 * that go out. decodeBvlc copies no payload: its message points into the caller's datagram, which
 * must outlive it. For a request this node refuses, bvlcNakFor gives the code and encodeBvlcResult
 * frames it. encodeBvlcNpdu frames ordinary traffic. Nothing is kept between calls.
 */
#include "bacnet/stack/datalink/Bvlc.h"

namespace bacnet {

std::optional<BvlcMessage> decodeBvlc(std::span<const uint8_t> d) {
    if (d.size() < kBvlcHeaderLen || d[0] != kBvlcTypeBip) {
        return std::nullopt;
    }
    // The big-endian length counts the header too: 81 0A 01 04 announces 260 octets in all. Any
    // other datagram size is rejected, so trailing octets never pass as payload.
    const size_t length = static_cast<size_t>(d[2]) << 8 | d[3];
    if (length != d.size()) {
        return std::nullopt;
    }
    BvlcMessage m;
    m.function = d[1];
    m.payload = d.subspan(kBvlcHeaderLen);
    switch (m.function) {
        case BVLC_RESULT:
        case BVLC_REGISTER_FOREIGN_DEVICE:
            if (m.payload.size() != 2) return std::nullopt;
            return m;
        case BVLC_DELETE_FOREIGN_DEVICE_TABLE_ENTRY:
            if (m.payload.size() != 6) return std::nullopt;
            return m;
        case BVLC_WRITE_BROADCAST_DISTRIBUTION_TABLE:
        case BVLC_READ_BROADCAST_DIST_TABLE_ACK:
            // Table entries take 10 octets each; an empty table passes, as 0 % 10 is 0.
            if (m.payload.size() % 10 != 0) return std::nullopt;
            return m;
        case BVLC_READ_FOREIGN_DEVICE_TABLE_ACK:
            if (m.payload.size() % 10 != 0) return std::nullopt;
            return m;
        case BVLC_READ_BROADCAST_DIST_TABLE:
        case BVLC_READ_FOREIGN_DEVICE_TABLE:
            if (!m.payload.empty()) return std::nullopt;
            return m;
        case BVLC_FORWARDED_NPDU: {
            // The originator's six octets come before the NPDU. Exactly six pass, leaving an empty
            // payload.
            if (m.payload.size() < 6) return std::nullopt;
            std::array<uint8_t, 6> from{};
            for (size_t i = 0; i < 6; ++i) {
                from[i] = m.payload[i];
            }
            m.originator = from;
            m.payload = m.payload.subspan(6);
            return m;
        }
        case BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK:
        case BVLC_ORIGINAL_UNICAST_NPDU:
        case BVLC_ORIGINAL_BROADCAST_NPDU:
        case BVLC_SECURE_BVLL:
            return m;
    }
    return std::nullopt;
}

// 0 can stand for "no NAK" because as a BVLC result it means success, never a refusal.
uint16_t bvlcNakFor(uint8_t function) {
    switch (function) {
        case BVLC_WRITE_BROADCAST_DISTRIBUTION_TABLE:
            return 0x0010;
        case BVLC_READ_BROADCAST_DIST_TABLE:
            return 0x0020;
        case BVLC_REGISTER_FOREIGN_DEVICE:
            return 0x0030;
        case BVLC_READ_FOREIGN_DEVICE_TABLE:
            return 0x0040;
        case BVLC_DELETE_FOREIGN_DEVICE_TABLE_ENTRY:
            return 0x0050;
        case BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK:
            return 0x0060;
        default:
            return 0;
    }
}

size_t encodeBvlcNpdu(std::span<uint8_t> out, uint8_t function, std::span<const uint8_t> npdu) {
    const size_t len = kBvlcHeaderLen + npdu.size();
    // Tested before anything is written: the length must fit both the buffer and its 16-bit field.
    if (len > out.size() || len > 0xFFFF) {
        return 0;
    }
    Writer w(out);
    w.byte(kBvlcTypeBip);
    w.byte(function);
    w.byte(static_cast<uint8_t>(len >> 8));
    w.byte(static_cast<uint8_t>(len));
    w.bytes(npdu);
    return w.ok() ? w.size() : 0;
}

// Code 0x0030 becomes 81 00 00 06 00 30.
size_t encodeBvlcResult(std::span<uint8_t> out, uint16_t result_code) {
    Writer w(out);
    const uint8_t b[] = {kBvlcTypeBip,
                         BVLC_RESULT,
                         0,
                         6,
                         static_cast<uint8_t>(result_code >> 8),
                         static_cast<uint8_t>(result_code)};
    w.bytes(b);
    return w.ok() ? w.size() : 0;
}

}  // namespace bacnet
