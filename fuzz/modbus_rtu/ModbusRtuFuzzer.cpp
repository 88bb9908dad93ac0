// An RS-485 line's bytes as modbus-gate's RTU slave takes them: written into a pipe in pieces, with
// pauses between them (from none to past the join window), both told by control bytes of the input, and
// read by the slave's receiver on a clock the target steps; a frame it hands out whole must pass the
// slave's checks (length, CRC), and the PDU of a frame for us is decoded.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "apps/modbus-gate/ModbusCommand.h"
#include "apps/modbus-gate/ModbusRtuFramer.h"
#include "apps/modbus-gate/ModbusRtuReceiver.h"
#include "fuzz/common/InterestingBytes.h"
#include "fuzz/common/ModbusBytes.h"
#include "fuzz/common/Quiet.h"

namespace {

using qim::modbusgate::ModbusCommand;
using qim::modbusgate::ModbusRtuFramer;
using qim::modbusgate::ModbusRtuReceiver;
using Clock = ModbusRtuReceiver::Clock;

constexpr int kSlaveId = 1;

using qim::fuzz::Quiet;

struct Line {
    int readEnd = -1;
    int writeEnd = -1;
    Line() {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            std::abort();
        }
        readEnd = fds[0];
        writeEnd = fds[1];
    }
};

Line& TheLine() {
    static Line line;
    return line;
}

// As the slave's serveFrame.
void Serve(std::span<const std::uint8_t> frame, bool whole) {
    if (frame.size() > ModbusRtuReceiver::kMaxAduLength) {
        __builtin_trap();
    }
    const bool checked = frame.size() >= 4 && ModbusRtuFramer::Crc(frame) == 0;
    if (whole && !checked) {
        __builtin_trap();  // a frame handed out whole that is too short or fails its CRC
    }
    if (!whole || frame[0] != kSlaveId) {
        return;
    }
    const std::vector<std::uint8_t> exact(frame.begin() + 1, frame.end() - 2);
    (void)ModbusCommand::FromPdu(exact.data(), static_cast<std::uint8_t>(exact.size()), Quiet(), Quiet());
}

void Drain(ModbusRtuReceiver& receiver) {
    for (;;) {
        switch (receiver.next(std::chrono::milliseconds(0))) {
            case ModbusRtuReceiver::Result::Frame:
                Serve(receiver.frame(), true);
                break;
            case ModbusRtuReceiver::Result::Noise:
                Serve(receiver.frame(), false);
                break;
            case ModbusRtuReceiver::Result::Overrun:
                break;
            case ModbusRtuReceiver::Result::Idle:
                return;
            case ModbusRtuReceiver::Result::Error:
                std::abort();
        }
    }
}

}  // namespace

std::span<const std::uint8_t> qim::fuzz::InterestingBytes() { return qim::fuzz::kModbusBytes; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> stream(data, size);
    Line& line = TheLine();
    // What an earlier input left in the pipe is not this one's.
    std::uint8_t sink[512];
    while (read(line.readEnd, sink, sizeof sink) > 0) {
    }
    auto now = Clock::time_point{} + std::chrono::hours(1);
    ModbusRtuReceiver receiver(line.readEnd, kSlaveId, ModbusRtuReceiver::InterFrameGap(19200, 'E', 8, 1),
                               [&now] { return now; });
    // Records of one control byte, then up to 32 bytes of the line: the control's low five bits and one
    // are the count, its high three bits the pause after them (none, within a frame's gap, past it, past
    // the join window).
    constexpr int kPausesUs[] = {0, 0, 500, 1000, 2000, 16000, 100000, 600000};
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::uint8_t control = stream[at++];
        const std::size_t n = std::min<std::size_t>((control & 0x1F) + 1, stream.size() - at);
        if (n > 0 && write(line.writeEnd, stream.data() + at, n) != static_cast<ssize_t>(n)) {
            std::abort();
        }
        at += n;
        Drain(receiver);
        now += std::chrono::microseconds(kPausesUs[control >> 5]);
        Drain(receiver);
    }
    now += std::chrono::seconds(1);
    Drain(receiver);
    return 0;
}
