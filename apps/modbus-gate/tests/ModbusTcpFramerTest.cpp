#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "apps/modbus-gate/ModbusTcpFramer.h"

namespace qim::modbusgate {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kTcpRead = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x0A};
const Bytes kWrite = {0x00, 0x02, 0x00, 0x00, 0x00, 0x0B, 0x01, 0x10, 0xAF,
                      0xC9, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02};
// A read whose length field is wrong: framed by its function code all the same.
const Bytes kReadBadLength = {0x00, 0x03, 0x00, 0x00, 0x00, 0x09, 0x01, 0x03, 0x00, 0x01, 0x00, 0x01};
const Bytes kWriteFfff = {0x00, 0x04, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x10, 0xAF, 0xC9};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A write of 124 registers with a byte count that agrees: one register more than a request may hold,
// 261 bytes where Modbus TCP allows 260.
Bytes WriteOf124() {
    Bytes adu = {0x00, 0x05, 0x00, 0x00, 0x00, 0xFF, 0x01, 0x10, 0xAF, 0xC9, 0x00, 0x7C, 0xF8};
    for (int i = 0; i < 124; ++i) {
        adu.push_back(0x00);
        adu.push_back(static_cast<std::uint8_t>(i));
    }
    return adu;
}
const Bytes kWrite124 = WriteOf124();
// What the framer hands out of it: its first 260 bytes, their length field saying so.
Bytes HeadOf124() {
    Bytes head(kWrite124.begin(), kWrite124.begin() + 260);
    head[5] = 0xFE;
    return head;
}
const Bytes kHead124 = HeadOf124();
// A length field beyond what any request can carry: 273 bytes in all.
Bytes LengthOf273() {
    Bytes adu = {0x00, 0x06, 0x00, 0x00, 0x01, 0x0B, 0x01, 0x10, 0xAF, 0xC9, 0x00, 0x01};
    return adu;
}

struct FramerCase {
    const char* name;
    Bytes stream;
    std::size_t piece;  // bytes handed over at a time
    std::vector<Bytes> frames;
    bool unframeable;
};

const FramerCase kFramerCases[] = {
    {"one read at once", kTcpRead, 64, {kTcpRead}, false},
    {"one read byte by byte", kTcpRead, 1, {kTcpRead}, false},
    {"a write byte by byte", kWrite, 1, {kWrite}, false},
    {"read and write in one piece", Concat({kTcpRead, kWrite}), 64, {kTcpRead, kWrite}, false},
    {"wrong length field keeps step",
     Concat({kReadBadLength, kTcpRead}),
     5,
     {kReadBadLength, kTcpRead},
     false},
    {"length 65535 cannot be framed", Concat({kTcpRead, kWriteFfff}), 64, {kTcpRead}, true},
    {"incomplete read", Bytes(kTcpRead.begin(), kTcpRead.end() - 1), 3, {}, false},
    {"a write of 124 registers, then a read", Concat({kWrite124, kTcpRead}), 64, {kHead124, kTcpRead}, false},
    {"a write of 124 registers byte by byte, then a read",
     Concat({kWrite124, kTcpRead}),
     1,
     {kHead124, kTcpRead},
     false},
    {"the longest length field that still frames, then a read",
     Concat({{0x00, 0x07, 0x00, 0x00, 0x01, 0x0A, 0x01, 0x17}, Bytes(264, 0x00), kTcpRead}),
     100,
     {Concat({{0x00, 0x07, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x17}, Bytes(252, 0x00)}), kTcpRead},
     false},
    {"a length field beyond any request", Concat({kTcpRead, LengthOf273()}), 64, {kTcpRead}, true},
    // A read is framed by its function code, but not when its length field announces more than any
    // request holds: 300, then 266, the longest that still frames.
    {"a read announcing 300 bytes cannot be framed",
     Concat({kTcpRead, {0x00, 0x08, 0x00, 0x00, 0x01, 0x2C, 0x01, 0x03, 0x00, 0x01, 0x00, 0x01}, kTcpRead}),
     64,
     {kTcpRead},
     true},
    {"a read announcing 266 bytes keeps step",
     Concat({{0x00, 0x08, 0x00, 0x00, 0x01, 0x0A, 0x01, 0x03, 0x00, 0x01, 0x00, 0x01}, kTcpRead}),
     64,
     {{0x00, 0x08, 0x00, 0x00, 0x01, 0x0A, 0x01, 0x03, 0x00, 0x01, 0x00, 0x01}, kTcpRead},
     false},
};

TEST(ModbusTcpFramer, Table) {
    for (const auto& c : kFramerCases) {
        SCOPED_TRACE(c.name);
        ModbusTcpFramer framer;
        std::vector<Bytes> frames;
        std::size_t at = 0;
        while (true) {
            for (auto f = framer.frame(); !f.empty(); f = framer.frame()) {
                frames.emplace_back(f.begin(), f.end());
                framer.pop();
            }
            const auto space = framer.space();
            if (at == c.stream.size() || space.empty()) {
                break;
            }
            const std::size_t n = std::min({c.piece, space.size(), c.stream.size() - at});
            std::copy_n(c.stream.begin() + static_cast<long>(at), n, space.begin());
            framer.received(n);
            at += n;
        }
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(framer.unframeable(), c.unframeable);
    }
}

}  // namespace
}  // namespace qim::modbusgate
