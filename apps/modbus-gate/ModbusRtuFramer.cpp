#include "apps/modbus-gate/ModbusRtuFramer.h"

#include <algorithm>

namespace qim::modbusgate {

namespace {

// Slave id, function code and CRC.
constexpr std::size_t kMinFrame = 4;

constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
    std::array<std::uint16_t, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        auto crc = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                                 : static_cast<std::uint16_t>(crc >> 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();

std::uint16_t CrcStep(std::uint16_t crc, std::uint8_t byte) {
    return static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ byte) & 0xFF]);
}

// The lengths a frame of this slave id and function code can have, as far as the code gives one. A
// length that depends on a byte count needs that byte: `countAt` is its offset in the frame, and the
// length is `length` plus the count.
struct LengthRule {
    std::size_t length;
    std::size_t countAt = 0;  // 0: the length is fixed
};
struct Lengths {
    bool known = false;
    std::array<LengthRule, 2> rules{};
    std::size_t count = 0;
};

Lengths LengthsOf(std::uint8_t function, bool ours) {
    Lengths lengths;
    auto add = [&](LengthRule rule) {
        lengths.known = true;
        lengths.rules[lengths.count++] = rule;
    };
    switch (function) {
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x04:
            add({8});  // start and quantity
            if (!ours) {
                add({5, 2});  // the answer: byte count and data
            }
            break;
        case 0x05:
        case 0x06:
            add({8});  // request and answer alike: address and value
            break;
        case 0x0F:
        case 0x10:
            add({9, 6});  // start, quantity, byte count and data
            if (!ours) {
                add({8});  // the answer: start and quantity
            }
            break;
        default:
            // Another slave's exception answer; to us a code with the top bit set is a request of its own.
            if (!ours && (function & 0x80) != 0) {
                add({5});
            }
            break;
    }
    return lengths;
}

}  // namespace

std::uint16_t ModbusRtuFramer::Crc(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : bytes) {
        crc = CrcStep(crc, byte);
    }
    return crc;
}

ModbusRtuFramer::ModbusRtuFramer(int slaveId, std::chrono::microseconds gap) : slaveId_(slaveId), gap_(gap) {}

std::span<std::uint8_t> ModbusRtuFramer::room() {
    if (overrun_) {
        return buffer_;
    }
    return std::span<std::uint8_t>(buffer_).subspan(length_);
}

void ModbusRtuFramer::received(std::size_t count, Clock::time_point at) {
    if (count == 0) {
        return;
    }
    lastAt_ = at;
    if (overrun_) {
        overrunBytes_ += count;
        return;
    }
    count = std::min(count, buffer_.size() - length_);
    std::fill_n(at_.begin() + static_cast<std::ptrdiff_t>(length_), count, at);
    const std::size_t before = length_;
    length_ += count;
    for (std::size_t offset = 0; offset < length_; ++offset) {
        Running& running = running_[offset];
        if (offset >= before) {
            running = Running{};
        } else if (running.hopeless) {
            continue;
        }
        for (std::size_t i = std::max(offset, before); i < length_; ++i) {
            running.crc = CrcStep(running.crc, buffer_[i]);
            if (running.crc == 0) {
                const std::size_t length = i + 1 - offset;
                running.whole.set(length);
                if (length >= kMinFrame && running.firstWhole == 0) {
                    running.firstWhole = static_cast<std::uint16_t>(length);
                }
            }
        }
    }
}

bool ModbusRtuFramer::silenceBefore(std::size_t offset) const {
    return at_[offset] - at_[offset - 1] >= gap_;
}

ModbusRtuFramer::Probe ModbusRtuFramer::probe(std::size_t offset, bool quiet) const {
    if (length_ - offset < 2) {
        return {Probe::Waiting};
    }
    if (LengthsOf(buffer_[offset + 1], buffer_[offset] == slaveId_).known) {
        return probeKnown(offset);
    }
    return probeBySilence(offset, quiet);
}

ModbusRtuFramer::Probe ModbusRtuFramer::probeKnown(std::size_t offset) const {
    const std::size_t have = length_ - offset;
    const Lengths lengths = LengthsOf(buffer_[offset + 1], buffer_[offset] == slaveId_);
    std::size_t needed = 0;
    const auto wait = [&](std::size_t bytes) { needed = needed == 0 ? bytes : std::min(needed, bytes); };
    std::optional<std::size_t> whole;
    for (std::size_t i = 0; i < lengths.count; ++i) {
        const LengthRule rule = lengths.rules[i];
        if (rule.countAt >= have) {
            wait(rule.countAt + 1);
            continue;
        }
        const std::size_t length = rule.length + (rule.countAt == 0 ? 0 : buffer_[offset + rule.countAt]);
        if (length > kMaxAduLength) {
            continue;
        }
        if (length > have) {
            wait(length);
            continue;
        }
        if (wholeAt(offset, length) && (!whole || length < *whole)) {
            whole = length;
        }
    }
    if (whole) {
        return {Probe::Whole, *whole};
    }
    if (needed != 0) {
        return {Probe::Waiting, needed};
    }
    return {Probe::Hopeless};
}

ModbusRtuFramer::Probe ModbusRtuFramer::probeBySilence(std::size_t offset, bool quiet) const {
    std::size_t end = offset + 1;
    while (end < length_ && !silenceBefore(end)) {
        ++end;
    }
    if (end == length_ && !quiet) {
        return {Probe::Waiting};
    }
    // The bytes up to the silence as a whole first: a CRC can close by chance inside a frame.
    if (end - offset >= kMinFrame && wholeAt(offset, end - offset)) {
        return {Probe::Whole, end - offset};
    }
    // Else frames that came together, or a frame whose last bytes came after a pause.
    if (const std::size_t first = running_[offset].firstWhole; first != 0) {
        return {Probe::Whole, first};
    }
    return {Probe::Hopeless};
}

std::optional<std::size_t> ModbusRtuFramer::hunt(bool quiet, bool oursOnly) {
    for (std::size_t offset = 1; offset + 1 < length_; ++offset) {
        // What was found here before holds until the bytes it waits for come, or for ever.
        Running& running = running_[offset];
        if (running.hopeless || running.notHunted || length_ - offset < running.waitFor) {
            continue;
        }
        const bool ours = buffer_[offset] == slaveId_;
        const bool known = LengthsOf(buffer_[offset + 1], ours).known;
        const bool silent = silenceBefore(offset);
        // A frame of unknown length is only taken where the line was silent before it.
        if (!known && !silent) {
            running.notHunted = true;
            continue;
        }
        if (oursOnly && (!ours || !known || !silent)) {
            continue;
        }
        const Probe found = probe(offset, quiet);
        if (found.kind == Probe::Whole) {
            return offset;
        }
        if (known) {
            running.hopeless = found.kind == Probe::Hopeless;
            running.waitFor = static_cast<std::uint16_t>(found.kind == Probe::Waiting ? found.length : 0);
        }
    }
    return std::nullopt;
}

ModbusRtuFramer::Cut ModbusRtuFramer::handOut(Cut kind, std::size_t length) {
    cutLength_ = length;
    return kind;
}

ModbusRtuFramer::Cut ModbusRtuFramer::cut(Clock::time_point silentUntil) {
    if (cutLength_ > 0) {
        const auto from = static_cast<std::ptrdiff_t>(cutLength_);
        const auto to = static_cast<std::ptrdiff_t>(length_);
        std::copy(buffer_.begin() + from, buffer_.begin() + to, buffer_.begin());
        std::copy(at_.begin() + from, at_.begin() + to, at_.begin());
        std::copy(running_.begin() + from, running_.begin() + to, running_.begin());
        length_ -= cutLength_;
        cutLength_ = 0;
    }
    const auto silence = silentUntil - lastAt_;
    if (overrun_) {
        overrun_ = silence < gap_;
        if (overrun_ && overrunBytes_ >= buffer_.size()) {
            overrunBytes_ = 0;
            return Cut::Overrun;
        }
        return Cut::None;
    }
    if (length_ == 0) {
        return Cut::None;
    }
    const bool quiet = silence >= gap_;
    const bool expired = silence >= kJoinWindow;
    const Probe start = probe(0, quiet);
    if (start.kind == Probe::Whole) {
        return handOut(Cut::Frame, start.length);
    }
    const bool full = length_ == buffer_.size();
    // A start still waiting for its bytes is given up before the window only for a request of ours.
    const bool waiting = start.kind == Probe::Waiting && !expired && !full;
    if (const auto next = hunt(quiet, waiting)) {
        return handOut(Cut::Noise, *next);
    }
    if (expired) {
        return handOut(Cut::Noise, length_);
    }
    if (full) {
        length_ = 0;
        overrun_ = true;
        overrunBytes_ = 0;
        return Cut::Overrun;
    }
    return Cut::None;
}

std::optional<ModbusRtuFramer::Clock::time_point> ModbusRtuFramer::due(Clock::time_point silentUntil) const {
    if (!overrun_ && length_ == 0) {
        return std::nullopt;
    }
    if (silentUntil < lastAt_ + gap_) {
        return lastAt_ + gap_;
    }
    if (!overrun_ && silentUntil < lastAt_ + kJoinWindow) {
        return lastAt_ + kJoinWindow;
    }
    return std::nullopt;
}

}  // namespace qim::modbusgate
