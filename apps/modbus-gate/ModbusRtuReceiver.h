#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "apps/modbus-gate/ModbusRtuFramer.h"

namespace qim::modbusgate {

// The frames of an RS-485 bus as they pass the serial port, every one of them whoever it is for, cut by
// ModbusRtuFramer. Time decisions are taken only on a line that was looked at: a thread that comes late
// reads what waits on the port before it takes the pause it slept through for a silence of the line.
class ModbusRtuReceiver {
public:
    using Clock = ModbusRtuFramer::Clock;
    static constexpr std::size_t kMaxAduLength = ModbusRtuFramer::kMaxAduLength;

    enum class Result {
        Frame,    // frame() holds the bytes of one frame, its CRC checked
        Noise,    // frame() holds bytes that are no frame, dropped
        Idle,     // nothing came within the wait
        Overrun,  // a frame longer than an RTU frame can be passed, dropped
        Error,    // the port failed; errno tells why
    };

    // The silence that ends a frame of unknown length: 3.5 character times of the settings, and at
    // least 1.75 ms, which is also the fixed gap above 19200 baud.
    static std::chrono::microseconds InterFrameGap(int baudRate, char parity, int dataBits, int stopBits);

    // The descriptor stays owned by the caller; it must be non-blocking. slaveId is ours.
    ModbusRtuReceiver(int descriptor, int slaveId, std::chrono::microseconds gap,
                      std::function<Clock::time_point()> clock = Clock::now);

    // Waits up to wait for the next frame or noise; Idle once the line was silent for the wait, with what
    // came of a frame kept for the next call.
    Result next(std::chrono::milliseconds wait);
    std::span<const std::uint8_t> frame() const { return framer_.frame(); }
    std::chrono::microseconds gap() const { return gap_; }

private:
    int descriptor_;
    std::chrono::microseconds gap_;
    std::function<Clock::time_point()> clock_;
    ModbusRtuFramer framer_;
};

}  // namespace qim::modbusgate
