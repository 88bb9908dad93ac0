// The tallies of lines a client can cause: one kind's counts (LogTally), and the logger that keeps one per
// kind (TalliedLogger). Every clock is the test's own.
#include "foundation/logger/TalliedLogger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logger/LogLevel.h"
#include "foundation/logger/LogTally.h"
#include "testing/RecordingLogger.h"

namespace qim::logger {
namespace {

using foundation::LogLevel::ERROR;
using foundation::LogLevel::WARN;
using qim::testing::RecordingLogger;

// A line at the first event, then at most one per interval, each telling how many came since the one
// before; a quiet spell makes the next event's line due at once.
TEST(LogTally, OneLinePerIntervalWithTheCount) {
    using std::chrono::milliseconds;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    LogTally tally(std::chrono::seconds(10), [&] { return now; });
    const std::pair<milliseconds, std::uint64_t> kSteps[] = {
        {milliseconds(0), 1}, {milliseconds(10), 0},    {milliseconds(9989), 0},
        {milliseconds(1), 3}, {milliseconds(5000), 0},  {milliseconds(4999), 0},
        {milliseconds(1), 3}, {milliseconds(60000), 1}, {milliseconds(0), 0},
    };
    int step = 0;
    for (const auto& [after, want] : kSteps) {
        now += after;
        EXPECT_EQ(tally.count(), want) << "step " << step++;
    }
}

// The count after the last line is told once its interval is over (overdue), or at the end (untold).
TEST(LogTally, TheLastCountIsTold) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    LogTally tally(std::chrono::seconds(10), [&] { return now; });
    EXPECT_EQ(tally.overdue(), 0u);
    EXPECT_EQ(tally.count(), 1u);
    EXPECT_EQ(tally.count(), 0u);
    EXPECT_EQ(tally.count(), 0u);
    now += std::chrono::seconds(9);
    EXPECT_EQ(tally.overdue(), 0u);
    now += std::chrono::seconds(1);
    EXPECT_EQ(tally.overdue(), 2u);
    EXPECT_EQ(tally.overdue(), 0u);
    EXPECT_EQ(tally.count(), 0u);  // within the interval of the overdue line
    EXPECT_EQ(tally.untold(), 1u);
    EXPECT_EQ(tally.untold(), 0u);
}

// A thousand events of each kind within the interval: the first line of each kind at once, its count
// once the interval is over (from the loop that tells every tallied logger), nothing more; a line
// written through it is never above WARN, and its details (quoted, in parentheses) make no kind of their
// own. What is left is told at the end.
TEST(TalliedLogger, AThousandOfEachKindWriteTwoLinesEach) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    RecordingLogger target;
    const std::string kKinds[] = {"Websocket error received: connection lost",
                                  "Error converting URL parameter 'limit': stoi",
                                  "ArchiveReader: archive rejected: unknown format", "An uncaught exception"};
    {
        TalliedLogger tallied(target, [&] { return now; });
        for (int i = 0; i < 1000; ++i) {
            for (const auto& kind : kKinds) {
                tallied.error(kind + " (#" + std::to_string(i) + ")");
            }
            tallied.tell("frame", WARN, "Unexpected Websocket message received");
            now += std::chrono::milliseconds(9);
        }
        EXPECT_EQ(target.entries().size(), std::size(kKinds) + 1) << target.all();
        now += std::chrono::seconds(1);
        TalliedLogger::TellAllOverdue();
        TalliedLogger::TellAllOverdue();
        EXPECT_EQ(target.entries().size(), 2 * (std::size(kKinds) + 1)) << target.all();
        EXPECT_EQ(target.countLevel(ERROR), 0) << target.all();
        EXPECT_NE(target.all().find("Unexpected Websocket message received (999 such since the last such "
                                    "line, the last of them this one)"),
                  std::string::npos)
            << target.all();
        tallied.tell("frame", WARN, "Unexpected Websocket message received");
    }
    // The one event after the overdue line, told at the end.
    ASSERT_EQ(target.entries().size(), 2 * (std::size(kKinds) + 1) + 1) << target.all();
    EXPECT_EQ(target.entries().back().message,
              "Unexpected Websocket message received (1 such since the last such line)");
    // Gone, it is no longer told.
    TalliedLogger::TellAllUntold();
    EXPECT_EQ(target.entries().size(), 2 * (std::size(kKinds) + 1) + 1) << target.all();
}

// Each kind has its own tally: a flood of one kind writes one line per interval with the count, and
// never hides the first line of another kind; the count after the flood's last line is told at the stop.
TEST(TalliedLogger, OneLinePerKindPerIntervalWithTheCount) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    RecordingLogger log;
    TalliedLogger tally(log, [&] { return now; });
    for (int i = 0; i < 1000; ++i) {
        tally.tell("unknown", WARN, "Unknown sensor: " + std::to_string(i));
        now += std::chrono::milliseconds(25);  // 40 a second for 25 s
        if (i == 500) {
            tally.tell("malformed", WARN, "Malformed DevEUI");
        }
    }
    TalliedLogger::TellAllUntold();
    EXPECT_EQ(log.plainLines(),
              (std::vector<std::string>{
                  "WARN Unknown sensor: 0",
                  "WARN Unknown sensor: 400 (400 such since the last such line, at most one a 10 s)",
                  "WARN Malformed DevEUI",
                  "WARN Unknown sensor: 800 (400 such since the last such line, at most one a 10 s)",
                  "WARN Unknown sensor: 999 (199 such since the last such line)",
              }));
}

// Past kMaxKinds kinds, the new ones share one tally ("other"): its first line is written, the rest
// counted; a kind that has its own keeps it.
TEST(TalliedLogger, KindsBeyondTheBoundShareOne) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    RecordingLogger log;
    TalliedLogger tally(log, [&] { return now; });
    const std::size_t kinds = TalliedLogger::kMaxKinds + 8;
    for (std::size_t i = 0; i < kinds; ++i) {
        tally.tell("kind " + std::to_string(i), WARN, "line " + std::to_string(i));
    }
    tally.tell("kind 3", WARN, "line 3 again");
    EXPECT_EQ(log.entries().size(), TalliedLogger::kMaxKinds + 1) << log.all();
    EXPECT_EQ(log.entries().back().message, "line " + std::to_string(TalliedLogger::kMaxKinds));
    log.clear();
    tally.tellUntold();
    EXPECT_EQ(log.plainLines(),
              (std::vector<std::string>{
                  "WARN line 3 again (1 such since the last such line)",
                  "WARN line " + std::to_string(kinds - 1) + " (7 such since the last such line)",
              }));
}

// A kind whose events are all told and that has been quiet an interval gives its place: once the bound
// is reached, new kinds made from outside text get lines of their own again, never more kinds than the
// bound; a kind is told apart by its first kMaxKindLength characters only.
TEST(TalliedLogger, QuietKindsGiveTheirPlaceToNewOnes) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    RecordingLogger log;
    TalliedLogger tally(log, [&] { return now; });
    for (std::size_t i = 0; i < TalliedLogger::kMaxKinds; ++i) {
        tally.tell("kind " + std::to_string(i), WARN, "line " + std::to_string(i));
    }
    EXPECT_EQ(log.entries().size(), TalliedLogger::kMaxKinds);
    // Still busy: a new kind shares "other", its line told, the next one's counted.
    tally.tell("new 0", WARN, "new line 0");
    tally.tell("new 1", WARN, "new line 1");
    EXPECT_EQ(log.entries().size(), TalliedLogger::kMaxKinds + 1) << log.all();
    now += TalliedLogger::kInterval;
    tally.tellOverdue();
    log.clear();
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < TalliedLogger::kMaxKinds; ++i) {
            tally.tell("round " + std::to_string(round) + " kind " + std::to_string(i), WARN,
                       "round line " + std::to_string(i));
        }
        EXPECT_EQ(log.entries().size(), (round + 1) * TalliedLogger::kMaxKinds) << log.all();
        now += TalliedLogger::kInterval;
    }
    log.clear();
    const std::string longKind(TalliedLogger::kMaxKindLength, 'k');
    tally.tell(longKind + "a", WARN, "long a");
    tally.tell(longKind + "b", WARN, "long b");
    EXPECT_EQ(log.plainLines(), std::vector<std::string>{"WARN long a"});
}

// A count line names the first subjects of the events it counts, each once, and says when there were
// more.
TEST(TalliedLogger, ACountLineNamesAFewSubjects) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    RecordingLogger log;
    TalliedLogger tally(log, [&] { return now; });
    const std::string kKind = "missing temperature";
    const auto event = [&](const std::string& sensor) {
        tally.tell(kKind, WARN, "No temperature for device " + sensor, sensor);
    };
    event("s1");
    for (const char* sensor : {"s2", "s3", "s2", "s4", "s5"}) {
        event(sensor);
    }
    now += TalliedLogger::kInterval;
    event("s6");
    event("s6");
    tally.tellUntold();
    EXPECT_EQ(log.plainLines(),
              (std::vector<std::string>{
                  "WARN No temperature for device s1",
                  "WARN No temperature for device s6 (6 such since the last such line, at most one a 10 s; "
                  "for s2, s3, s4 and others)",
                  "WARN No temperature for device s6 (1 such since the last such line; for s6)",
              }));
}

}  // namespace
}  // namespace qim::logger
