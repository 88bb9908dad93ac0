/*
 * Switches the library's current device index under the stack mutex, and arms the switch back only
 * once the selection has succeeded.
 */
#include "apps/bacnet-gate/DeviceIndexGuard.h"

#include "apps/bacnet-gate/BacnetManager.h"
#include "bacnet/stack/object/Routing.h"

namespace qim::bacnetgate {

DeviceIndexGuard::DeviceIndexGuard(BacnetManager& manager, std::uint16_t target)
    : lock_(manager.stackMutex()), logger_(manager.logger()) {
    previous_ = bacnet::Get_Routed_Device_Object_Index();
    if (!bacnet::Set_Routed_Device_Object_Index(target)) {
        logger_.error() << "Failed to select BACnet stack device index " << target;
        // Otherwise the failed guard would keep the mutex until its scope ends.
        lock_.unlock();
        return;
    }
    active_ = true;
    restoreAtEnd_.emplace([this] { restore(); }, logger_);
}

void DeviceIndexGuard::restore() const {
    // Nested guards that select 5 and then 7, starting from 0, go back to 5 and then to 0.
    if (!bacnet::Set_Routed_Device_Object_Index(previous_)) {
        logger_.warn() << "Failed to restore BACnet stack device index " << previous_;
    }
}

}  // namespace qim::bacnetgate
