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

constexpr int kNone = -9999;

// Entry i has the DevEUI 000000000000000<i>.
std::vector<SensorImportEntry> Entries(const std::vector<int>& indexes) {
    std::vector<SensorImportEntry> entries;
    for (std::size_t i = 0; i < indexes.size(); ++i) {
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
            got.push_back(entry.sensor->getDevEui().getData().substr(15) + "#" +
                          (entry.globalIndex ? std::to_string(*entry.globalIndex) : "none"));
        }
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(log.plainLines(), c.log);
    }
}

}  // namespace
