// The RTU framer's cost per byte, one byte per read at 115200 baud's 86.8 us a byte (the time is the
// bench's own, so only the framer's work is measured): valid requests of ours beside the stream that
// reads as another slave's answer at every other offset (`03 80` pairs, 264 bytes, then a 2 ms pause).
// The figures are for reading beside each other; none is judged.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "apps/modbus-gate/ModbusRtuFramer.h"

namespace qim::modbusgate {
namespace {

using Clock = ModbusRtuFramer::Clock;

constexpr auto kByteTime = std::chrono::nanoseconds(86'806);
constexpr auto kPause = std::chrono::milliseconds(2);
constexpr auto kGap = std::chrono::microseconds(1750);

std::vector<std::uint8_t> WithCrc(std::vector<std::uint8_t> frame) {
    const std::uint16_t crc = ModbusRtuFramer::Crc(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// Bursts of bytes, each followed by a pause.
std::vector<std::vector<std::uint8_t>> ValidRequests() {
    std::vector<std::vector<std::uint8_t>> bursts;
    for (int i = 0; i < 33; ++i) {
        bursts.push_back(WithCrc({0x01, 0x03, 0x00, static_cast<std::uint8_t>(i), 0x00, 0x0A}));
    }
    return bursts;
}

std::vector<std::vector<std::uint8_t>> AnswerPairs() {
    std::vector<std::uint8_t> pairs;
    for (int i = 0; i < 132; ++i) {
        pairs.push_back(0x03);
        pairs.push_back(0x80);
    }
    return {pairs};
}

// Feeds the bursts a byte at a time, cutting after every byte as the receiver does, and after each
// burst's pause; counts the bytes.
void Feed(benchmark::State& state, const std::vector<std::vector<std::uint8_t>>& bursts) {
    ModbusRtuFramer framer(1, kGap);
    Clock::time_point now{};
    std::int64_t bytes = 0;
    std::int64_t cuts = 0;
    for (auto _ : state) {
        for (const auto& burst : bursts) {
            for (const std::uint8_t byte : burst) {
                now += kByteTime;
                const auto room = framer.room();
                if (room.empty()) {
                    framer.cut(now);
                    continue;
                }
                room[0] = byte;
                framer.received(1, now);
                while (framer.cut(now) != ModbusRtuFramer::Cut::None) {
                    ++cuts;
                }
            }
            now += kPause;
            while (framer.cut(now) != ModbusRtuFramer::Cut::None) {
                ++cuts;
            }
            bytes += static_cast<std::int64_t>(burst.size());
        }
        // What waits for the join window is noise once it has passed; the next round starts clean.
        now += ModbusRtuFramer::kJoinWindow;
        while (framer.cut(now) != ModbusRtuFramer::Cut::None) {
            ++cuts;
        }
    }
    state.SetBytesProcessed(bytes);
    state.counters["ns_per_byte"] = benchmark::Counter(
        static_cast<double>(bytes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cuts_per_round"] =
        benchmark::Counter(static_cast<double>(cuts), benchmark::Counter::kAvgIterations);
}

void BM_ValidRequests(benchmark::State& state) { Feed(state, ValidRequests()); }
void BM_AnswerPairs0380(benchmark::State& state) { Feed(state, AnswerPairs()); }

BENCHMARK(BM_ValidRequests);
BENCHMARK(BM_AnswerPairs0380);

}  // namespace
}  // namespace qim::modbusgate

BENCHMARK_MAIN();
