#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <modbus.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "apps/modbus-gate/ModbusRegisterImage.h"
#include "bridge/model/BacnetRegModel.h"
#include "bridge/model/DeviceIndex.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"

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

// The count in a line that tells how many ranges it stands for besides its own, 0 when none.
std::uint64_t MoreRanges(const std::string& line) {
    for (const std::string end :
         {" more such ranges since the last line)",
          " more ranges read with addresses that hold no register since the last line"}) {
        if (line.ends_with(end)) {
            const std::string head = line.substr(0, line.size() - end.size());
            return std::stoull(head.substr(head.find_last_of(" (") + 1));
        }
    }
    return 0;
}

// A scanner reads 5,000 ranges where no register lives, one each 10 ms on the image's clock, beyond what
// the image remembers: a line once per 10 s, which counts the ranges since the line before, and the count
// left over when the scan stops; a range already told is not told again while it is remembered, and is
// told again once it aged out. A range that the memory could no longer hold (the first ones) counts as a
// new one. Once every remembered range had no more room, none was ever told again until a restart.
TEST(ModbusRegisterImage, RangesWithoutRegistersAreToldInTalliedLinesAndAgain) {
    qim::testing::TempRoot root;
    const auto dbPath = root.path() / "store.db";
    {
        SQLite::Database db(dbPath.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(
            "CREATE TABLE regs (id INTEGER PRIMARY KEY, value_type INTEGER, value, is_metadata INTEGER, "
            "codec_key TEXT)");
        db.exec(
            "CREATE TABLE modbus_regs (reg_id INTEGER, modbus_reg_addr INTEGER, factor REAL, "
            "numeric_type INTEGER, word_index INTEGER)");
    }
    qim::testing::RecordingLoggerManager logs;
    // The wall clock moves with the steady one.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    const auto wall = [&now] {
        return std::int64_t{1'800'000'000} +
               std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    };
    ModbusRegisterImage image(logs.manager, dbPath, wall, [&now] { return now; });
    ASSERT_TRUE(image.open());
    std::unique_ptr<modbus_mapping_t, decltype(&modbus_mapping_free)> mapping(
        modbus_mapping_new_start_address(1, 57500, 0, 0, 1, 57500, 1, 57500), &modbus_mapping_free);
    ASSERT_TRUE(mapping);
    const auto read = [&](int range) {
        ASSERT_TRUE(image.fill(*mapping, static_cast<std::uint16_t>(1 + 10 * range), 5, std::nullopt));
    };
    const auto lineOf = [](int range) {
        return "[WARN] [modbus/image] Only 0 of the 5 addresses from " + std::to_string(1 + 10 * range) +
               " hold a register; the others read as 0";
    };
    constexpr int kRanges = 5000;
    for (int r = 0; r < kRanges; ++r) {
        read(r);
        now += std::chrono::milliseconds(10);
    }
    // Read again at once: the ranges the memory still holds are not new.
    read(kRanges - 1);
    read(kRanges - 4000);
    now += ModbusRegisterImage::kTallyInterval;
    EXPECT_TRUE(image.tally()->waiting());
    image.logOverdueTallies(false);
    EXPECT_FALSE(image.tally()->waiting());
    const auto scan = logs.sink->lines();
    // 50 s of scanning: the first range's line, one per 10 s, and the count left over.
    ASSERT_EQ(scan.size(), 6U) << logs.sink->all();
    EXPECT_EQ(scan.front(), lineOf(0));
    std::uint64_t counted = 0;
    for (const auto& line : scan) {
        counted += 1 + MoreRanges(line);
    }
    EXPECT_EQ(counted, static_cast<std::uint64_t>(kRanges) + 1)
        << logs.sink->all();  // the overdue line counts no own range
    EXPECT_EQ(scan.back(), "[WARN] [modbus/image] " + std::to_string(MoreRanges(scan.back())) +
                               " more ranges read with addresses that hold no register since the last line");

    // The first range was pushed out by the later ones: new again, told with the tally's next line.
    logs.sink->clear();
    now += ModbusRegisterImage::kTallyInterval;
    read(0);
    EXPECT_EQ(logs.sink->lines(), std::vector<std::string>{lineOf(0)});
    // The last one is remembered; an hour after it was told, it is told again.
    logs.sink->clear();
    now += std::chrono::minutes(30);
    read(kRanges - 1);
    EXPECT_FALSE(image.tally()->waiting());
    now += ModbusRegisterImage::kRangeMemory;
    read(kRanges - 1);
    EXPECT_EQ(logs.sink->lines(), std::vector<std::string>{lineOf(kRanges - 1)});
}

}  // namespace
}  // namespace qim::modbusgate
