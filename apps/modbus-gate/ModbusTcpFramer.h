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
class ModbusTcpFramer {
public:
    // How many bytes the request at the start of data takes: 0 while too few bytes tell it, -1 when its
    // header announces more than a request can hold, so that no later request could be found.
    static int FrameLength(std::span<const std::uint8_t> data);

    // Where the next received bytes go; empty when a whole request is waiting to be taken.
    std::span<std::uint8_t> space();
    void received(std::size_t count);

    // The request at the front once complete, else empty; unframeable() tells the two empties apart.
    std::span<const std::uint8_t> frame() const;
    bool unframeable() const;
    // Drops the front request; the bytes behind it stay.
    void pop();

private:
    std::array<std::uint8_t, ModbusMbapHeader::kMaxAduLength> buffer_{};
    std::size_t held_ = 0;
};

}  // namespace qim::modbusgate
