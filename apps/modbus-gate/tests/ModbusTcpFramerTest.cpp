#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "apps/modbus-gate/ModbusTcpFramer.h"

namespace qim::modbusgate {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kRead = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x0A};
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

struct Case {
    const char* name;
    Bytes stream;
    std::size_t piece;  // bytes handed over at a time
    std::vector<Bytes> frames;
    bool unframeable;
};

const Case kCases[] = {
    {"one read at once", kRead, 64, {kRead}, false},
    {"one read byte by byte", kRead, 1, {kRead}, false},
    {"a write byte by byte", kWrite, 1, {kWrite}, false},
    {"read and write in one piece", Concat({kRead, kWrite}), 64, {kRead, kWrite}, false},
    {"wrong length field keeps step", Concat({kReadBadLength, kRead}), 5, {kReadBadLength, kRead}, false},
    {"length 65535 cannot be framed", Concat({kRead, kWriteFfff}), 64, {kRead}, true},
    {"incomplete read", Bytes(kRead.begin(), kRead.end() - 1), 3, {}, false},
};

TEST(ModbusTcpFramer, Table) {
    for (const auto& c : kCases) {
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
