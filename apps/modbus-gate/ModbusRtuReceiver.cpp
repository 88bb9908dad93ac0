#include "apps/modbus-gate/ModbusRtuReceiver.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

namespace qim::modbusgate {

namespace {

using std::chrono::microseconds;

constexpr microseconds kMinGap{1750};

timespec ToTimespec(microseconds duration) {
    const auto us = std::max<microseconds::rep>(duration.count(), 0);
    return {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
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

ModbusRtuReceiver::ModbusRtuReceiver(int descriptor, int slaveId, microseconds gap,
                                     std::function<Clock::time_point()> clock)
    : descriptor_(descriptor), gap_(gap), clock_(std::move(clock)), framer_(slaveId, gap) {}

ModbusRtuReceiver::Result ModbusRtuReceiver::next(std::chrono::milliseconds wait) {
    const auto deadline = clock_() + wait;
    // Until when the line is known to have brought nothing beyond what the framer holds; nothing is known
    // before the first look at the port.
    Clock::time_point silentUntil{};
    for (;;) {
        switch (framer_.cut(silentUntil)) {
            case ModbusRtuFramer::Cut::Frame:
                return Result::Frame;
            case ModbusRtuFramer::Cut::Noise:
                return Result::Noise;
            case ModbusRtuFramer::Cut::Overrun:
                return Result::Overrun;
            case ModbusRtuFramer::Cut::None:
                break;
        }
        // A line that never falls silent still ends the wait: the framer hands out something at least
        // every frame's worth of bytes.
        if (silentUntil >= deadline) {
            return Result::Idle;
        }
        const auto now = clock_();
        auto until = std::max(deadline, now);
        if (const auto due = framer_.due(silentUntil)) {
            until = std::min(until, std::max(*due, now));
        }
        const auto timeout = std::chrono::duration_cast<microseconds>(until - now);
        const timespec wakeUp = ToTimespec(timeout);
        pollfd entry{descriptor_, POLLIN, 0};
        const int ready = ::ppoll(&entry, 1, &wakeUp, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Result::Error;
        }
        if (ready == 0) {
            // Nothing came from before the wait to its end.
            silentUntil = now + timeout;
            continue;
        }
        const std::span<std::uint8_t> into = framer_.room();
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
        framer_.received(static_cast<std::size_t>(n), clock_());
    }
}

}  // namespace qim::modbusgate
