/*
 * Checks two static calculations of SensorsManager by table, without a server or a database. The
 * first puts the entries of an import file in creation order and decides which requested global
 * indexes are honoured, with a warning for each one refused. The second works out how many bytes
 * of room a replace needs from the store's page counts and the sensor counts. Each row names its
 * case, which SCOPED_TRACE adds to a failure, and expected values are compared exactly, log lines
 * included.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/services/SensorsManager.h"
#include "testing/RecordingLogger.h"

using qim::panel::AppKeyType;
using qim::panel::DevEuiType;
using qim::panel::ProfileId;
using qim::panel::SensorData;
using qim::panel::SensorImportEntry;
using qim::panel::SensorItem;
using qim::panel::SensorLocation;
using qim::panel::SensorsManager;
using qim::panel::SensorType;
using qim::testing::RecordingLogger;
using Lines = std::vector<std::string>;

namespace {

// Stands for a line that requests no index. It has to differ from every index a row really
// requests, and rows do use 0 and -3.
constexpr int kNone = -9999;

// Entry i has the DevEUI 000000000000000<i>.
std::vector<SensorImportEntry> Entries(const std::vector<int>& indexes) {
    std::vector<SensorImportEntry> entries;
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        // Fifteen zeros and one digit make the 16 digits of a DevEUI, so a row can have at most
        // nine entries; a tenth would give 17. The Validate results below are dereferenced
        // unchecked and rely on this.
        const std::string eui = "000000000000000" + std::to_string(i + 1);
        auto sensor =
            std::make_shared<const SensorData>(SensorItem(*DevEuiType::Validate(eui), ProfileId("p"),
                                                          SensorLocation(), *DevEuiType::Validate(eui), {}),
                                               *AppKeyType::Validate(eui + eui));
        entries.push_back(
            {indexes[i] == kNone ? std::nullopt : std::optional<std::int32_t>(indexes[i]), sensor});
    }
    return entries;
}

// Repeats the logged text word for word, so a change of the message has to be made here too. The
// entry number counts from 1.
std::string Warning(int index, int entry) {
    return "WARN Sensor global index " + std::to_string(index) + " of sensor 000000000000000" +
           std::to_string(entry) +
           " is out of range or already requested by a previous line: the sensor gets the first free index";
}

TEST(OrderImportEntries, Table) {
    struct Case {
        const char* name;
        SensorType::Type type;
        bool honour;
        std::vector<int> indexes;
        Lines want;  // "<entry>#<index>" in creation order
        Lines log;
    };
    const auto kTavrin = SensorType::Type::Tavrin;
    const auto kThird = SensorType::Type::ThirdParty;
    // Own-brand sensors may request 1 to 500, third-party ones 501 to 1000. With 3, 3 and 700 the
    // first entry gets 3, the second finds it taken and the third is out of range; the last two
    // stay in the import without an index. Honoured entries keep file order, not index order: 500
    // is created before 1.
    const Case kCases[] = {
        {"own brand: 3, 3 and 700",
         kTavrin,
         true,
         {3, 3, 700},
         {"1#3", "2#none", "3#none"},
         {Warning(3, 2), Warning(700, 3)}},
        {"honoured before unindexed, in file order",
         kTavrin,
         true,
         {kNone, 500, kNone, 1},
         {"2#500", "4#1", "1#none", "3#none"},
         {}},
        {"own brand range ends at 1 and 500",
         kTavrin,
         true,
         {0, 501, -3},
         {"1#none", "2#none", "3#none"},
         {Warning(0, 1), Warning(501, 2), Warning(-3, 3)}},
        {"third party: 501..1000",
         kThird,
         true,
         {500, 1000, 501, 1001},
         {"2#1000", "3#501", "1#none", "4#none"},
         {Warning(500, 1), Warning(1001, 4)}},
        {"add mode ignores every index", kTavrin, false, {7, 3, kNone}, {"1#none", "2#none", "3#none"}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto ordered = SensorsManager::orderImportEntries(Entries(c.indexes), c.type, c.honour, log);
        Lines got;
        for (const auto& entry : ordered) {
            // Position 15 is the last of the 16 digits, which is the entry's number in the file.
            got.push_back(entry.sensor->getDevEui().getData().substr(15) + "#" +
                          (entry.globalIndex ? std::to_string(*entry.globalIndex) : "none"));
        }
        EXPECT_EQ(got, c.want);
        // In add mode the indexes are dropped without a warning, so that row expects an empty log.
        EXPECT_EQ(log.plainLines(), c.log);
    }
}

}  // namespace

// The room a replace may take: its backup twice, the write-ahead log's growth until its write-back, the
// rows of the sensors the file adds (measured on those stored, or kStoreBytesPerSensor for an empty store),
// a quarter and the margin more.
TEST(ReplaceRoomNeed, Table) {
    constexpr std::uint64_t kPage = 4096;
    constexpr std::uint64_t kMargin = SensorsManager::kRoomMargin;
    struct Case {
        const char* name;
        qim::foundation::SQLiteDbManager::SpaceUse use;
        std::size_t stored, backupBytes, replaced, entries;
        std::uint64_t need;
    };
    // 100 pages in use for 10 sensors: 40960 bytes each; the log's length is 1001 pages and one sensor.
    const std::uint64_t wal = 1001 * kPage + 40960;
    // Five added sensors need 2000 + 4141056 + 204800 = 4347856 bytes before the quarter and the
    // margin. With 120 pages of which 20 are free, 100 count as used. A log already longer than
    // its write-back adds nothing, where an unsigned difference would wrap. An empty store has no
    // sensor to measure, so the constant stands in twice: once in the log's length and once for
    // the added row.
    const Case kCases[] = {
        {"the file adds nothing", {kPage, 100, 0, 1000, 0}, 10, 1000, 10, 10, 2000 + wal},
        {"the file adds five", {kPage, 100, 0, 1000, 0}, 10, 1000, 10, 15, 2000 + wal + 5 * 40960},
        {"free pages do not count", {kPage, 120, 20, 1000, 0}, 10, 1000, 10, 10, 2000 + wal},
        {"a log longer than its write-back", {kPage, 100, 0, 1000, wal + 1}, 10, 1000, 10, 10, 2000},
        {"an empty store",
         {kPage, 2, 0, 1000, 0},
         0,
         0,
         0,
         1,
         1001 * kPage + SensorsManager::kStoreBytesPerSensor + SensorsManager::kStoreBytesPerSensor},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The quarter is taken before the margin is added and is rounded down by integer division.
        EXPECT_EQ(SensorsManager::ReplaceRoomNeed(c.use, c.stored, c.backupBytes, c.replaced, c.entries),
                  c.need + c.need / 4 + kMargin);
    }
}
