#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/bacnet-gate/BacnetTimeSyncService.h"
#include "apps/bacnet-gate/tests/BacnetGateTestSupport.h"
#include "bacnet/stack/Stack.h"
#include "testing/WaitFor.h"

namespace qim::bacnetgate::testing {
namespace {

using namespace std::chrono_literals;
using qim::testing::waitFor;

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
    // A clock script that runs the shell line `before`, records its one argument, then ends with the
    // exit code; the layer measures waits on the test's clock, which moves only when the test says.
    SystemClockLayer stubClock(int exitCode = 0, const std::string& before = "true") {
        const auto script = root->path() / "usr/bin/time-set-save.sh";
        std::filesystem::create_directories(script.parent_path());
        std::ofstream(script) << "#!/bin/sh\n"
                              << before << "\nprintf '%s\\n' \"$1\" >>'" << record().string() << "'\nexit "
                              << exitCode << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        SystemClockLayer clock;
        clock.scriptPath = script.string();
        clock.zoneOffset = [](std::chrono::sys_seconds) { return std::chrono::seconds(2h); };
        clock.now = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::seconds(clockSeconds.load()));
        };
        return clock;
    }
    // A `before` line that holds the script until release().
    std::string heldUntilReleased() const {
        return "while [ ! -e '" + releaseFile().string() + "' ]; do sleep 0.01; done";
    }
    void release() const { std::ofstream(releaseFile()).flush(); }
    std::filesystem::path releaseFile() const { return root->path() / "clock.release"; }
    std::filesystem::path record() const { return root->path() / "clock.log"; }
    std::atomic<std::int64_t> clockSeconds{0};
    int timesyncWarnings() const {
        const std::string all = logs->sink->all();
        int n = 0;
        for (auto at = all.find("[WARN] [bridge/bacnet/timesync]"); at != std::string::npos;
             at = all.find("[WARN] [bridge/bacnet/timesync]", at + 1)) {
            ++n;
        }
        return n;
    }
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
        // The script runs on the service's worker.
        EXPECT_TRUE(waitFor([&] { return recorded() == want; })) << recorded();
        EXPECT_EQ(logs->sink->countLevel(3), *c.clockText ? 0 : 1) << logs->sink->all();
    }
}

TEST_F(BacnetTimeSyncServiceTest, AFailingScriptIsReported) {
    BacnetTimeSyncService service(*manager, stubClock(3));
    service.onTimeSynchronization(2024, 5, 17, 12, 0, 0, true);
    EXPECT_TRUE(waitFor([&] {
        return logs->sink->has(
            "[WARN] [bridge/bacnet/timesync] Failed to set system time, command returned code: 768");
    })) << logs->sink->all();
    EXPECT_EQ(recorded(), "2024-05-17 14:00:00\n");
    EXPECT_TRUE(logs->sink->has(
        "[INFO] [bridge/bacnet/timesync] Setting system time to local time string: 2024-05-17 14:00:00"));
    EXPECT_EQ(timesyncWarnings(), 1) << logs->sink->all();
}

TEST_F(BacnetTimeSyncServiceTest, AScriptPastItsLimitIsStoppedWithOneWarning) {
    // The script sleeps far beyond the test's wait: only its time limit can end it within the wait.
    SystemClockLayer clock = stubClock(0, "sleep 600");
    clock.timeLimit = 300ms;
    BacnetTimeSyncService service(*manager, clock);
    service.onTimeSynchronization(2024, 5, 17, 9, 30, 0, false);
    EXPECT_TRUE(waitFor([&] {
        return logs->sink->has(
            "[WARN] [bridge/bacnet/timesync] Failed to set system time: the command did not end within "
            "300 ms and was stopped");
    })) << logs->sink->all();
    EXPECT_EQ(timesyncWarnings(), 1) << logs->sink->all();
    // Killed before it wrote anything.
    EXPECT_EQ(recorded(), "");
}

// A request that arrives while a script runs waits for it, and is advanced by the time it waited.
TEST_F(BacnetTimeSyncServiceTest, ARequestThatWaitedIsAdvancedByItsWait) {
    BacnetTimeSyncService service(*manager, stubClock(0, heldUntilReleased()));
    service.onTimeSynchronization(2024, 5, 17, 9, 30, 0, false);
    ASSERT_TRUE(waitFor([&] {
        return logs->sink->has(
            "[INFO] [bridge/bacnet/timesync] Setting system time to local time string: 2024-05-17 09:30:00");
    })) << logs->sink->all();
    // The second request comes while the first script runs, which then takes 7 s more.
    service.onTimeSynchronization(2024, 5, 17, 10, 0, 0, false);
    clockSeconds += 7;
    release();
    ASSERT_TRUE(waitFor([&] { return recorded().size() == 40; })) << recorded();
    EXPECT_EQ(recorded(), "2024-05-17 09:30:00\n2024-05-17 10:00:07\n");
}

// The gateway on the in-memory link with the program's own script folder: a client's time
// synchronisations and reads go through the real loop.
class TimeSyncThroughTheLoopTest : public BacnetTimeSyncServiceTest {
protected:
    void SetUp() override {
        BacnetTimeSyncServiceTest::SetUp();
        // The script runs until the test releases it, however long that takes.
        SystemClockLayer clock = stubClock(0, heldUntilReleased());
        clock.timeLimit = 10min;
        manager->setClockLayer(clock);
        initManager(std::nullopt, BacnetStackCalls::Library());
        running = std::make_unique<RunningManagerScope>(*manager);
        ASSERT_TRUE(manager->start()) << logs->sink->all();
    }
    void TearDown() override {
        release();
        if (manager) {
            manager->stop();
        }
        running.reset();
        BacnetTimeSyncServiceTest::TearDown();
    }
    std::unique_ptr<RunningManagerScope> running;
    void send(const std::vector<std::uint8_t>& npdu) {
        bacnet::BacnetAddress node{};
        node.mac_len = 1;
        node.mac[0] = 1;
        client->sendPdu(node, npdu);
    }
    // A local TimeSynchronization of 2024-05-17 09:<minute>:<second>.
    static std::vector<std::uint8_t> timeSync(unsigned minute, unsigned second) {
        return {0x01,
                0x00,
                0x10,
                0x06,
                0xa4,
                0x7c,
                0x05,
                0x11,
                0x05,
                0xb4,
                0x09,
                static_cast<std::uint8_t>(minute),
                static_cast<std::uint8_t>(second),
                0x00};
    }
    // Whether the Device's Object_Name answer (invoke id 9) comes within the limit.
    bool answered(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        bacnet::MemoryDatalink::Frame frame;
        while (std::chrono::steady_clock::now() < until &&
               client->takeFrame(frame, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now()))) {
            // After the 2-byte network header: a Complex-ACK of invoke id 9 for ReadProperty.
            if (frame.npdu.size() > 5 && frame.npdu[2] == 0x30 && frame.npdu[3] == 9 && frame.npdu[4] == 12) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(recorded());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

TEST_F(TimeSyncThroughTheLoopTest, AFloodLeavesTheNextReadAnsweredAtOnceAndTheNewestTimeSet) {
    for (unsigned n = 0; n < 200; ++n) {
        send(timeSync(n / 60, n % 60));
    }
    // ReadProperty of the Device's Object_Name, invoke id 9: answered while the script of the first
    // request is still held, so the loop never waits for a script.
    send({0x01, 0x04, 0x02, 0x75, 0x09, 0x0c, 0x0c, 0x02, 0x3f, 0xff, 0xff, 0x19, 0x4d});
    EXPECT_TRUE(answered(qim::testing::kPatience)) << logs->sink->all();
    EXPECT_EQ(recorded(), "");
    release();
    // Once the script that ran ends, the newest request runs (on the test's clock it waited no time);
    // those it superseded never run, before it or after.
    const std::string newest = "2024-05-17 09:03:19";
    EXPECT_TRUE(waitFor([&] { return !lines().empty() && lines().back() == newest; })) << recorded();
    EXPECT_LE(lines().size(), 2U) << recorded();
}

TEST_F(BacnetTimeSyncServiceTest, TheProgramsScriptLiesUnderTheRoot) {
    EXPECT_EQ(SystemClockLayer::System().scriptPath, root->path().string() + "//usr/bin/time-set-save.sh");
}

}  // namespace
}  // namespace qim::bacnetgate::testing
