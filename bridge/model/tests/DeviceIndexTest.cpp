/*
 * Checks how a device's index within its brand becomes a global index and a BACnet instance, and
 * how the time it was last heard becomes a number of minutes. The index tests probe both ends of
 * each block of 500. The age tests pass in a fixed current time, so they do not depend on the
 * clock. The BACnet test changes the settings in a temporary configuration database between calls
 * and expects the next call to see them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "bridge/model/DeviceIndex.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/logger/LoggerManager.h"
#include "testing/CapturedOutput.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"

namespace qim::bridge::model {
namespace {

using qim::testing::RecordingLogger;

// Own devices take 1..500 and third-party devices 501..1000, so index 499 becomes 499 + 1 = 500 or
// 499 + 501 = 1000. Each row is checked in both directions.
TEST(DeviceIndexTest, GlobalIndexTable) {
    struct Case {
        const char* name;
        int32_t indexInBrand;
        bool ownBrand;
        int32_t global;
    };
    const std::vector<Case> cases = {
        {"first own", 0, true, 1},
        {"last own", 499, true, 500},
        {"first third party", 0, false, 501},
        {"last third party", 499, false, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toGlobalDeviceIndex(c.indexInBrand, c.ownBrand), c.global);
        EXPECT_EQ(fromGlobalDeviceIndex(c.global, c.ownBrand), c.indexInBrand);
    }
}

// The numbers lie just outside the block asked for. 501 and 500 are valid global indexes, but of
// the other brand, so the flag has to take part in the check.
TEST(DeviceIndexTest, GlobalIndexOutsideItsBrand) {
    EXPECT_EQ(fromGlobalDeviceIndex(501, true), std::nullopt);
    EXPECT_EQ(fromGlobalDeviceIndex(0, true), std::nullopt);
    EXPECT_EQ(fromGlobalDeviceIndex(500, false), std::nullopt);
    EXPECT_EQ(fromGlobalDeviceIndex(1001, false), std::nullopt);
}

TEST(DeviceIndexTest, IndexInBrandBounds) {
    struct Case {
        int64_t index;
        bool ok;
    };
    const std::vector<Case> cases = {{0, true},    {499, true},  {500, false},
                                     {520, false}, {821, false}, {-1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        RecordingLogger log;
        EXPECT_EQ(checkDeviceIndexInBrand(c.index, log), c.ok);
        // Built for each row but compared only when the index must be refused; an accepted one
        // must log nothing.
        const std::vector<std::string> refused = {
            "ERROR Device index " + std::to_string(c.index) +
            " is outside 0..499 of its brand: its Modbus registers would overlap another block"};
        EXPECT_EQ(log.plainLines(), c.ok ? std::vector<std::string>{} : refused);
    }
}

// Name and flag must both match. With only one of them right the result is empty and nothing is
// logged, so the register is left undecoded instead of being given an age.
TEST(DeviceIndexTest, MinutesSinceLastRxOnlyForItsMetadataRegister) {
    RecordingLogger log;
    const auto now = foundation::TimeUtil::Nanoseconds(std::chrono::seconds(1700000000));
    EXPECT_TRUE(isMinutesSinceLastRx("minutesSinceLastRx", true));
    EXPECT_FALSE(isMinutesSinceLastRx("minutesSinceLastRx", false));
    EXPECT_FALSE(isMinutesSinceLastRx("rssi", true));
    EXPECT_EQ(decodeMinutesSinceLastRx("minutesSinceLastRx", false, log, 1234.0, now), std::nullopt);
    EXPECT_EQ(decodeMinutesSinceLastRx("rssi", true, log, 1234.0, now), std::nullopt);
    EXPECT_TRUE(log.plainLines().empty());
}

// The served age against a fixed clock.
TEST(DeviceIndexTest, MinutesSinceLastRxAtAGivenNow) {
    constexpr int64_t kNow = 1700000000;
    struct Case {
        const char* name;
        double lastSeen;
        double want;
        std::vector<std::string> lines;
    };
    // The last-seen time first loses its fraction, then the age is cut to whole minutes: 59.5 s
    // ago becomes 60 s and gives 1, while 59 s gives 0. Seventy days are 70 * 24 * 60 = 100800
    // minutes, which is clamped with a warning. A time of zero or less gives 65535 without one,
    // and a future time gives 0.
    const std::vector<Case> cases = {
        {"59 s ago", kNow - 59.0, 0.0, {}},
        {"90 s ago", kNow - 90.0, 1.0, {}},
        {"fraction cut toward zero", kNow - 59.5, 1.0, {}},
        {"in the future", kNow + 3600.0, 0.0, {}},
        {"70 days ago",
         kNow - 70.0 * 24 * 3600,
         65535.0,
         {"WARN Decoded lastSeen value 100800 is out of range for uint16_t, clamping to 65535"}},
        {"far future", 1e15, 0.0, {}},
        {"never seen", 0.0, 65535.0, {}},
        {"before the epoch", -60.0, 65535.0, {}},
    };
    const auto now = foundation::TimeUtil::Nanoseconds(std::chrono::seconds(kNow));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        EXPECT_EQ(decodeMinutesSinceLastRx("minutesSinceLastRx", true, log, c.lastSeen, now), c.want);
        EXPECT_EQ(log.plainLines(), c.lines);
    }
}

// A sensor unheard for 70 days is read by every server, every poll: one line per interval at most,
// whatever the number of reads (the program's tally: the line of an earlier test of this process may be
// the interval's), the next one with their count.
TEST(DeviceIndexTest, AnOutOfRangeLastSeenIsTallied) {
    constexpr int64_t kNow = 1700000000;
    const auto now = foundation::TimeUtil::Nanoseconds(std::chrono::seconds(kNow));
    RecordingLogger log;
    for (int i = 0; i < 1000; ++i) {
        // Each read must return the clamped value, whether or not its line was held back.
        EXPECT_EQ(decodeMinutesSinceLastRx("minutesSinceLastRx", true, log, kNow - 70.0 * 24 * 3600, now),
                  65535.0);
    }
    const auto lines = log.plainLines();
    ASSERT_LE(lines.size(), 1u);
    for (const auto& line : lines) {
        EXPECT_EQ(line, "WARN Decoded lastSeen value 100800 is out of range for uint16_t, clamping to 65535");
    }
}

TEST(DeviceIndexTest, BacnetInstanceFromTheConfiguredBases) {
    qim::testing::TempRoot root;
    qim::testing::CapturedOutput output;
    logger::LoggerManager loggers(4);
    ASSERT_TRUE(loggers.init());
    foundation::ConfManager conf(loggers);
    ASSERT_TRUE(conf.init());
    // Opened only after conf.init(), because OPEN_READWRITE without OPEN_CREATE fails if the file
    // does not exist.
    SQLite::Database db((root / "/mnt/data/conf/configuration.db").string(), SQLite::OPEN_READWRITE);

    db.exec("UPDATE settings SET value = 30000 WHERE key = 'bacnet.vnet.device-instance.tavrin-base'");
    db.exec("UPDATE settings SET value = 40000 WHERE key = 'bacnet.vnet.device-instance.third-party-base'");
    // The instance is the brand's base plus the index in the brand, so the third-party device gets
    // 40000 + 499 = 40499.
    EXPECT_EQ(computeBacnetDeviceInstance(true, 0, conf), 30000U);
    EXPECT_EQ(computeBacnetDeviceInstance(false, 499, conf), 40499U);

    // Read at each call: an empty settings table falls back to the bases' defaults.
    db.exec("DELETE FROM settings");
    EXPECT_EQ(computeBacnetDeviceInstance(true, 0, conf), 10001U);
    EXPECT_EQ(computeBacnetDeviceInstance(false, 0, conf), 20001U);
    // Falling back to a default must leave a trace in the output that names the missing key.
    EXPECT_NE(output.allText().find("Configuration item missing:bacnet.vnet.device-instance.tavrin-base"),
              std::string::npos);
}

}  // namespace
}  // namespace qim::bridge::model
