#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "apps/modbus-gate/ModbusMbapHeader.h"

namespace qim::modbusgate {

// The bytes one TCP connection has sent so far, cut into requests as they complete. A connection is
// read whenever it has bytes and no whole request of it waits, so a client that sends one byte at a
// time holds nobody else up, and one that pipelines requests has them taken one at a time.
//
// A request longer than Modbus TCP allows whose length field a byte count could still give (a write of
// 124 registers and more) is framed by that field all the same: its first kMaxAduLength bytes are handed
// out as the request, their length field set to what they hold, and the rest of it is dropped as it
// comes, so that it is answered (the decoder refuses its quantity) and the next request is found.
class ModbusTcpFramer {
public:
    // The longest request a length field can announce that still has a meaning: unit id, function
    // code, 8 bytes of addresses and quantities, a byte count of 255 and its bytes (a read/write of
    // multiple registers).
    static constexpr int kMaxAnnouncedLength = ModbusMbapHeader::kLength + 1 + 8 + 1 + 255;

    // How many bytes the request at the start of data takes: 0 while too few bytes tell it, -1 when its
    // header announces more than kMaxAnnouncedLength (whatever its function code), so that no later
    // request could be found.
    static int FrameLength(std::span<const std::uint8_t> data);

    // Where the next received bytes go; empty when a whole request is waiting to be taken.
    std::span<std::uint8_t> space();
    void received(std::size_t count);

    // The request at the front once complete, else empty; unframeable() tells the two empties apart.
    std::span<const std::uint8_t> frame() const {
        if (length_ <= 0 || static_cast<std::size_t>(length_) > held_) {
            return {};
        }
        return {buffer_.data(), static_cast<std::size_t>(length_)};
    }
    bool unframeable() const { return length_ < 0; }
    // Drops the front request; the bytes behind it stay.
    void pop();

private:
    std::array<std::uint8_t, ModbusMbapHeader::kMaxAduLength> buffer_{};
    std::size_t held_ = 0;
    // Bytes still to come of a request longer than the buffer, dropped as they are received.
    std::size_t skip_ = 0;
    // FrameLength of the bytes held, worked out when they change (received, pop): the serving loop
    // asks for the frame several times a round.
    int length_ = 0;
};

}  // namespace qim::modbusgate
