#include "apps/modbus-gate/ModbusTcpFramer.h"

#include <algorithm>

namespace qim::modbusgate {

namespace {

// Requests whose length follows from the function code. libmodbus frames these so, and so do the
// pollers: a wrong MBAP length field in them is refused without losing step with the stream, unless it
// announces more than any request holds.
int FixedPduLength(std::uint8_t functionCode) {
    switch (functionCode) {
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x04:
        case 0x05:
        case 0x06:
            return 5;
        case 0x16:
            return 7;
        default:
            return 0;
    }
}

// Unit id and function code: the shortest request the length field can frame.
constexpr int kMinLengthField = 2;

}  // namespace

int ModbusTcpFramer::FrameLength(std::span<const std::uint8_t> data) {
    constexpr int kHeader = ModbusMbapHeader::kLength;
    if (data.size() <= static_cast<std::size_t>(kHeader)) {
        return 0;
    }
    const int lengthField = (data[4] << 8) | data[5];
    // No request is that long, whatever its function code: the client frames by something else than
    // this server does, so nothing it sends next could be found.
    if (kHeader - 1 + lengthField > kMaxAnnouncedLength) {
        return -1;
    }
    const int fixed = FixedPduLength(data[kHeader]);
    if (fixed != 0) {
        return kHeader + fixed;
    }
    return kHeader - 1 + std::max(lengthField, kMinLengthField);
}

std::span<std::uint8_t> ModbusTcpFramer::space() {
    if (!frame().empty() || unframeable()) {
        return {};
    }
    return std::span<std::uint8_t>(buffer_).subspan(held_);
}

void ModbusTcpFramer::received(std::size_t count) {
    count = std::min(count, buffer_.size() - held_);
    if (skip_ > 0) {
        // The tail of a request too long to hold, received where the next request begins.
        const std::size_t dropped = std::min(skip_, count);
        const auto at = buffer_.begin() + static_cast<std::ptrdiff_t>(held_);
        std::copy(at + static_cast<std::ptrdiff_t>(dropped), at + static_cast<std::ptrdiff_t>(count), at);
        skip_ -= dropped;
        count -= dropped;
    }
    held_ += count;
    length_ = FrameLength(std::span<const std::uint8_t>(buffer_.data(), held_));
    if (held_ == buffer_.size() && length_ > static_cast<int>(buffer_.size())) {
        // The buffer holds the start of a request longer than Modbus TCP allows: it is handed out as
        // the request it begins, its length field saying what it holds, and the rest is dropped.
        skip_ = static_cast<std::size_t>(length_) - held_;
        const std::size_t field = held_ - (ModbusMbapHeader::kLength - 1);
        buffer_[4] = static_cast<std::uint8_t>(field >> 8);
        buffer_[5] = static_cast<std::uint8_t>(field & 0xFF);
        length_ = FrameLength(std::span<const std::uint8_t>(buffer_.data(), held_));
    }
}

void ModbusTcpFramer::pop() {
    const std::size_t length = frame().size();
    if (length == 0) {
        return;
    }
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(length),
              buffer_.begin() + static_cast<std::ptrdiff_t>(held_), buffer_.begin());
    held_ -= length;
    length_ = FrameLength(std::span<const std::uint8_t>(buffer_.data(), held_));
}

}  // namespace qim::modbusgate
