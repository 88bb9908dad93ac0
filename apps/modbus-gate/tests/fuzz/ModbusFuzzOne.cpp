#include "apps/modbus-gate/tests/fuzz/ModbusFuzzOne.h"

#include <algorithm>
#include <chrono>

#include "apps/modbus-gate/ModbusCommand.h"
#include "apps/modbus-gate/ModbusMbapHeader.h"
#include "apps/modbus-gate/ModbusRtuFramer.h"
#include "apps/modbus-gate/ModbusTcpFramer.h"
#include "foundation/logger/LoggerHelper.h"

namespace qim::modbusgate::fuzz {

namespace {

// No sink: every line is dropped, so the run measures the decoders and not the log.
const logger::LoggerHelper& Quiet() {
    static const logger::LoggerHelper quiet(nullptr, 0);
    return quiet;
}

void DecodePdu(std::span<const std::uint8_t> pdu) {
    // A copy of exactly the PDU's size, so the sanitizer sees every byte read past its end.
    const std::vector<std::uint8_t> exact(pdu.begin(), pdu.end());
    const auto length = static_cast<std::uint8_t>(std::min<std::size_t>(exact.size(), 255));
    (void)ModbusCommand::FromPdu(exact.empty() ? nullptr : exact.data(), length, Quiet(), Quiet());
}

void FrameStream(std::span<const std::uint8_t> stream) {
    ModbusTcpFramer framer;
    std::size_t at = 0;
    // The piece sizes come from the input too, so a request is split at every place.
    std::size_t piece = stream.empty() ? 1 : 1 + stream[0] % 13;
    while (!framer.unframeable()) {
        for (auto frame = framer.frame(); !frame.empty(); frame = framer.frame()) {
            const std::vector<std::uint8_t> exact(frame.begin(), frame.end());
            const auto header =
                ModbusMbapHeader::Parse(exact.data(), static_cast<int>(exact.size()), Quiet());
            if (header) {
                DecodePdu(std::span<const std::uint8_t>(exact).subspan(ModbusMbapHeader::kLength));
            }
            framer.pop();
        }
        const auto space = framer.space();
        if (at >= stream.size() || space.empty()) {
            break;
        }
        const std::size_t n = std::min({piece, space.size(), stream.size() - at});
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
        framer.received(n);
        at += n;
        piece = 1 + (piece * 7 + n) % 17;
    }
}

// The bytes as an RTU line would bring them: in pieces whose sizes and pauses (up to past the join
// window) come from the input, the framer asked after each piece and at every time it is due.
void RtuStream(std::span<const std::uint8_t> stream) {
    using Clock = ModbusRtuFramer::Clock;
    ModbusRtuFramer framer(1, std::chrono::microseconds(1750));
    auto now = Clock::time_point{} + std::chrono::hours(1);
    auto silentUntil = now;
    auto drain = [&](Clock::time_point until) {
        for (;;) {
            const auto cut = framer.cut(silentUntil);
            if (cut == ModbusRtuFramer::Cut::Frame) {
                const auto frame = framer.frame();
                if (frame.size() < 4 || frame.size() > ModbusRtuFramer::kMaxAduLength ||
                    ModbusRtuFramer::Crc(frame) != 0) {
                    __builtin_trap();
                }
                DecodePdu(frame.subspan(1, frame.size() - 3));
                continue;
            }
            if (cut != ModbusRtuFramer::Cut::None) {
                continue;
            }
            const auto due = framer.due(silentUntil);
            if (!due || *due > until) {
                silentUntil = until;
                return;
            }
            silentUntil = *due;
        }
    };
    std::size_t at = 0;
    std::size_t piece = stream.empty() ? 1 : 1 + stream[0] % 11;
    while (at < stream.size()) {
        const auto room = framer.room();
        const std::size_t n = std::min({piece, room.size(), stream.size() - at});
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
        framer.received(n, now);
        at += n;
        piece = 1 + (piece * 5 + n) % 19;
        // Pauses from nothing to past the window: 0, 1, 2, 16 and 600 ms.
        constexpr int kPausesMs[] = {0, 1, 2, 16, 600};
        now += std::chrono::milliseconds(kPausesMs[(piece + stream[at - 1]) % 5]);
        drain(now);
    }
    drain(now + std::chrono::seconds(1));
}

}  // namespace

void fuzzOne(std::span<const std::uint8_t> data) {
    DecodePdu(data);
    FrameStream(data);
    RtuStream(data);
}

std::vector<std::vector<std::uint8_t>> seedInputs() {
    return {
        {0x03, 0x00, 0x01, 0x00, 0x0A},
        {0x04, 0x00, 0x01, 0x00, 0x7D},
        {0x01, 0x00, 0x01, 0x07, 0xD0},
        {0x05, 0xAF, 0xC9, 0xFF, 0x00},
        {0x06, 0xAF, 0xC9, 0x00, 0x19},
        {0x0F, 0xAF, 0xC9, 0x00, 0x0A, 0x02, 0xFF, 0x03},
        {0x10, 0xAF, 0xC9, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02},
        {0x2B, 0x0E, 0x01, 0x00},
        // TCP streams: two requests back to back, a write, a length field past the maximum.
        {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x0A,
         0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04, 0x00, 0x01, 0x00, 0x7D},
        {0x00, 0x03, 0x00, 0x00, 0x00, 0x0B, 0x01, 0x10, 0xAF, 0xC9, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00,
         0x02},
        {0x00, 0x04, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x10, 0x00, 0x01},
        // RTU lines: a read and a write of ours with zeros behind, another unit's answer and a write.
        {0x01, 0x03, 0x00, 0x02, 0x00, 0x01, 0x25, 0xCA, 0x01, 0x10, 0xAF,
         0xC9, 0x00, 0x01, 0x02, 0x00, 0x16, 0x69, 0x0D, 0x00, 0x00},
        {0x02, 0x03, 0x02, 0x12, 0x34, 0xF1, 0x33, 0x01, 0x06, 0xAF, 0xC9, 0x00, 0x16, 0xF9, 0x2E, 0x00},
    };
}

}  // namespace qim::modbusgate::fuzz
