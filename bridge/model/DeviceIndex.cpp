#include "bridge/model/DeviceIndex.h"

#include <chrono>
#include <cmath>

#include "bridge/model/RegisterConstants.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/logger/LogTally.h"
#include "foundation/logger/TalliedLogger.h"
#include "foundation/util/TimeUtil.h"

namespace qim::bridge::model {

namespace {
constexpr int32_t kOwnBrandFirstGlobal = 1;
constexpr int32_t kThirdPartyFirstGlobal = 501;
constexpr double kNeverSeenMinutes = 65535.0;

// Truncates toward zero; NaN gives 0 and values beyond the 64-bit range saturate.
int64_t secondsFromDouble(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 9223372036854775807.0) {
        return INT64_MAX;
    }
    if (value <= -9223372036854775808.0) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(value);
}

// A last-seen time out of range comes with every read of its sensor (one unheard for 45 days, read by a
// BMS, a browser, the BACnet and Modbus servers): one line per interval, with the count.
logger::LogTally& OutOfRangeLastSeen() {
    static logger::LogTally tally(logger::TalliedLogger::kInterval);
    return tally;
}
}  // namespace

bool checkDeviceIndexInBrand(int64_t indexInBrand, const foundation::AbsLogger& logger) {
    if (indexInBrand >= 0 && indexInBrand < kMaxDevicesPerBrand) {
        return true;
    }
    logger.error() << "Device index " << indexInBrand << " is outside 0.." << (kMaxDevicesPerBrand - 1)
                   << " of its brand: its Modbus registers would overlap another block";
    return false;
}

int32_t toGlobalDeviceIndex(int32_t indexInBrand, bool isOwnBrand) {
    return indexInBrand + (isOwnBrand ? kOwnBrandFirstGlobal : kThirdPartyFirstGlobal);
}

std::optional<int32_t> fromGlobalDeviceIndex(int32_t globalIndex, bool isOwnBrand) {
    const int32_t first = isOwnBrand ? kOwnBrandFirstGlobal : kThirdPartyFirstGlobal;
    if (globalIndex < first || globalIndex >= first + kMaxDevicesPerBrand) {
        return std::nullopt;
    }
    return globalIndex - first;
}

uint32_t computeBacnetDeviceInstance(bool isOwnBrand, int32_t indexInBrand,
                                     const foundation::ConfManager& conf) {
    constexpr unsigned int kOwnBrandBase = 10001;
    constexpr unsigned int kThirdPartyBase = 20001;
    const unsigned int base =
        isOwnBrand ? conf.getValueOrDefault(conf.bacnetVnetDeviceInstanceTavrinBase, kOwnBrandBase)
                   : conf.getValueOrDefault(conf.bacnetVnetDeviceInstanceThirdPartyBase, kThirdPartyBase);
    return base + static_cast<uint32_t>(indexInBrand);
}

bool isMinutesSinceLastRx(const std::string& key, bool isMetadata) {
    return isMetadata && key == constants::kMinutesSinceLastRxKey;
}

std::optional<double> decodeMinutesSinceLastRx(const std::string& key, bool isMetadata,
                                               const foundation::AbsLogger& logger, double value,
                                               foundation::TimeUtil::Nanoseconds now) {
    if (!isMinutesSinceLastRx(key, isMetadata)) {
        return std::nullopt;
    }
    const int64_t seconds = secondsFromDouble(value);
    // A sensor never heard from keeps the epoch (or nothing sensible) as its last-seen time: it is as
    // old as can be shown, which is no news worth a line.
    if (seconds <= 0) {
        return kNeverSeenMinutes;
    }
    // Far from now the duration arithmetic itself would overflow; such times are clamped like any other.
    constexpr int64_t kSecondsLimit = INT64_MAX / 1000000000 / 2;
    int64_t minutes = 0;
    if (seconds > kSecondsLimit) {
        minutes = 0;
    } else {
        minutes = foundation::TimeUtil::MinutesSince(
            foundation::TimeUtil::Seconds(std::chrono::seconds(seconds)), now);
    }
    if (minutes < 0 || minutes > 65535) {
        const int64_t clamped = minutes < 0 ? 0 : 65535;
        if (const std::uint64_t count = OutOfRangeLastSeen().count()) {
            auto line = logger.warn();
            line << "Decoded lastSeen value " << minutes << " is out of range for uint16_t, clamping to "
                 << clamped;
            if (count > 1) {
                line << " (" << count << " such since the last such line, at most one a "
                     << logger::TalliedLogger::kInterval.count() << " s)";
            }
        }
        minutes = clamped;
    }
    return static_cast<double>(minutes);
}

}  // namespace qim::bridge::model
