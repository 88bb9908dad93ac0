#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "apps/modbus-gate/ModbusRegisterImage.h"

namespace qim::modbusgate {
namespace {

TEST(MinutesSinceLastRx, Table) {
    struct Case {
        const char* name;
        double lastSeen;
        std::int64_t now;
        std::uint16_t want;
    };
    constexpr std::int64_t kNow = 1'800'000'000;
    const Case kCases[] = {
        {"just now", kNow, kNow, 0},
        {"59 s ago", kNow - 59, kNow, 0},
        {"one minute ago", kNow - 60, kNow, 1},
        {"ten minutes and a half", kNow - 630.5, kNow, 10},
        {"in the future", kNow + 600, kNow, 0},
        {"45 days ago", kNow - 45.0 * 24 * 3600, kNow, 64800},
        {"beyond one word", kNow - 70.0 * 24 * 3600, kNow, 65535},
        {"never seen (0)", 0, kNow, 65535},
        {"not a number", std::nan(""), kNow, 65535},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MinutesSinceLastRx(c.lastSeen, c.now), c.want);
    }
}

}  // namespace
}  // namespace qim::modbusgate
