#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bacnetgate {

class BacnetManager;

// The small layer through which a time synchronisation reaches the system clock: the clock script,
// run with the local time text as its one argument, the time zone's offset at an instant, and the
// clock that measures how long a request waited. The program's script lies in the program folder
// under the filesystem root, so a test puts a stub there.
struct SystemClockLayer {
    std::string scriptPath;
    std::function<std::chrono::seconds(std::chrono::sys_seconds)> zoneOffset;
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    // A script still running after this long is killed and the setting counts as failed.
    std::chrono::milliseconds timeLimit{10000};

    // "time-set-save.sh" of the program folder, and the system's current time zone.
    static SystemClockLayer System();
};

// Lets a BACnet client set the appliance's clock through TimeSynchronization (local time, passed on
// as it is) and UTCTimeSynchronization (turned into local time first). The script runs on a worker of
// its own, never on the BACnet loop: a request that arrives while one runs waits, and a newer one
// replaces it, so a flood of requests sets the clock a few times, the last time to the newest. A
// request that waited is advanced by the time it waited.
class BacnetTimeSyncService {
public:
    explicit BacnetTimeSyncService(BacnetManager& manager,
                                   SystemClockLayer clock = SystemClockLayer::System());
    // Waits for a script that runs (at most its time limit); a waiting request is dropped.
    virtual ~BacnetTimeSyncService();
    BacnetTimeSyncService(const BacnetTimeSyncService&) = delete;
    BacnetTimeSyncService& operator=(const BacnetTimeSyncService&) = delete;

    // Registers the two time services and the library's time-set callback, under the gateway device.
    void setup();
    // A date or time with an unspecified or impossible field sets nothing (one WARN line).
    void onTimeSynchronization(int year, unsigned month, unsigned day, std::uint8_t hour, std::uint8_t minute,
                               std::uint8_t second, bool utc);
    // Hands the local time (its fields as a time point without zone) to the worker, in place of a
    // request still waiting there.
    void requestSystemTime(std::chrono::sys_seconds localTime);
    // Runs the clock script with the text in single quotes, on the caller's thread; a non-zero status or
    // a script past its time limit is logged at WARN.
    void setSystemTime(const std::string& localTime);

private:
    void work();

    BacnetManager& manager_;
    SystemClockLayer clock_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::mutex workMutex_;
    std::condition_variable workChanged_;
    struct Request {
        std::chrono::sys_seconds localTime;
        std::chrono::steady_clock::time_point received;
    };
    std::optional<Request> waiting_;
    bool stopping_ = false;
    // Started by the first request; last, so that it ends before the members it uses go.
    std::thread worker_;
};

}  // namespace qim::bacnetgate
