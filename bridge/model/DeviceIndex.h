#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/logger/AbsLogger.h"
#include "foundation/util/TimeUtil.h"

namespace qim::foundation {
class ConfManager;
}

namespace qim::bridge::model {

// At most this many devices per brand: indexes in a brand run from 0 to kMaxDevicesPerBrand - 1.
inline constexpr int32_t kMaxDevicesPerBrand = 500;

// Whether indexInBrand lies in 0..499. Beyond it the own brand's Modbus blocks would run into the third
// party range (from 520) and past 65535 (from 821); logs ERROR saying so when it does not.
bool checkDeviceIndexInBrand(int64_t indexInBrand, const foundation::AbsLogger& logger);

// 1..500 for the own brand, 501..1000 for third party (i + 1 or i + 501).
int32_t toGlobalDeviceIndex(int32_t indexInBrand, bool isOwnBrand);
// Empty when the global index lies outside its brand's range.
std::optional<int32_t> fromGlobalDeviceIndex(int32_t globalIndex, bool isOwnBrand);

// The instance number of the device's virtual BACnet device: its brand's base (read from the
// configuration at each call; 10001 own brand, 20001 third party when unreadable) plus indexInBrand.
uint32_t computeBacnetDeviceInstance(bool isOwnBrand, int32_t indexInBrand,
                                     const foundation::ConfManager& conf);

// Whether the register is the metadata register "minutesSinceLastRx", whose stored value is the
// last-seen time in seconds since the epoch and whose served value is the age of that time.
bool isMinutesSinceLastRx(const std::string& key, bool isMetadata);
// The whole minutes from the stored last-seen seconds until now, clamped to 0..65535 with a warning;
// empty for any other register. Only the servers (Modbus, BACnet, REST) call it, each with its clock's
// now: the stored form is what the model keeps, compares and writes.
std::optional<double> decodeMinutesSinceLastRx(const std::string& key, bool isMetadata,
                                               const foundation::AbsLogger& logger, double value,
                                               foundation::TimeUtil::Nanoseconds now);

}  // namespace qim::bridge::model
