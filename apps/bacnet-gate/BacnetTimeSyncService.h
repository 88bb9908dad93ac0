#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bacnetgate {

class BacnetManager;

// The small layer through which a time synchronisation reaches the system clock: the clock script,
// run with the local time text as its one argument, and the time zone's offset at an instant. The
// program's script lies in the program folder under the filesystem root, so a test puts a stub there.
struct SystemClockLayer {
    std::string scriptPath;
    std::function<std::chrono::seconds(std::chrono::sys_seconds)> zoneOffset;

    // "time-set-save.sh" of the program folder, and the system's current time zone.
    static SystemClockLayer System();
};

// Lets a BACnet client set the appliance's clock through TimeSynchronization (local time, passed on
// as it is) and UTCTimeSynchronization (turned into local time first).
class BacnetTimeSyncService {
public:
    explicit BacnetTimeSyncService(BacnetManager& manager,
                                   SystemClockLayer clock = SystemClockLayer::System());
    virtual ~BacnetTimeSyncService() = default;
    BacnetTimeSyncService(const BacnetTimeSyncService&) = delete;
    BacnetTimeSyncService& operator=(const BacnetTimeSyncService&) = delete;

    // Registers the two time services and the library's time-set callback, under the gateway device.
    void setup();
    // A date or time with an unspecified or impossible field sets nothing (one WARN line).
    void onTimeSynchronization(int year, unsigned month, unsigned day, std::uint8_t hour, std::uint8_t minute,
                               std::uint8_t second, bool utc);
    // Runs the clock script with the text in single quotes; a non-zero status is logged at WARN.
    void setSystemTime(const std::string& localTime);

private:
    BacnetManager& manager_;
    SystemClockLayer clock_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
};

}  // namespace qim::bacnetgate
