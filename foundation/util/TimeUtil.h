#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>

namespace qim::foundation {

// The system's current time zone at one instant.
struct ZoneInfo {
    std::chrono::seconds offset{0};  // local time minus UTC
    std::string abbreviation;        // "CET", "EST", "UTC"...
};

// A time point seen in the system's current time zone: the instant, its local calendar reading and
// the zone's offset from UTC at that instant.
template <class Duration>
struct ZonedTime {
    std::chrono::sys_time<Duration> sysTime;
    std::chrono::local_time<Duration> localTime;
    ZoneInfo zone;
};

// Wall-clock helpers on the system clock (Unix epoch, leap seconds not counted) and the current zone.
class TimeUtil {
public:
    TimeUtil() = delete;

    using Nanoseconds = std::chrono::sys_time<std::chrono::nanoseconds>;
    using Seconds = std::chrono::sys_seconds;

    // The wall clock (CLOCK_REALTIME) in 64-bit time on every platform, past 2038 too: the one reading of it
    // for the whole gateway, which never asks std::chrono::system_clock (on a 32-bit-time platform its
    // reading breaks in 2038). Throws std::system_error when the clock cannot be read.
    static Nanoseconds Now();
    // Now, floored to whole seconds.
    static Seconds NowSeconds();

    // The zone in force at t: TZ is looked at on every call and the zone file it names (or the system's)
    // read again whenever it changed, so a changed zone shows at once; an unchanged file is not read. Throws
    // std::runtime_error when no usable zone data is found (TZ naming a zone file that does not exist, or no
    // /etc/localtime without TZ), as do the zoned and local-text functions built on it.
    static ZoneInfo LocalZoneAt(Seconds t);

    template <class Duration>
    static ZonedTime<std::common_type_t<Duration, std::chrono::seconds>> ToLocalZonedTime(
        std::chrono::sys_time<Duration> t) {
        using D = std::common_type_t<Duration, std::chrono::seconds>;
        const std::chrono::sys_time<D> instant{t};
        ZoneInfo zone = LocalZoneAt(std::chrono::floor<std::chrono::seconds>(instant));
        const std::chrono::local_time<D> local{instant.time_since_epoch() + zone.offset};
        return {instant, local, std::move(zone)};
    }

    // Whole minutes from t until now (truncated); 0 when t lies in the future.
    static std::int64_t MinutesSince(Seconds t);
    // The same against a given "now", for logic and tests that step their own clock.
    static std::int64_t MinutesSince(Seconds t, Nanoseconds now);

    // The civil fields as a time point, without validation: the count is linear in the day, hour,
    // minute and second (day 0 is the last day of the previous month, hour 24 the next midnight).
    // The result carries no zone: local fields give a point that prints back the same fields.
    static Seconds ToSysSeconds(int year, unsigned month, unsigned day, std::uint8_t hour,
                                std::uint8_t minute, std::uint8_t second);

    // "2024-05-06T07:08:09.123456789Z" and "2024-05-06T07:08:09Z".
    static std::string NowIso8601UtcPrecise();
    static std::string NowIso8601Utc();
    // "2024-05-06T09:08:09.123456789+02:00" and "2024-05-06T09:08:09+02:00".
    static std::string NowIso8601LocalPrecise();
    static std::string NowIso8601Local();

    // "YYYY-MM-DD hh:mm:ss" of the count as it is (no zone conversion).
    static std::string FormatDateTime(Seconds t);
    static std::string FormatCivilDateTime(int year, unsigned month, unsigned day, std::uint8_t hour,
                                           std::uint8_t minute, std::uint8_t second);

    // The texts above for a given instant.
    static std::string FormatIso8601Utc(Nanoseconds t);
    static std::string FormatIso8601Utc(Seconds t);
    static std::string FormatIso8601Local(const ZonedTime<std::chrono::nanoseconds>& t);
    static std::string FormatIso8601Local(const ZonedTime<std::chrono::seconds>& t);
};

}  // namespace qim::foundation
