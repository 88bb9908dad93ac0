#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qim::modbusgate {

// Cuts the bytes of an RS-485 bus into frames, every one of them whoever it is for. A frame ends at the
// length its function code and byte count give, as the bytes arrive, however late its last bytes come:
// a USB adapter or a UART FIFO hands a frame over in parts, and a busy machine reads them late, so a
// silence seen by the program is no proof that the frame is over. For a slave other than ours both a
// request and an answer are possible, and the length whose CRC checks wins. Codes of no known length
// (diagnostics, device identification, any code with the top bit set sent to us) end where the line
// falls silent or, when bytes came together, where their CRC closes.
//
// Bytes that form no frame at their start are noise: the next frame is searched behind them (a frame of
// known length anywhere, one of unknown length only where the line was silent before it), and what lies
// in front of it is handed out as noise. Bytes that still wait for the rest of their frame give way only
// to a request of ours; bytes of no frame that nothing follows within kJoinWindow are noise too. Time comes
// from the caller: `cut` is told until when the line is known to have been silent.
class ModbusRtuFramer {
public:
    using Clock = std::chrono::steady_clock;
    // The longest frame taken: a write's 7 bytes before its data, a byte count of 255, its bytes and the
    // CRC. That is above the protocol's 256, so that a write of more registers than it allows is still
    // framed by its byte count and answered, and the request after it kept.
    static constexpr std::size_t kMaxAduLength = 7 + 255 + 2;
    // How long the bytes of a frame not yet whole wait for the rest: libmodbus's own time-out between
    // the bytes of a frame, far above what USB adapters (16 ms latency timer) and a loaded machine add.
    // A request of ours behind bytes that wait is not held up by the window: it is taken where the line
    // was silent before it.
    static constexpr std::chrono::milliseconds kJoinWindow{500};

    enum class Cut {
        None,     // nothing to hand out before more bytes or more silence
        Frame,    // frame() holds one frame whose CRC checks
        Noise,    // frame() holds bytes that are no frame, dropped
        Overrun,  // more bytes than an RTU frame can have came with no frame among them; dropped up to
                  // the next silence, given again for every frame's worth of bytes dropped
    };

    // The Modbus RTU CRC of the bytes; a frame is whole when this is 0 over it, CRC included.
    static std::uint16_t Crc(std::span<const std::uint8_t> bytes);

    // slaveId: ours, whose frames can only be requests; gap: the silence that ends a frame of unknown
    // length.
    ModbusRtuFramer(int slaveId, std::chrono::microseconds gap);

    // Where the next bytes read go; empty when the buffer is full (cut then gives Overrun).
    std::span<std::uint8_t> room();
    // count bytes were read into room() at the given time.
    void received(std::size_t count, Clock::time_point at);
    // The next frame or noise; silentUntil is the time until which the line is known to have had no
    // byte beyond those received. The previous frame or noise is dropped first.
    Cut cut(Clock::time_point silentUntil);
    std::span<const std::uint8_t> frame() const { return {buffer_.data(), cutLength_}; }
    // The next time after silentUntil at which cut can give something without more bytes, if any.
    std::optional<Clock::time_point> due(Clock::time_point silentUntil) const;
    std::size_t pending() const { return length_; }

private:
    // What the bytes from offset give as a frame starting there.
    struct Probe {
        enum Kind {
            Whole,     // a frame of `length` bytes
            Waiting,   // too few bytes to tell
            Hopeless,  // no frame can start here with the bytes so far (a later byte may still close
                       // the CRC of a frame of unknown length)
        } kind;
        // Whole: the frame's length. Waiting for a known length: the bytes from the offset it needs
        // before its verdict can change.
        std::size_t length = 0;
    };
    Probe probe(std::size_t offset, bool quiet) const;
    Probe probeKnown(std::size_t offset) const;
    Probe probeBySilence(std::size_t offset, bool quiet) const;
    // The first offset after the start where a whole frame begins; with oursOnly, only a request of
    // ours of known length where the line was silent before it.
    std::optional<std::size_t> hunt(bool quiet, bool oursOnly);
    bool silenceBefore(std::size_t offset) const;
    Cut handOut(Cut kind, std::size_t length);

    // For every offset of the buffer, what the CRC of the bytes from there gives, carried on as bytes
    // come, so that a byte costs one CRC step per offset whatever the line carries rather than the CRCs
    // of every length a candidate frame there might have.
    struct Running {
        std::uint16_t crc = 0xFFFF;
        // The shortest length (at least a minimal frame's) over which the CRC is 0; 0 none yet.
        std::uint16_t firstWhole = 0;
        // The lengths over which the CRC is 0.
        std::bitset<kMaxAduLength + 1> whole;
        // Its code gives the lengths and none of them closed: no frame starts here whatever comes, and
        // its CRC is carried no further.
        bool hopeless = false;
        // The hunt takes no frame starting here: its code gives no length and the line was not silent
        // before it (at the start of the buffer it may still be one).
        bool notHunted = false;
        // Its code gives the lengths, and nothing can be told before the bytes from here are this many.
        std::uint16_t waitFor = 0;
    };
    bool wholeAt(std::size_t offset, std::size_t length) const { return running_[offset].whole.test(length); }

    int slaveId_;
    std::chrono::microseconds gap_;
    std::array<std::uint8_t, kMaxAduLength> buffer_{};
    std::array<Running, kMaxAduLength> running_{};
    // When each byte of the buffer was read.
    std::array<Clock::time_point, kMaxAduLength> at_{};
    std::size_t length_ = 0;
    // The frame or noise handed out, at the start of the buffer; the next cut drops it.
    std::size_t cutLength_ = 0;
    // Bytes are dropped until the line falls silent: the rest of an overrun.
    bool overrun_ = false;
    std::size_t overrunBytes_ = 0;
    Clock::time_point lastAt_{};
};

}  // namespace qim::modbusgate
