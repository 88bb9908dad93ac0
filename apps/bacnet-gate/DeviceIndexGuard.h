#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "foundation/base/Finally.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::bacnetgate {

class BacnetManager;

// The one way into the protocol library: holds the manager's stack mutex and selects a routed device
// for the guard's scope, then selects the device that was current before, even when the work throws.
// Guards nest (the mutex is recursive). When the device cannot be selected, the guard logs "Failed to
// select BACnet stack device index " and the index, is false, and holds nothing: the caller skips its
// work.
class DeviceIndexGuard {
public:
    DeviceIndexGuard(BacnetManager& manager, std::uint16_t target);
    DeviceIndexGuard(const DeviceIndexGuard&) = delete;
    DeviceIndexGuard& operator=(const DeviceIndexGuard&) = delete;

    bool active() const { return active_; }
    explicit operator bool() const { return active_; }

private:
    void restore() const;

    // Destroyed in reverse order: the index is restored before the mutex is released.
    std::unique_lock<std::recursive_mutex> lock_;
    bool active_ = false;
    const foundation::AbsLogger& logger_;
    std::uint16_t previous_ = 0;
    std::optional<foundation::Finally> restoreAtEnd_;
};

}  // namespace qim::bacnetgate
