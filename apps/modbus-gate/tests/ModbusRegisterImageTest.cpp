#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>

#include "apps/modbus-gate/ModbusRegisterImage.h"
#include "bridge/model/BacnetRegModel.h"
#include "bridge/model/DeviceIndex.h"
#include "testing/RecordingLogger.h"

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
    // The BACnet server, the panel's REST routes and its websocket serve the register through the
    // bridge's served value: the same minutes on every road.
    testing::RecordingLogger logger;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MinutesSinceLastRx(c.lastSeen, c.now), c.want);
        const foundation::TimeUtil::Nanoseconds now{std::chrono::seconds(c.now)};
        EXPECT_EQ(
            bridge::model::decodeMinutesSinceLastRx("minutesSinceLastRx", true, logger, c.lastSeen, now),
            static_cast<double>(c.want));
        const bridge::model::BacnetRegModel reg(
            "70b3d57ed0000001", "minutesSinceLastRx", true, false, bridge::model::RegisterValue(c.lastSeen),
            "Minutes since last uplink", bridge::model::RegisterValueUnit(),
            bridge::model::BacnetObjectType(), 4, 1004);
        EXPECT_EQ(reg.getServedPresentValue(now, logger),
                  bridge::model::RegisterDbValue(static_cast<double>(c.want)));
    }
}

}  // namespace
}  // namespace qim::modbusgate
