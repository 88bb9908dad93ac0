/*
 * Carries the time of a BACnet time synchronisation to the system clock. The library's callback
 * looks up the service through the running manager; the service checks the fields, turns UTC into
 * local time and puts the result into a slot for one request. A worker thread empties the slot and
 * runs the clock script without holding the lock. workMutex_ guards the slot, the stop flag and
 * the start of the worker. Until setup() has registered the handlers and the callback, no frame
 * reaches this path.
 */
#include "apps/bacnet-gate/BacnetTimeSyncService.h"

#include <sstream>

#include "apps/bacnet-gate/BacnetManager.h"
#include "apps/bacnet-gate/DeviceIndexGuard.h"
#include "apps/bacnet-gate/IBacnetManagerHolder.h"
#include "bacnet/stack/Stack.h"
#include "foundation/base/Constants.h"
#include "foundation/sys/SystemManager.h"
#include "foundation/util/TimeUtil.h"

namespace qim::bacnetgate {

namespace {

constexpr const char* kClockScript = "/time-set-save.sh";
// BACnet's year 1900 + 255: "any year".
constexpr int kAnyYear = 2155;

// The callback has no context argument, so the service is looked up on each call. A
// synchronisation that comes while no manager runs, or while the manager has no time service, is
// dropped without a log line.
void timeSetCallback(const bacnet::BacnetDate* date, const bacnet::BacnetTime* time, bool utc) {
    if (date == nullptr || time == nullptr) {
        return;
    }
    BacnetManager* manager = RunningBacnetManager();
    if (manager == nullptr || manager->timeSyncService() == nullptr) {
        return;
    }
    // Hundredths are dropped: the clock script takes whole seconds.
    manager->timeSyncService()->onTimeSynchronization(date->year, date->month, date->day, time->hour,
                                                      time->min, time->sec, utc);
}

// ok() checks the day against the length of the month, leap years included: 2023-02-29 fails and
// 2024-02-29 passes. BACnet's "unspecified" value 255 fails the range checks in the month, day and
// time fields, but 2155 is a valid calendar year and so needs a test of its own. A leap second,
// 60, is refused.
bool validDateTime(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second) {
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                           std::chrono::day{day}};
    return year != kAnyYear && date.ok() && hour < 24 && minute < 60 && second < 60;
}

}  // namespace

SystemClockLayer SystemClockLayer::System() {
    SystemClockLayer layer;
    layer.scriptPath = foundation::constants::ProgramDirectory() + kClockScript;
    // The offset is looked up for the instant being set, not for the present one, so the daylight
    // saving time in force at that instant counts.
    layer.zoneOffset = [](std::chrono::sys_seconds t) { return foundation::TimeUtil::LocalZoneAt(t).offset; };
    return layer;
}

BacnetTimeSyncService::BacnetTimeSyncService(BacnetManager& manager, SystemClockLayer clock)
    : manager_(manager), clock_(std::move(clock)), logger_(manager.logger().createSubLogger("timesync", 0)) {}

// The flag is set under the mutex, so the worker cannot miss the wake-up between testing its
// condition and going to sleep. The lock is released before the join, because the worker needs it
// to leave its wait. Without any request there is no thread to join.
BacnetTimeSyncService::~BacnetTimeSyncService() {
    {
        std::lock_guard lock(workMutex_);
        stopping_ = true;
    }
    workChanged_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

// If the guard cannot select the gateway device, neither the handlers nor the callback are
// registered, and the caller is not told.
void BacnetTimeSyncService::setup() {
    DeviceIndexGuard guard(manager_, 0);
    if (!guard) {
        return;
    }
    bacnet::apdu_set_unconfirmed_handler(bacnet::SERVICE_UNCONFIRMED_UTC_TIME_SYNCHRONIZATION,
                                         bacnet::handler_timesync_utc);
    bacnet::apdu_set_unconfirmed_handler(bacnet::SERVICE_UNCONFIRMED_TIME_SYNCHRONIZATION,
                                         bacnet::handler_timesync);
    bacnet::handler_timesync_set_callback_set(timeSetCallback);
}

void BacnetTimeSyncService::onTimeSynchronization(int year, unsigned month, unsigned day, std::uint8_t hour,
                                                  std::uint8_t minute, std::uint8_t second, bool utc) {
    if (!validDateTime(year, month, day, hour, minute, second)) {
        // The casts make the byte-sized fields print as numbers instead of characters.
        logger_->warn() << "Ignoring time synchronisation with an unspecified or impossible date or time: "
                        << year << "-" << month << "-" << day << " " << static_cast<unsigned>(hour) << ":"
                        << static_cast<unsigned>(minute) << ":" << static_cast<unsigned>(second);
        return;
    }
    if (utc) {
        // The offset is added to the instant so that the sum's fields read as local time: 12:00:00
        // UTC with an offset of 3600 s becomes 13:00:00. If the lookup throws, the offset stays
        // zero and the UTC fields are set unchanged.
        const auto instant = foundation::TimeUtil::ToSysSeconds(year, month, day, hour, minute, second);
        std::chrono::seconds offset{0};
        try {
            offset = clock_.zoneOffset(instant);
        } catch (const std::exception& e) {
            logger_->warn() << "No time zone data, taking the time as UTC: " << e.what();
        }
        requestSystemTime(instant + offset);
        return;
    }
    requestSystemTime(foundation::TimeUtil::ToSysSeconds(year, month, day, hour, minute, second));
}

void BacnetTimeSyncService::requestSystemTime(std::chrono::sys_seconds localTime) {
    {
        std::lock_guard lock(workMutex_);
        // Once the destructor has set the flag no worker may be started, since its join may
        // already be over.
        if (stopping_) {
            return;
        }
        if (waiting_) {
            logger_->debug() << "Dropping the clock setting to "
                             << foundation::TimeUtil::FormatDateTime(waiting_->localTime)
                             << ", superseded by " << foundation::TimeUtil::FormatDateTime(localTime);
        }
        // The time of arrival is stored with the request, so that the worker can add the time it
        // spent in the slot.
        waiting_ = Request{localTime, clock_.now()};
        // Tested and started under the lock, so two callers cannot both start a worker. The new
        // thread blocks on the mutex until this block ends and then finds the request.
        if (!worker_.joinable()) {
            worker_ = std::thread([this] { work(); });
        }
    }
    workChanged_.notify_one();
}

void BacnetTimeSyncService::work() {
    std::unique_lock lock(workMutex_);
    for (;;) {
        // The condition is tested before sleeping, so a request stored before the worker got here
        // is not missed. Stopping is looked at first and wins over a waiting request.
        workChanged_.wait(lock, [this] { return stopping_ || waiting_.has_value(); });
        if (stopping_) {
            return;
        }
        // The request is copied and the slot emptied before the lock is released. Callers
        // therefore do not block while the script runs, and a newer request can take the slot
        // meanwhile.
        const Request request = *waiting_;
        waiting_.reset();
        lock.unlock();
        // The time the client sent has gone on while the request waited behind a running script.
        const auto waited = std::chrono::floor<std::chrono::seconds>(clock_.now() - request.received);
        // A std::exception leaving the thread function would end the whole program; caught here,
        // it costs this one request and the worker goes on.
        try {
            setSystemTime(foundation::TimeUtil::FormatDateTime(request.localTime + waited));
        } catch (const std::exception& e) {
            logger_->warn() << "Failed to set system time: " << e.what();
        }
        lock.lock();
    }
}

void BacnetTimeSyncService::setSystemTime(const std::string& localTime) {
    logger_->info() << "Setting system time to local time string: " << localTime;
    std::ostringstream output;
    // Each word reaches the script in single quotes, as exactly one argument.
    const int status = foundation::SystemManager::ExecuteCommandLineWithin(
        {clock_.scriptPath, localTime}, clock_.timeLimit, output, *logger_);
    if (!output.str().empty()) {
        logger_->trace() << output.str();
    }
    // The time-out has a status value of its own and is tested first, so that it is not reported
    // as a code returned by the script.
    if (status == foundation::SystemManager::kTimedOut) {
        logger_->warn() << "Failed to set system time: the command did not end within "
                        << clock_.timeLimit.count() << " ms and was stopped";
    } else if (status != 0) {
        logger_->warn() << "Failed to set system time, command returned code: " << status;
    }
}

}  // namespace qim::bacnetgate
