/*
 * Feeds a ModbusRtuFramer for slave 1 with bytes at chosen times and compares the pieces it cuts
 * from them, in order, with the expected frames, noise and overruns. A case lists Parts that
 * arrive and Pieces that should come out, and Play connects the two: it copies bytes into room(),
 * reports them with received(), calls cut() until nothing more comes, and moves its clock on to
 * the next due() time. Times are passed in as arguments, so no test sleeps. One test drives the
 * framer by hand, because there the moment of delivery matters and Play records only the order.
 * The last test checks the CRC on its own.
 */
#include "apps/modbus-gate/ModbusRtuFramer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/modbus-gate/tests/ModbusTestClients.h"

namespace qim::modbusgate::testing {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Clock = ModbusRtuFramer::Clock;
using Cut = ModbusRtuFramer::Cut;

// Bytes as they reach the program: each part at its time after the first, all of it at once.
struct Part {
    microseconds at;
    Bytes bytes;
};

// What the framer hands out, noise marked.
struct Piece {
    Cut kind;
    // Empty for an overrun, which is expected as a bare marker without the bytes that were
    // dropped.
    Bytes bytes;
    // Compares the kind as well as the bytes, so the right bytes handed out as noise still fail a
    // case that expects a frame.
    bool operator==(const Piece&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of Piece.
void PrintTo(const Piece& piece, std::ostream* out) {
    *out << (piece.kind == Cut::Frame ? "frame" : piece.kind == Cut::Noise ? "noise" : "overrun");
    // The cast to int makes a byte print as a number instead of a character. Hex has no leading
    // zero here: 0x01 shows as 1.
    for (const auto byte : piece.bytes) {
        *out << ' ' << std::hex << static_cast<int>(byte);
    }
}

Piece FrameOf(const Bytes& bytes) { return {Cut::Frame, bytes}; }
Piece NoiseOf(const Bytes& bytes) { return {Cut::Noise, bytes}; }

// Plays the parts to a framer of slave 1 as the receiver would on a line with a clock of its own: the
// framer is asked at every time it is due until the next part comes, and a second after the last.
std::vector<Piece> Play(const std::vector<Part>& parts, microseconds gap = microseconds(1750)) {
    ModbusRtuFramer framer(1, gap);
    // An hour past the clock's epoch, so that no time in a run equals a default-constructed time
    // point.
    const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
    std::vector<Piece> pieces;
    // How far the line is known to have been quiet. It moves to a due time when the framer is
    // asked then, and to the arrival time when bytes come in.
    auto silentUntil = start;
    // Hands out whatever can be cut by now, then jumps from one due time to the next, stopping
    // before the given time.
    auto askUntil = [&](Clock::time_point next) {
        for (;;) {
            const Cut kind = framer.cut(silentUntil);
            if (kind != Cut::None) {
                // Copied out at once: the next cut() changes what frame() shows, and the pieces
                // outlive the framer.
                pieces.push_back({kind, Bytes(framer.frame().begin(), framer.frame().end())});
                // Asks again at the same time, since one arrival can hold several pieces, such as
                // a frame and the stray byte behind it.
                continue;
            }
            const auto due = framer.due(silentUntil);
            // A due time equal to the next arrival is not asked for: the bytes that come at that
            // moment go in first.
            if (!due || *due >= next) {
                return;
            }
            silentUntil = *due;
        }
    };
    for (const auto& part : parts) {
        // Due times before this arrival have to be played before its bytes go in; otherwise the
        // framer would never see the pause between the parts.
        askUntil(start + part.at);
        std::size_t done = 0;
        while (done < part.bytes.size()) {
            const auto room = framer.room();
            // With a full buffer the framer must cut something to make room. The loop relies on
            // that: if no cut freed any space, it would not end.
            if (room.empty()) {
                askUntil(start + part.at);
                continue;
            }
            // A part may be larger than the free room, as the one of 300 bytes can be, so it goes
            // in by as many pieces as needed, all with the same arrival time.
            const std::size_t count = std::min(room.size(), part.bytes.size() - done);
            std::copy_n(part.bytes.begin() + static_cast<std::ptrdiff_t>(done), count, room.begin());
            framer.received(count, start + part.at);
            done += count;
            silentUntil = start + part.at;
        }
    }
    // Gives bytes that still wait the time to be given up. A read cut short with nothing after it
    // yields its noise only because the framer is asked again within this second.
    askUntil(start + parts.back().at + std::chrono::seconds(1));
    return pieces;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The bytes from..to of the frame.
Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
    // The end is exclusive and is cut back to the size; the start is not, so it must lie within
    // the bytes. Slice(kRead, 3, 8) gives the last five of the eight bytes.
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(to, bytes.size()))};
}

const Bytes kRead = WithCrc({0x01, 0x03, 0x00, 0x02, 0x00, 0x01});
// One register, 0xAFC9 = 45001, with a byte count of 2: 7 bytes up to the count, 2 of data and 2
// of CRC make 11.
const Bytes kWriteTwo = WithCrc({0x01, 0x10, 0xAF, 0xC9, 0x00, 0x01, 0x02, 0x00, 0x16});
const Bytes kOtherRead = WithCrc({0x02, 0x03, 0x00, 0x01, 0x00, 0x01});
// An answer carries its own byte count: 3 bytes up to the count, 2 of data and 2 of CRC make 7,
// while the request with the same code 0x03 has 8.
const Bytes kOtherAnswer = WithCrc({0x02, 0x03, 0x02, 0x12, 0x34});
const Bytes kDiagnostics = WithCrc({0x01, 0x08, 0x00, 0x00, 0x12, 0x34});

microseconds Ms(int ms) { return milliseconds(ms); }

TEST(ModbusRtuFramer, AFrameIsWholeHoweverLateItsLastBytesCome) {
    struct Case {
        std::string name;
        std::vector<Part> parts;
        std::vector<Piece> pieces;
    };
    std::vector<Case> cases;
    // Even the shortest of these pauses is longer than the 1.75 ms gap that Play passes by
    // default, so a framer that ended a frame at the first silence would fail every one of them.
    for (const int ms : {5, 10, 16, 20, 40, 100, 300}) {
        cases.push_back({"read in two parts " + std::to_string(ms) + " ms apart",
                         {{Ms(0), Slice(kRead, 0, 3)}, {Ms(ms), Slice(kRead, 3, 8)}},
                         {FrameOf(kRead)}});
        cases.push_back({"diagnostics in two parts " + std::to_string(ms) + " ms apart",
                         {{Ms(0), Slice(kDiagnostics, 0, 5)}, {Ms(ms), Slice(kDiagnostics, 5, 8)}},
                         {FrameOf(kDiagnostics)}});
    }
    // One register more than the protocol allows, 257 bytes where RTU allows 256: still framed by its
    // byte count, so that it is answered and the read behind it kept.
    const Bytes write124 = [] {
        // 0x7C is 124 registers and 0xF8 their 248 data bytes: 7 + 248 + 2 of CRC = 257.
        Bytes frame = {0x01, 0x10, 0xAF, 0xC9, 0x00, 0x7C, 0xF8};
        frame.resize(frame.size() + 248, 0x07);
        return WithCrc(frame);
    }();
    cases.push_back({"write of 124 registers in parts of 64, a read after it",
                     {{Ms(0), Slice(write124, 0, 64)},
                      {Ms(16), Slice(write124, 64, 128)},
                      {Ms(32), Slice(write124, 128, 192)},
                      {Ms(48), Slice(write124, 192, 257)},
                      {Ms(60), kRead}},
                     {FrameOf(write124), FrameOf(kRead)}});
    cases.push_back({"write of 11 bytes in parts of 8",
                     {{Ms(0), Slice(kWriteTwo, 0, 8)}, {Ms(16), Slice(kWriteTwo, 8, 11)}},
                     {FrameOf(kWriteTwo)}});
    cases.push_back({"write of 11 bytes byte by byte, 3 ms apart",
                     [] {
                         std::vector<Part> parts;
                         for (std::size_t i = 0; i < kWriteTwo.size(); ++i) {
                             // The 11 bytes arrive from 0 to 30 ms, with a pause longer than the
                             // gap after each one but the last.
                             parts.push_back({Ms(3 * static_cast<int>(i)), {kWriteTwo[i]}});
                         }
                         return parts;
                     }(),
                     {FrameOf(kWriteTwo)}});
    // Frames of another slave are handed out as frames too, not as noise. Both the request and the
    // shorter answer must be recognised, or the start of our read would be lost in them.
    cases.push_back({"another slave's request and answer, then ours, each in two parts",
                     {{Ms(0), Slice(kOtherRead, 0, 4)},
                      {Ms(16), Slice(kOtherRead, 4, 8)},
                      {Ms(30), Slice(kOtherAnswer, 0, 2)},
                      {Ms(46), Slice(kOtherAnswer, 2, 7)},
                      {Ms(60), Slice(kRead, 0, 6)},
                      {Ms(76), Slice(kRead, 6, 8)}},
                     {FrameOf(kOtherRead), FrameOf(kOtherAnswer), FrameOf(kRead)}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Play(c.parts), c.pieces);
    }
}

// Each case arrives as one part at time 0, so no pause marks where a frame ends and the boundaries
// must come from the bytes alone. Three frames of 8, 7 and 8 bytes, for example, arrive as one run
// of 23 and must come out as three pieces. Stray bytes behind a frame become noise of their own,
// even when they look like the start of a request to us, as 01 03 00 does.
TEST(ModbusRtuFramer, AFrameEndsAtTheLengthItsCodeGives) {
    const Bytes writeSingle = WithCrc({0x01, 0x06, 0xAF, 0xC9, 0x00, 0x16});
    const Bytes writeCoil = WithCrc({0x01, 0x05, 0x00, 0x05, 0xFF, 0x00});
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<Piece> pieces;
    };
    const Case cases[] = {
        {"read and one stray byte", Join({kRead, {0x55}}), {FrameOf(kRead), NoiseOf({0x55})}},
        {"read and two stray bytes", Join({kRead, {0x55, 0xAA}}), {FrameOf(kRead), NoiseOf({0x55, 0xAA})}},
        {"read and three stray bytes",
         Join({kRead, {0x01, 0x03, 0x00}}),
         {FrameOf(kRead), NoiseOf({0x01, 0x03, 0x00})}},
        {"write single register and a zero",
         Join({writeSingle, {0x00}}),
         {FrameOf(writeSingle), NoiseOf({0x00})}},
        {"write single coil and two zeros",
         Join({writeCoil, {0x00, 0x00}}),
         {FrameOf(writeCoil), NoiseOf({0x00, 0x00})}},
        {"write of 11 bytes and a zero", Join({kWriteTwo, {0x00}}), {FrameOf(kWriteTwo), NoiseOf({0x00})}},
        {"another slave's request, its answer and ours together",
         Join({kOtherRead, kOtherAnswer, kRead}),
         {FrameOf(kOtherRead), FrameOf(kOtherAnswer), FrameOf(kRead)}},
        {"another slave's exception answer, then ours",
         Join({WithCrc({0x02, 0x83, 0x02}), kRead}),
         {FrameOf(WithCrc({0x02, 0x83, 0x02})), FrameOf(kRead)}},
        {"a stray byte in front of a read", Join({{0x55}, kRead}), {NoiseOf({0x55}), FrameOf(kRead)}},
        {"diagnostics and a read together",
         Join({kDiagnostics, kRead}),
         {FrameOf(kDiagnostics), FrameOf(kRead)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Play({{Ms(0), c.bytes}}), c.pieces);
    }
}

// Noise must end exactly where the next frame begins. With a read cut off after 5 bytes and a full
// one behind it, the first 8 bytes would pass for a request by length, but their last two are not
// its CRC; the frame is to be found at offset 5. Too many bytes give a single overrun, and the
// read after the pause still comes through.
TEST(ModbusRtuFramer, BytesOfNoFrameAreDroppedAndTheNextFrameIsKept) {
    struct Case {
        const char* name;
        std::vector<Part> parts;
        std::vector<Piece> pieces;
    };
    const Case cases[] = {
        {"a read cut short, another one 10 ms later",
         {{Ms(0), Slice(kRead, 0, 5)}, {Ms(10), kRead}},
         {NoiseOf(Slice(kRead, 0, 5)), FrameOf(kRead)}},
        {"a read cut short, nothing after it", {{Ms(0), Slice(kRead, 0, 5)}}, {NoiseOf(Slice(kRead, 0, 5))}},
        {"our slave id alone, a read 100 ms later",
         {{Ms(0), {0x01}}, {Ms(100), kRead}},
         {NoiseOf({0x01}), FrameOf(kRead)}},
        {"a stray byte, diagnostics 20 ms later",
         {{Ms(0), {0x55}}, {Ms(20), kDiagnostics}},
         {NoiseOf({0x55}), FrameOf(kDiagnostics)}},
        {"a write with a corrupt byte count, a read 5 ms later",
         {{Ms(0), {0x01, 0x10, 0x00, 0x05, 0x00, 0x01, 0xF0, 0x00}}, {Ms(5), kRead}},
         {NoiseOf({0x01, 0x10, 0x00, 0x05, 0x00, 0x01, 0xF0, 0x00}), FrameOf(kRead)}},
        {"a read with a wrong CRC, then a read",
         {{Ms(0), {0x01, 0x03, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00}}, {Ms(30), kRead}},
         {NoiseOf({0x01, 0x03, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00}), FrameOf(kRead)}},
        {"more bytes than a frame holds, a read after a pause",
         {{Ms(0), Bytes(300, 0x55)}, {Ms(100), kRead}},
         {{Cut::Overrun, {}}, FrameOf(kRead)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Play(c.parts), c.pieces);
    }
}

TEST(ModbusRtuFramer, BytesThatWaitForTheirRestAreKeptForTheWindowOnly) {
    // Taken from the framer's own constant, so the two cases stay one microsecond either side of
    // the limit if it is changed.
    const auto window = std::chrono::duration_cast<microseconds>(ModbusRtuFramer::kJoinWindow);
    // The rest of a read one microsecond inside the window joins its start; just after it, the start is
    // noise and the rest with it.
    EXPECT_EQ(Play({{Ms(0), Slice(kRead, 0, 4)}, {window - microseconds(1), Slice(kRead, 4, 8)}}),
              std::vector<Piece>{FrameOf(kRead)});
    // The framer must be due before the second part arrives, or Play would hand it the rest first.
    // The four late bytes are no frame by themselves and come out as a second piece of noise, not
    // joined to the first.
    EXPECT_EQ(Play({{Ms(0), Slice(kRead, 0, 4)}, {window + microseconds(1), Slice(kRead, 4, 8)}}),
              (std::vector<Piece>{NoiseOf(Slice(kRead, 0, 4)), NoiseOf(Slice(kRead, 4, 8))}));
}

TEST(ModbusRtuFramer, ARequestOfOursBehindBytesThatWaitIsNotHeldUpByTheWindow) {
    ModbusRtuFramer framer(1, microseconds(1750));
    const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
    // Copies without a loop, so the bytes must fit into the free room in one go; here that is 8
    // bytes each time.
    auto feed = [&](const Bytes& bytes, Clock::time_point at) {
        std::copy(bytes.begin(), bytes.end(), framer.room().begin());
        framer.received(bytes.size(), at);
    };
    // A write whose byte count promises 249 bytes, then after a pause a read of ours, 2 ms in all.
    const Bytes waiting{0x01, 0x10, 0x00, 0x05, 0x00, 0x01, 0xF0, 0x00};
    feed(waiting, start);
    // The byte count 0xF0 is 240, so 7 + 240 + 2 = 249 bytes are announced and 8 are there. After
    // 1 ms, less than the gap, they are still held back.
    EXPECT_EQ(framer.cut(start + milliseconds(1)), Cut::None);
    feed(kRead, start + milliseconds(2));
    // Both cuts are asked at the very moment the read arrives, with no further silence. The noise
    // in front comes out first, and frame() has to be read before the second cut moves on to the
    // read.
    ASSERT_EQ(framer.cut(start + milliseconds(2)), Cut::Noise);
    EXPECT_EQ(Bytes(framer.frame().begin(), framer.frame().end()), waiting);
    ASSERT_EQ(framer.cut(start + milliseconds(2)), Cut::Frame);
    EXPECT_EQ(Bytes(framer.frame().begin(), framer.frame().end()), kRead);
}

TEST(ModbusRtuFramer, CrcOfAKnownFrame) {
    // 01 03 00 00 00 0A is sent on the wire as ... C5 CD.
    const Bytes frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    // Running the CRC over a frame together with its own CRC, low byte first, leaves 0, so an
    // intact frame can be recognised without splitting off its last two bytes.
    EXPECT_EQ(ModbusRtuFramer::Crc(frame), 0);
    // Over the six bytes without the CRC the value is 0xCDC5, whose low byte C5 goes out first.
    EXPECT_EQ(ModbusRtuFramer::Crc(std::span<const std::uint8_t>(frame).first(6)), 0xCDC5);
}

}  // namespace
}  // namespace qim::modbusgate::testing
