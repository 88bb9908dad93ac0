#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/bacnet-gate/BacnetTimeSyncService.h"
#include "apps/bacnet-gate/tests/BacnetGateTestSupport.h"

namespace qim::bacnetgate::testing {
namespace {

using namespace std::chrono_literals;

struct SyncCase {
    const char* name;
    int year;
    unsigned month;
    unsigned day;
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
    bool utc;
    const char* clockText;  // what the script gets; empty: it does not run
};

const SyncCase kCases[] = {
    {"UTC in a zone two hours ahead", 2024, 5, 17, 12, 0, 0, true, "2024-05-17 14:00:00"},
    {"UTC the evening before a new year", 2024, 12, 31, 23, 30, 5, true, "2025-01-01 01:30:05"},
    {"local time as it came", 2024, 5, 17, 9, 30, 0, false, "2024-05-17 09:30:00"},
    {"29 February of a leap year", 2024, 2, 29, 8, 0, 0, false, "2024-02-29 08:00:00"},
    {"any year", 2155, 5, 17, 9, 30, 0, false, ""},
    {"any month", 2024, 255, 17, 9, 30, 0, true, ""},
    {"odd months", 2024, 13, 17, 9, 30, 0, false, ""},
    {"any day", 2024, 5, 255, 9, 30, 0, false, ""},
    {"29 February of a common year", 2023, 2, 29, 9, 30, 0, false, ""},
    {"hour 24", 2024, 5, 17, 24, 0, 0, false, ""},
    {"any minute", 2024, 5, 17, 9, 255, 0, true, ""},
    {"second 60", 2024, 5, 17, 9, 30, 60, false, ""},
};

class BacnetTimeSyncServiceTest : public BacnetManagerTest {
protected:
    // A clock script that records its one argument, or fails.
    SystemClockLayer stubClock(int exitCode = 0) {
        const auto script = root->path() / "usr/bin/time-set-save.sh";
        std::filesystem::create_directories(script.parent_path());
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" << record().string() << "'\nexit "
                              << exitCode << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        SystemClockLayer clock;
        clock.scriptPath = script.string();
        clock.zoneOffset = [](std::chrono::sys_seconds) { return std::chrono::seconds(2h); };
        return clock;
    }
    std::filesystem::path record() const { return root->path() / "clock.log"; }
    std::string recorded() const {
        std::ifstream in(record());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(BacnetTimeSyncServiceTest, ValidTimesReachTheScriptAndTheOthersNothing) {
    BacnetTimeSyncService service(*manager, stubClock());
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(record());
        logs->sink->clear();
        service.onTimeSynchronization(c.year, c.month, c.day, c.hour, c.minute, c.second, c.utc);
        const std::string want = *c.clockText ? std::string(c.clockText) + "\n" : "";
        EXPECT_EQ(recorded(), want);
        EXPECT_EQ(logs->sink->countLevel(3), *c.clockText ? 0 : 1) << logs->sink->all();
    }
}

TEST_F(BacnetTimeSyncServiceTest, AFailingScriptIsReported) {
    BacnetTimeSyncService service(*manager, stubClock(3));
    service.onTimeSynchronization(2024, 5, 17, 12, 0, 0, true);
    EXPECT_EQ(recorded(), "2024-05-17 14:00:00\n");
    EXPECT_TRUE(logs->sink->has(
        "[INFO] [bridge/bacnet/timesync] Setting system time to local time string: 2024-05-17 14:00:00"));
    EXPECT_TRUE(logs->sink->has(
        "[WARN] [bridge/bacnet/timesync] Failed to set system time, command returned code: 768"))
        << logs->sink->all();
}

TEST_F(BacnetTimeSyncServiceTest, TheProgramsScriptLiesUnderTheRoot) {
    EXPECT_EQ(SystemClockLayer::System().scriptPath, root->path().string() + "//usr/bin/time-set-save.sh");
}

}  // namespace
}  // namespace qim::bacnetgate::testing
