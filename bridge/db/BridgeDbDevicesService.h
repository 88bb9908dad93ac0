#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/db/BridgeDbTransaction.h"
#include "bridge/model/DeviceType.h"
#include "foundation/base/AbsManager.h"
#include "foundation/db/SqliteProtectService.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/util/TimeUtil.h"

namespace qim::foundation {
class ConfManager;
}

namespace qim::bridge::db {

// A device's place: (own brand, index in brand).
using DevicePlace = std::pair<bool, int>;

// The radio statistics of a device's last uplink; none of them for a device not heard yet.
struct DeviceStats {
    std::optional<int> rssi;
    std::optional<int> snr;
    std::optional<std::int64_t> lastSeen;
};

// Keeps the devices table: which sensors the bridges know, each one's brand and index within it, and
// the radio statistics of its last uplink. Every operation is one protected request; an empty result or
// false means the request had no answer (logged by the protect service) or the reason logged here.
class BridgeDbDevicesService : public foundation::AbsManager {
public:
    BridgeDbDevicesService(const foundation::SqliteProtectService& protect,
                           const foundation::AbsLogger& parent);
    ~BridgeDbDevicesService() override = default;

    bool init() override { return true; }

    // The lowest free index of the brand, or the requested one when it is free and within the brand's
    // range. Empty when the DevEUI is known already, the index is taken or out of range, or the brand is
    // full.
    std::optional<int> addDevice(const BridgeDbTransaction& tx, const std::string& devEui,
                                 model::DeviceType type,
                                 std::optional<int> requestedIndex = std::nullopt) const;
    // True also when the device is unknown (WARN); false only when the request failed, with the one
    // warning "Failed to update device statistics, for device: <DevEUI>: <reason>" for a database
    // error. A statistic without a value keeps its stored one.
    bool updateDeviceStats(const BridgeDbTransaction& tx, const std::string& devEui, std::optional<int> rssi,
                           std::optional<int> snr, std::int64_t lastSeen) const;
    bool removeDevice(const BridgeDbTransaction& tx, const std::string& devEui) const;
    // Nothing in the statistics of a device the table does not hold.
    std::optional<DeviceStats> getDeviceStats(const std::string& devEui) const;

    std::optional<bool> deviceExists(const std::string& devEui) const;
    std::optional<int> getNextDeviceIndexForBrand(model::DeviceType type) const;
    std::optional<bool> isDeviceIndexUsedInBrand(model::DeviceType type, int index) const;
    std::optional<DevicePlace> getIsTavrinAndDevIdxInBrand(const std::string& devEui) const;
    std::optional<std::unordered_map<std::string, DevicePlace>> getAllIsTavrinAndDevIdxInBrand() const;
    // Own-brand devices first, each brand by rising index.
    std::optional<std::vector<std::string>> getAllDevicesEui() const;
    // Devices seen within the hour before now; averages cut toward zero, 0 without any.
    using Seconds = foundation::TimeUtil::Seconds;
    std::optional<int> getActiveDevicesCount(Seconds now = foundation::TimeUtil::NowSeconds()) const;
    std::optional<int> getActiveDevicesAvgRssi(Seconds now = foundation::TimeUtil::NowSeconds()) const;
    std::optional<int> getActiveDevicesAvgSnr(Seconds now = foundation::TimeUtil::NowSeconds()) const;

private:
    std::optional<int> selectIntValue(const std::string& statement, const std::string& name,
                                      Seconds now) const;

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    const foundation::SqliteProtectService& protect_;
};

// The device's global index: index + 1 for its own brand, index + 501 for a third party.
std::optional<int> getGlobalDeviceIndex(const BridgeDbDevicesService& devices, const std::string& devEui);
std::optional<std::unordered_map<std::string, int>> getAllGlobalDeviceIndexes(
    const BridgeDbDevicesService& devices);
// The instance of the device's virtual BACnet device: its brand's configured base plus its index.
std::optional<std::uint32_t> getBacnetDeviceInstance(const std::string& devEui,
                                                     const BridgeDbDevicesService& devices,
                                                     const foundation::ConfManager& conf);

}  // namespace qim::bridge::db
