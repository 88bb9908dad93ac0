#include "foundation/util/TimeUtil.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qim::foundation {

// This file is the one place where the gateway reads the wall clock and the zone rules from the C library,
// and it is built with a 64-bit time_t on every platform (gw_time64_sources): its clock_gettime,
// localtime_r and stat are glibc's 64-bit ones even where the rest of the program keeps the platform's
// 32-bit time_t, and no time_t leaves this file.
static_assert(sizeof(std::time_t) >= 8, "TimeUtil.cpp must be built with a 64-bit time_t (_TIME_BITS=64)");

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Days from 1970-01-01 to a proleptic Gregorian date; the month carries into the year and the day is
// counted linearly from the first of the month, so out-of-range fields roll over.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    year += (month - 1 >= 0 ? (month - 1) / 12 : -((12 - month) / 12));
    month = ((month - 1) % 12 + 12) % 12 + 1;
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yearOfEra = y - era * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468 + (day - 1);
}

// "YYYY-MM-DD", "hh:mm:ss" and the fraction of a count of Duration since the epoch, with sep between
// date and time.
template <class Duration>
std::string FormatFields(Duration sinceEpoch, char sep) {
    const auto dayPoint = floor<days>(sinceEpoch);
    const std::chrono::year_month_day date{std::chrono::sys_days{dayPoint}};
    const std::chrono::hh_mm_ss<Duration> time{sinceEpoch - dayPoint};
    const int year = static_cast<int>(date.year());
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s%04d-%02u-%02u%c%02d:%02d:%02d", year < 0 ? "-" : "",
                  year < 0 ? -year : year, static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), sep, static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    std::string out = buffer;
    if constexpr (std::chrono::hh_mm_ss<Duration>::fractional_width > 0) {
        std::snprintf(buffer, sizeof buffer, ".%0*lld",
                      static_cast<int>(std::chrono::hh_mm_ss<Duration>::fractional_width),
                      static_cast<long long>(time.subseconds().count()));
        out += buffer;
    }
    return out;
}

std::string FormatOffset(seconds offset) {
    const long long total = offset.count();
    const long long magnitude = total < 0 ? -total : total;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%c%02lld:%02lld", total < 0 ? '-' : '+', magnitude / 3600,
                  (magnitude % 3600) / 60);
    return buffer;
}

// Whether path names a compiled zone file (its first bytes are "TZif").
bool IsZoneFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    return in.read(magic, sizeof magic) && std::string(magic, sizeof magic) == "TZif";
}

// A POSIX zone rule ("UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "<+03>-3"): a name of three or more letters
// or one in angle brackets, followed by the offset.
bool IsPosixRule(const std::string& rule) {
    std::size_t i = 0;
    if (i < rule.size() && rule[i] == '<') {
        const auto close = rule.find('>');
        if (close == std::string::npos) {
            return false;
        }
        i = close + 1;
    } else {
        while (i < rule.size() && std::isalpha(static_cast<unsigned char>(rule[i])) != 0) {
            ++i;
        }
        if (i < 3) {
            return false;
        }
    }
    return i < rule.size() &&
           (rule[i] == '+' || rule[i] == '-' || std::isdigit(static_cast<unsigned char>(rule[i])) != 0);
}

// The zone file that TZ (or its absence) names; none for a POSIX rule or an empty TZ (UTC on purpose).
std::optional<std::string> ZoneFilePath(const char* tz) {
    if (tz == nullptr) {
        return std::string("/etc/localtime");
    }
    std::string spec = tz;
    if (!spec.empty() && spec.front() == ':') {
        spec.erase(0, 1);
    }
    if (spec.empty() || IsPosixRule(spec)) {
        return std::nullopt;
    }
    if (spec.front() == '/') {
        return spec;
    }
    const char* dir = std::getenv("TZDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + spec;
}

// The C library reads a zone it cannot find as UTC without a word; a local time shown so would look
// right and be wrong. Like the standard calendar library's current-zone query, refuse instead.
void RequireZoneData(const char* tz, const std::optional<std::string>& path) {
    if (!path || IsZoneFile(*path)) {
        return;
    }
    if (tz == nullptr) {
        throw std::runtime_error("no usable time zone: /etc/localtime is missing or not a zone file");
    }
    std::string spec = tz;
    if (!spec.empty() && spec.front() == ':') {
        spec.erase(0, 1);
    }
    throw std::runtime_error("no usable time zone: TZ names \"" + spec + "\", which is no zone file");
}

// What identifies the zone in force: TZ as given and the identity of the zone file it names. While it
// stays the same, the zone file is not read again.
std::string ZoneIdentity(const char* tz, const std::optional<std::string>& path) {
    std::string identity = tz == nullptr ? std::string("-") : std::string("=").append(tz);
    if (path) {
        struct stat info {};
        if (::stat(path->c_str(), &info) != 0) {
            return {};  // no file: never taken as checked
        }
        const long long parts[] = {static_cast<long long>(info.st_dev), static_cast<long long>(info.st_ino),
                                   info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
        identity += '\0';
        for (const long long part : parts) {
            identity += std::to_string(part) + ':';
        }
    }
    return identity;
}

// Brings the C library's zone up to date, and checks the zone data, once per zone identity, not at every
// conversion: tzset looks at the zone file each time and under a lock that every conversion of every
// thread takes, while localtime_r keeps the zone that the last tzset read.
void RefreshZoneWhenChanged() {
    static std::mutex mutex;
    static std::string checked;
    const char* tz = std::getenv("TZ");
    const auto path = ZoneFilePath(tz);
    const std::string identity = ZoneIdentity(tz, path);
    std::lock_guard lock(mutex);
    if (!identity.empty() && identity == checked) {
        return;
    }
    ::tzset();
    RequireZoneData(tz, path);
    checked = identity;
}

}  // namespace

TimeUtil::Nanoseconds TimeUtil::Now() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        throw std::system_error(errno, std::generic_category(), "clock_gettime(CLOCK_REALTIME)");
    }
    return Nanoseconds{seconds{std::int64_t{now.tv_sec}} + nanoseconds{now.tv_nsec}};
}

TimeUtil::Seconds TimeUtil::NowSeconds() { return floor<seconds>(Now()); }

ZoneInfo TimeUtil::LocalZoneAt(Seconds t) {
    // localtime_r does not look at TZ or the zone file again by itself.
    RefreshZoneWhenChanged();
    const std::time_t when = t.time_since_epoch().count();
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr) {
        throw std::runtime_error("no usable time zone: the local time of " + std::to_string(when) +
                                 " cannot be computed");
    }
    return {seconds{local.tm_gmtoff}, local.tm_zone != nullptr ? local.tm_zone : ""};
}

std::int64_t TimeUtil::MinutesSince(Seconds t) { return MinutesSince(t, Now()); }

std::int64_t TimeUtil::MinutesSince(Seconds t, Nanoseconds now) {
    if (now < t) {
        return 0;
    }
    return (now - t).count() / 60'000'000'000LL;
}

TimeUtil::Seconds TimeUtil::ToSysSeconds(int year, unsigned month, unsigned day, std::uint8_t hour,
                                         std::uint8_t minute, std::uint8_t second) {
    const std::int64_t dayCount = DaysFromCivil(year, month, day);
    return Seconds{
        seconds{dayCount * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second}};
}

std::string TimeUtil::FormatIso8601Utc(Nanoseconds t) {
    return FormatFields(t.time_since_epoch(), 'T') + "Z";
}

std::string TimeUtil::FormatIso8601Utc(Seconds t) { return FormatFields(t.time_since_epoch(), 'T') + "Z"; }

std::string TimeUtil::FormatIso8601Local(const ZonedTime<nanoseconds>& t) {
    return FormatFields(t.localTime.time_since_epoch(), 'T') + FormatOffset(t.zone.offset);
}

std::string TimeUtil::FormatIso8601Local(const ZonedTime<seconds>& t) {
    return FormatFields(t.localTime.time_since_epoch(), 'T') + FormatOffset(t.zone.offset);
}

std::string TimeUtil::NowIso8601UtcPrecise() { return FormatIso8601Utc(Now()); }

std::string TimeUtil::NowIso8601Utc() { return FormatIso8601Utc(NowSeconds()); }

std::string TimeUtil::NowIso8601LocalPrecise() { return FormatIso8601Local(ToLocalZonedTime(Now())); }

std::string TimeUtil::NowIso8601Local() { return FormatIso8601Local(ToLocalZonedTime(NowSeconds())); }

std::string TimeUtil::FormatDateTime(Seconds t) { return FormatFields(t.time_since_epoch(), ' '); }

std::string TimeUtil::FormatCivilDateTime(int year, unsigned month, unsigned day, std::uint8_t hour,
                                          std::uint8_t minute, std::uint8_t second) {
    return FormatDateTime(ToSysSeconds(year, month, day, hour, minute, second));
}

}  // namespace qim::foundation
