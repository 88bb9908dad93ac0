#include "apps/modbus-gate/ModbusRtuReceiver.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace qim::modbusgate {

namespace {

using std::chrono::microseconds;

constexpr microseconds kMinGap{1750};

timespec ToTimespec(microseconds duration) {
    const auto us = std::max<microseconds::rep>(duration.count(), 0);
    return {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
}

std::uint16_t CrcStep(std::uint16_t crc, std::uint8_t byte) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
        crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                             : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

// Slave id, function code and CRC.
constexpr std::size_t kMinFrame = 4;

// Where the first frame of bytes that came without a pause ends: all of them when their CRC checks,
// else after the first run whose CRC checks and that leaves room for another frame, else all of them.
std::size_t FirstFrameLength(std::span<const std::uint8_t> bytes) {
    if (ModbusRtuReceiver::Crc(bytes) == 0) {
        return bytes.size();
    }
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i + kMinFrame < bytes.size(); ++i) {
        crc = CrcStep(crc, bytes[i]);
        if (i + 1 >= kMinFrame && crc == 0) {
            return i + 1;
        }
    }
    return bytes.size();
}

}  // namespace

microseconds ModbusRtuReceiver::InterFrameGap(int baudRate, char parity, int dataBits, int stopBits) {
    if (baudRate <= 0 || baudRate > 19200) {
        return kMinGap;
    }
    // Start bit, data bits, parity bit, stop bits.
    const int bitsPerCharacter = 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits;
    const auto gap = microseconds(static_cast<microseconds::rep>(3.5 * bitsPerCharacter * 1e6 / baudRate));
    return std::max(gap, kMinGap);
}

std::uint16_t ModbusRtuReceiver::Crc(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : bytes) {
        crc = CrcStep(crc, byte);
    }
    return crc;
}

ModbusRtuReceiver::ModbusRtuReceiver(int descriptor, microseconds gap) : descriptor_(descriptor), gap_(gap) {}

ModbusRtuReceiver::Result ModbusRtuReceiver::next(std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    if (frameLength_ > 0) {
        // What came behind the frame handed out, without a pause, is whole too.
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(frameLength_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(length_), buffer_.begin());
        length_ -= frameLength_;
        frameLength_ = 0;
        if (length_ > 0) {
            return cut();
        }
    }
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const auto now = Clock::now();
        const bool underWay = length_ > 0 || overrun_;
        if (now >= deadline) {
            return Result::Idle;
        }
        const timespec timeout =
            ToTimespec(underWay ? gap_ : std::chrono::duration_cast<microseconds>(deadline - now));
        pollfd entry{descriptor_, POLLIN, 0};
        const int ready = ::ppoll(&entry, 1, &timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Result::Error;
        }
        if (ready == 0) {
            if (overrun_) {
                overrun_ = false;
                length_ = 0;
                return Result::Overrun;
            }
            if (length_ > 0) {
                return cut();
            }
            continue;
        }
        std::array<std::uint8_t, kMaxAduLength> dropped{};
        overrun_ = overrun_ || length_ == buffer_.size();
        const std::span<std::uint8_t> into =
            overrun_ ? std::span<std::uint8_t>(dropped) : std::span<std::uint8_t>(buffer_).subspan(length_);
        const ssize_t n = ::read(descriptor_, into.data(), into.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            return Result::Error;
        }
        if (n == 0) {
            if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                errno = EIO;
                return Result::Error;
            }
            continue;
        }
        if (!overrun_) {
            length_ += static_cast<std::size_t>(n);
        }
    }
}

ModbusRtuReceiver::Result ModbusRtuReceiver::cut() {
    frameLength_ = FirstFrameLength(std::span<const std::uint8_t>(buffer_.data(), length_));
    return Result::Frame;
}

}  // namespace qim::modbusgate
