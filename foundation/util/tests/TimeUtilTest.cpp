/*
 * Exercises calendar arithmetic, UTC and local ISO 8601 texts, zone lookup and minute counts.
 * Local results depend on the process-wide TZ variable, so tests that change it derive from
 * ZoneFixture, which saves the old value before the test and restores it afterwards. Fixed
 * instants go through ToLocalZonedTime, which pairs the instant with its zone, and then to the
 * formatter. Tests on the running clock check shape, order or bounds, since their exact value is
 * unknown.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/util/TimeUtil.h"

using qim::foundation::TimeUtil;
using namespace std::chrono_literals;

namespace {

// 2024-05-06T07:08:09Z, from `date -u -d 2024-05-06T07:08:09Z +%s`.
constexpr std::int64_t kMay2024 = 1714979289;
// 2024-01-15T12:00:00Z.
constexpr std::int64_t kJan2024 = 1705320000;

// Builds the time point that lies this many seconds after the Unix epoch; negative counts lie
// before it.
TimeUtil::Seconds At(std::int64_t seconds) { return TimeUtil::Seconds{std::chrono::seconds{seconds}}; }

// Sets TZ for one test and puts the previous value back.
class ZoneFixture : public ::testing::Test {
protected:
    // Copies the text, because the pointer from getenv may no longer be valid once setenv changes
    // the variable.
    void SetUp() override {
        if (const char* previous = std::getenv("TZ")) {
            previous_ = previous;
        }
    }
    void TearDown() override {
        // An unset TZ must be unset again rather than set to "": an empty value means UTC, while
        // an unset one means the system's default zone.
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    static void UseZone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }

private:
    // Empty when TZ was not set before the test, which is distinct from holding an empty string.
    std::optional<std::string> previous_;
};

TEST(TimeUtilToSysSeconds, Table) {
    struct Case {
        const char* name;
        int year;
        unsigned month;
        unsigned day;
        std::uint8_t hour;
        std::uint8_t minute;
        std::uint8_t second;
        std::int64_t want;
    };
    // Fields past their range carry over instead of failing. kJan2024 is noon, so hour 24 of that
    // day is 12 * 3600 = 43200 seconds later; 11:60 is noon itself; month 13 of 2023 is January
    // 2024; day 0 of March steps back to 29 February.
    const Case kCases[] = {
        {"epoch", 1970, 1, 1, 0, 0, 0, 0},
        {"leap day", 2000, 2, 29, 23, 59, 59, 951868799},
        {"second before epoch", 1969, 12, 31, 23, 59, 59, -1},
        {"known instant", 2024, 5, 6, 7, 8, 9, kMay2024},
        {"day 0 is last of previous month", 2024, 3, 0, 0, 0, 0, 1709164800},  // 2024-02-29
        {"hour 24 is next midnight", 2024, 1, 15, 24, 0, 0, kJan2024 + 12 * 3600L},
        {"minute 60 carries", 2024, 1, 15, 11, 60, 0, kJan2024},
        {"month 13 is January of next year", 2023, 13, 15, 12, 0, 0, kJan2024},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TimeUtil::ToSysSeconds(c.year, c.month, c.day, c.hour, c.minute, c.second)
                      .time_since_epoch()
                      .count(),
                  c.want);
    }
}

TEST(TimeUtilFormatDateTime, Table) {
    EXPECT_EQ(TimeUtil::FormatDateTime(At(1700000000)), "2023-11-14 22:13:20");
    EXPECT_EQ(TimeUtil::FormatDateTime(At(0)), "1970-01-01 00:00:00");
    // Times before the epoch must round down: -1 belongs to the previous day, not to 1970.
    EXPECT_EQ(TimeUtil::FormatDateTime(At(-1)), "1969-12-31 23:59:59");
    // February 2024 has 29 days, so day 30 becomes 1 March; in the next check second 60 carries
    // through minute, hour, day and month into the new year.
    EXPECT_EQ(TimeUtil::FormatCivilDateTime(2024, 2, 30, 10, 0, 0), "2024-03-01 10:00:00");
    EXPECT_EQ(TimeUtil::FormatCivilDateTime(2024, 12, 31, 23, 59, 60), "2025-01-01 00:00:00");
}

TEST(TimeUtilIso8601, UtcTexts) {
    // A fraction is printed with nine digits, leading zeros kept, so 5 ns reads .000000005; whole
    // seconds have none.
    const TimeUtil::Nanoseconds precise = At(kMay2024) + 123456789ns;
    EXPECT_EQ(TimeUtil::FormatIso8601Utc(precise), "2024-05-06T07:08:09.123456789Z");
    EXPECT_EQ(TimeUtil::FormatIso8601Utc(At(kMay2024)), "2024-05-06T07:08:09Z");
    EXPECT_EQ(TimeUtil::FormatIso8601Utc(At(kMay2024) + 5ns), "2024-05-06T07:08:09.000000005Z");
    // One nanosecond before the epoch splits into second -1 plus 999999999 ns. Cutting toward zero
    // would give second 0 and a negative fraction.
    EXPECT_EQ(TimeUtil::FormatIso8601Utc(TimeUtil::Nanoseconds{} - 1ns), "1969-12-31T23:59:59.999999999Z");

    const std::string now = TimeUtil::NowIso8601Utc();
    // Date, T, time and Z make 20 characters; the precise form adds a point and nine digits, hence
    // 30.
    EXPECT_EQ(now.size(), 20u);
    EXPECT_EQ(now.back(), 'Z');
    const std::string nowPrecise = TimeUtil::NowIso8601UtcPrecise();
    EXPECT_EQ(nowPrecise.size(), 30u);
    EXPECT_EQ(nowPrecise.back(), 'Z');
}

TEST_F(ZoneFixture, LocalTextsCarryTheZoneOffset) {
    struct Case {
        const char* name;
        const char* tz;
        std::int64_t instant;
        std::string wantSeconds;
        std::string wantPrecise;
        std::string wantAbbreviation;
    };
    // POSIX rules count the offset westward, so the sign is the reverse of the ISO text: CET-1 is
    // +01:00 and <-0330>3:30 is -03:30. M3.5.0 means the last Sunday in March. In the last row
    // 00:00:01 UTC on 15 January, less ten hours, is 14:00:01 on the 14th.
    const Case kCases[] = {
        {"summer time", "CET-1CEST,M3.5.0,M10.5.0/3", kMay2024, "2024-05-06T09:08:09+02:00",
         "2024-05-06T09:08:09.000000042+02:00", "CEST"},
        {"winter time", "CET-1CEST,M3.5.0,M10.5.0/3", kJan2024, "2024-01-15T13:00:00+01:00",
         "2024-01-15T13:00:00.000000042+01:00", "CET"},
        {"negative half-hour offset", "<-0330>3:30", kJan2024, "2024-01-15T08:30:00-03:30",
         "2024-01-15T08:30:00.000000042-03:30", "-0330"},
        {"utc", "UTC0", kJan2024, "2024-01-15T12:00:00+00:00", "2024-01-15T12:00:00.000000042+00:00", "UTC"},
        {"day change backwards", "<-10>10", kJan2024 - 12 * 3600L + 1, "2024-01-14T14:00:01-10:00",
         "2024-01-14T14:00:01.000000042-10:00", "-10"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        UseZone(c.tz);
        const auto zoned = TimeUtil::ToLocalZonedTime(At(c.instant));
        // The zoned value keeps the instant itself unshifted; the offset is held beside it and
        // applied when formatting.
        EXPECT_EQ(zoned.sysTime, At(c.instant));
        EXPECT_EQ(zoned.zone.abbreviation, c.wantAbbreviation);
        EXPECT_EQ(TimeUtil::FormatIso8601Local(zoned), c.wantSeconds);
        EXPECT_EQ(TimeUtil::FormatIso8601Local(TimeUtil::ToLocalZonedTime(At(c.instant) + 42ns)),
                  c.wantPrecise);
    }
}

// Zone files' rules from 1970 to 2106, across 2038-01-19T03:14:08Z (past a signed 32-bit count) and
// 2106-02-07T06:28:16Z (past an unsigned one): the offset in force at each instant, never one narrowed to
// 32 bits. Expected texts from GNU date on a 64-bit machine.
TEST_F(ZoneFixture, ZoneFilesFrom1970To2106) {
    struct Case {
        const char* tz;
        int year;
        unsigned month;
        unsigned day;
        std::uint8_t hour;
        std::uint8_t minute;
        std::uint8_t second;
        std::string wantLocal;
        std::string wantAbbreviation;
    };
    // Rows need the system's zone files. Berlin had no summer time in 1970, hence +01:00 in that
    // July, and Sydney's summer time falls in January. The count 2^32 is reached on 7 February
    // 2106; cut to 32 bits, 1 July 2106 would wrap to late May 1970 and get +01:00 instead of
    // +02:00.
    const Case kCases[] = {
        {"Europe/Berlin", 1970, 7, 1, 12, 0, 0, "1970-07-01T13:00:00+01:00", "CET"},
        {"Europe/Berlin", 2024, 7, 1, 12, 0, 0, "2024-07-01T14:00:00+02:00", "CEST"},
        {"Europe/Berlin", 2037, 7, 1, 12, 0, 0, "2037-07-01T14:00:00+02:00", "CEST"},
        {"Europe/Berlin", 2038, 1, 19, 3, 14, 8, "2038-01-19T04:14:08+01:00", "CET"},
        {"Europe/Berlin", 2038, 7, 1, 12, 0, 0, "2038-07-01T14:00:00+02:00", "CEST"},
        {"Europe/Berlin", 2039, 7, 1, 12, 0, 0, "2039-07-01T14:00:00+02:00", "CEST"},
        {"Europe/Berlin", 2040, 1, 15, 12, 0, 0, "2040-01-15T13:00:00+01:00", "CET"},
        {"Europe/Berlin", 2106, 2, 7, 6, 28, 16, "2106-02-07T07:28:16+01:00", "CET"},
        {"Europe/Berlin", 2106, 7, 1, 12, 0, 0, "2106-07-01T14:00:00+02:00", "CEST"},
        {"America/New_York", 1970, 7, 1, 12, 0, 0, "1970-07-01T08:00:00-04:00", "EDT"},
        {"America/New_York", 2038, 1, 19, 3, 14, 8, "2038-01-18T22:14:08-05:00", "EST"},
        {"America/New_York", 2100, 7, 1, 12, 0, 0, "2100-07-01T08:00:00-04:00", "EDT"},
        {"Australia/Sydney", 1971, 1, 15, 12, 0, 0, "1971-01-15T22:00:00+10:00", "AEST"},
        {"Australia/Sydney", 2040, 1, 15, 12, 0, 0, "2040-01-15T23:00:00+11:00", "AEDT"},
        {"Australia/Sydney", 2106, 7, 1, 12, 0, 0, "2106-07-01T22:00:00+10:00", "AEST"},
        {"Asia/Kolkata", 2106, 2, 7, 6, 28, 16, "2106-02-07T11:58:16+05:30", "IST"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.wantLocal);
        UseZone(c.tz);
        const auto zoned = TimeUtil::ToLocalZonedTime(
            TimeUtil::ToSysSeconds(c.year, c.month, c.day, c.hour, c.minute, c.second));
        EXPECT_EQ(TimeUtil::FormatIso8601Local(zoned), c.wantLocal);
        EXPECT_EQ(zoned.zone.abbreviation, c.wantAbbreviation);
    }
}

TEST_F(ZoneFixture, NowLocalEndsInOffset) {
    UseZone("<-05>5");
    const std::string local = TimeUtil::NowIso8601Local();
    EXPECT_EQ(local.size(), 25u);
    // Date and time fill the first 19 characters and the offset the last six, 25 together; the
    // fraction's ten move the offset to index 29 in the precise form.
    EXPECT_EQ(local.substr(19), "-05:00");
    const std::string precise = TimeUtil::NowIso8601LocalPrecise();
    EXPECT_EQ(precise.size(), 35u);
    EXPECT_EQ(precise.substr(29), "-05:00");

    UseZone("UTC0");
    // A local text in UTC ends in +00:00; the Z ending belongs to the UTC functions.
    EXPECT_EQ(TimeUtil::NowIso8601Local().substr(19), "+00:00");
}

TEST_F(ZoneFixture, ZoneChangeIsSeenWithoutRestart) {
    UseZone("UTC0");
    // This first lookup makes sure a zone is already in use, so the later result cannot come from
    // a first-time load.
    EXPECT_EQ(TimeUtil::LocalZoneAt(At(kJan2024)).offset, 0s);
    // Only the environment changes; the next call must notice it by itself.
    ::setenv("TZ", "<+03>-3", 1);
    EXPECT_EQ(TimeUtil::LocalZoneAt(At(kJan2024)).offset, 3h);
}

// The zone file is read once and again only when it changes, not at every conversion: rewritten in place
// with its size and times kept it is not read again; once its time changes, it is.
TEST_F(ZoneFixture, TheZoneFileIsReadAgainOnlyWhenItChanges) {
    // A writable array, since mkdtemp replaces the X characters in place with the name it creates.
    char dirTemplate[] = "/tmp/tzfile-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::filesystem::path dir = dirTemplate;
    const std::filesystem::path zone = dir / "zone";
    // Works on a private copy, so that its bytes and times can be altered without touching the
    // system's zone data.
    std::filesystem::copy_file("/usr/share/zoneinfo/Europe/Paris", zone);
    UseZone(zone.c_str());
    EXPECT_EQ(TimeUtil::LocalZoneAt(At(kJan2024)).offset, 1h);

    struct stat before {};
    ASSERT_EQ(::stat(zone.c_str(), &before), 0);
    // Opening for both input and output keeps the file and its length and overwrites the bytes
    // where they stand. The temporary stream closes at the end of the statement, so the write is
    // finished before the times are put back; a later flush would move them again.
    std::ofstream(zone, std::ios::binary | std::ios::in | std::ios::out)
        << std::string(static_cast<std::size_t>(before.st_size), 'x');
    // utimensat takes the access time first and the modification time second.
    const timespec kept[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, zone.c_str(), kept, 0), 0);
    // The file now holds no zone data, so right answers must come from what was read before.
    // Asking for winter and summer shows that the rules are kept and not just the last offset.
    EXPECT_EQ(TimeUtil::LocalZoneAt(At(kJan2024)).offset, 1h);
    EXPECT_EQ(TimeUtil::LocalZoneAt(At(kMay2024)).offset, 2h);

    timespec changed[2] = {before.st_atim, before.st_mtim};
    // Moves the modification time by ten seconds while size and content stay, so the time alone
    // must trigger the new read.
    changed[1].tv_sec += 10;
    ASSERT_EQ(::utimensat(AT_FDCWD, zone.c_str(), changed, 0), 0);
    // The exception proves the file was read again: its bytes are now only x characters, which are
    // no zone data.
    EXPECT_THROW(TimeUtil::LocalZoneAt(At(kJan2024)), std::runtime_error);
    std::filesystem::remove_all(dir);
}

// A zone the system has no data for is an error, not a silent UTC.
TEST_F(ZoneFixture, NoUsableZoneDataRaisesAnError) {
    struct Case {
        const char* name;
        const char* tz;
        bool usable;
    };
    // "Paris" has the form of a POSIX zone name but lacks the offset such a rule requires. An
    // empty TZ is accepted as UTC, so it must not be confused with a failed lookup.
    const Case kCases[] = {
        {"unknown zone name", "Nowhere/Atlantis", false},
        {"unknown name with colon", ":Nowhere/Atlantis", false},
        {"missing zone file", "/nonexistent/zone/file", false},
        {"name without offset", "Paris", false},
        {"posix rule", "UTC0", true},
        {"posix rule in brackets", "<+03>-3", true},
        {"empty means UTC", "", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        UseZone(c.tz);
        if (c.usable) {
            EXPECT_NO_THROW(TimeUtil::LocalZoneAt(At(kJan2024)));
            EXPECT_NO_THROW(TimeUtil::NowIso8601Local());
        } else {
            EXPECT_THROW(TimeUtil::LocalZoneAt(At(kJan2024)), std::runtime_error);
            EXPECT_THROW(TimeUtil::ToLocalZonedTime(At(kJan2024)), std::runtime_error);
            EXPECT_THROW(TimeUtil::NowIso8601Local(), std::runtime_error);
            EXPECT_THROW(TimeUtil::NowIso8601LocalPrecise(), std::runtime_error);
            // The functions without a zone still work.
            EXPECT_EQ(TimeUtil::FormatDateTime(TimeUtil::Seconds(std::chrono::seconds(1700000000))),
                      "2023-11-14 22:13:20");
        }
    }
}

TEST(TimeUtilMinutesSince, AgainstGivenNow) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds ago;
        std::int64_t want;
    };
    // Whole minutes are counted, the rest dropped: 120 s less 1 ns gives 1, not 2. A start later
    // than now gives 0, so three hours ahead is not -180.
    const Case kCases[] = {
        {"59 seconds", 59s, 0},        {"60 seconds", 60s, 1}, {"just under two minutes", 120s - 1ns, 1},
        {"a day", 24h, 1440},          {"now", 0s, 0},         {"in the future", -30s, 0},
        {"far in the future", -3h, 0},
    };
    const TimeUtil::Seconds t = At(kMay2024);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TimeUtil::MinutesSince(t, t + c.ago), c.want);
    }
}

TEST(TimeUtilMinutesSince, OnTheSystemClock) {
    EXPECT_EQ(TimeUtil::MinutesSince(TimeUtil::NowSeconds() + 1h), 0);
    // A lower bound, because the clock moves on between the two readings and may have passed
    // another minute.
    EXPECT_GE(TimeUtil::MinutesSince(TimeUtil::NowSeconds() - 10min), 10);
}

TEST(TimeUtilNow, SecondsAreFloored) {
    // The seconds must be read first: taken second, they could fall into the next second and
    // exceed the precise time even when floored. In this order only rounding up, or a clock set
    // back, could break the check.
    const TimeUtil::Seconds seconds = TimeUtil::NowSeconds();
    const TimeUtil::Nanoseconds precise = TimeUtil::Now();
    EXPECT_LE(seconds, precise);
}

}  // namespace
