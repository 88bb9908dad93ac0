#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qim::modbusgate {

// The frames of an RS-485 bus as they pass the serial port, every one of them whoever it is for: the
// bytes that come without a pause are one frame, and a silence of the inter-frame gap ends it. No
// function code or length field decides where a frame ends, so a frame for another slave, that slave's
// answer, a stray byte or a function code of unknown length never takes the next frame with it. Frames
// read together (the thread came late, so their gap was not seen) are split again where the CRC of the
// first one closes, when the bytes as a whole fail it.
class ModbusRtuReceiver {
public:
    static constexpr std::size_t kMaxAduLength = 256;

    enum class Result {
        Frame,    // frame() holds the bytes of one frame
        Idle,     // nothing came within the wait
        Overrun,  // a frame longer than an RTU frame can be passed, dropped
        Error,    // the port failed; errno tells why
    };

    // The silence that ends a frame: 3.5 character times of the settings, and at least 1.75 ms, which is
    // also the fixed gap above 19200 baud. A pty, which has no baud rate, delivers a frame at once.
    static std::chrono::microseconds InterFrameGap(int baudRate, char parity, int dataBits, int stopBits);
    // The Modbus RTU CRC of the bytes; a frame is whole when this is 0 over it, CRC included.
    static std::uint16_t Crc(std::span<const std::uint8_t> bytes);

    // The descriptor stays owned by the caller; it must be non-blocking.
    ModbusRtuReceiver(int descriptor, std::chrono::microseconds gap);

    // Waits up to wait for the next frame; a frame under way is received to its end, except when the
    // line never falls silent, which gives Idle at the end of the wait and goes on with the next call.
    Result next(std::chrono::milliseconds wait);
    std::span<const std::uint8_t> frame() const { return {buffer_.data(), frameLength_}; }
    std::chrono::microseconds gap() const { return gap_; }

private:
    // Hands out the frame at the start of the buffer, all of whose bytes were followed by silence.
    Result cut();

    int descriptor_;
    std::chrono::microseconds gap_;
    std::array<std::uint8_t, kMaxAduLength> buffer_{};
    std::size_t length_ = 0;
    // The frame handed out, at the start of the buffer; the next call drops it.
    std::size_t frameLength_ = 0;
    // Bytes are coming that are not the start of a frame: the rest of one that outgrew the buffer.
    bool overrun_ = false;
};

}  // namespace qim::modbusgate
