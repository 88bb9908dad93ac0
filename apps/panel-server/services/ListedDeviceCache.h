#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "api/device.pb.h"

namespace qim::panel {

// ChirpStack's Get answers for the devices it lists, kept between pages. A device's list item lacks only
// its JoinEUI, and ChirpStack sets a device's update time at every change of the device, so an answer
// kept for the same device (creation time) at the same update time still holds: a page reads again only
// the devices that changed. Shared by the HTTP threads; no call is made under its lock.
class ListedDeviceCache {
public:
    // Past this many devices, one kept answer makes room for the next.
    static constexpr std::size_t kMaxDevices = 2048;

    // The kept answer for the listed device, with the list's last-seen time; nothing when none was kept,
    // or when the device was created again, changed or moved to another profile since.
    std::optional<api::GetDeviceResponse> find(const api::DeviceListItem& listed) const;
    // Keeps a Get answer that names its device and its update time; others are not kept.
    void keep(const api::GetDeviceResponse& answer);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, api::GetDeviceResponse> answers_;  // by DevEUI as ChirpStack spells it
};

}  // namespace qim::panel
