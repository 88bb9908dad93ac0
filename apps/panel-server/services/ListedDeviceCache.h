#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "api/device.pb.h"

namespace qim::panel {

// ChirpStack's Get answers for the devices it lists, kept between pages. A device's list item lacks only
// its JoinEUI, and ChirpStack sets a device's update time at every change made through its interface, so
// an answer kept for the same device (creation time) at the same update time mostly still holds: a page
// reads again only the devices that changed. An OTAA join sets the JoinEUI without touching the update
// time: an answer of a device not yet joined (no last-seen time, or the zero JoinEUI) holds only while the
// list shows the same last-seen time, and no answer is kept longer than kMaxAge. Shared by the HTTP
// threads; no call is made under its lock.
class ListedDeviceCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Past this many devices, one kept answer makes room for the next.
    static constexpr std::size_t kMaxDevices = 2048;
    // A kept answer is read again after this long, whatever the list shows.
    static constexpr std::chrono::seconds kMaxAge{30};

    explicit ListedDeviceCache(Clock clock = std::chrono::steady_clock::now);

    // The kept answer for the listed device, with the list's last-seen time; nothing when none was kept,
    // when the device was created again, changed, moved to another profile or (not joined when kept) seen
    // since, or when the answer is older than kMaxAge.
    std::optional<api::GetDeviceResponse> find(const api::DeviceListItem& listed) const;
    // Keeps a Get answer that names its device and its update time; others are not kept.
    void keep(const api::GetDeviceResponse& answer);
    std::size_t size() const;

private:
    struct Kept {
        api::GetDeviceResponse answer;
        std::chrono::steady_clock::time_point at;
    };

    Clock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Kept> answers_;  // by DevEUI as ChirpStack spells it
};

}  // namespace qim::panel
