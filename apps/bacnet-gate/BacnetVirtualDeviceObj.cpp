/*
 * Ties each object to one slot of the library's table of routed devices. Create takes a freed
 * slot, or adds one if there is none, and fills in the sensor's properties, address and network
 * port. free(), which the destructor also calls, blanks the slot and lists its index for reuse.
 * The library's property setters act on the selected device, so the order of selections matters
 * throughout. The vendor name is held by pointer in the library, so its text must live as long as
 * the slot shows it.
 */
#include "apps/bacnet-gate/BacnetVirtualDeviceObj.h"

#include <algorithm>
#include <mutex>

#include "apps/bacnet-gate/AbsBacnetViewModeService.h"
#include "apps/bacnet-gate/BacnetManager.h"
#include "apps/bacnet-gate/DeviceIndexGuard.h"
#include "bacnet/stack/object/NetworkPort.h"
#include "bacnet/stack/object/Routing.h"
#include "bacnet/stack/service/Cov.h"

namespace qim::bacnetgate {

namespace {

// Longer texts are cut to these lengths before they reach the library, rather than refused.
constexpr std::size_t kNameLimit = 31;
constexpr std::size_t kLocationLimit = 63;
constexpr std::size_t kModelNameLimit = 31;
constexpr std::size_t kSerialNumberLimit = 63;
constexpr const char* kUnknown = "Unknown";
constexpr std::uint32_t kFirstNetworkPort = 1;
constexpr std::uint8_t kNetworkTypeVirtual = 7;
constexpr std::uint8_t kQualityConfigured = 3;

// Touched with the stack mutex held only.
std::vector<std::uint16_t>& freedIndexes() {
    // One list serves the whole process, whichever manager an object belongs to.
    static std::vector<std::uint16_t> indexes;
    return indexes;
}

// Vendor-name texts of slots that could not be blanked: the library may still read them.
void keepAlive(std::shared_ptr<const std::string> text) {
    // It has a mutex of its own because free() also comes here when its guard was refused. Entries
    // are not removed, so a kept text stays readable after its object is gone.
    static std::mutex mutex;
    static std::vector<std::shared_ptr<const std::string>> kept;
    std::lock_guard<std::mutex> lock(mutex);
    kept.push_back(std::move(text));
}

std::string cut(const std::string& text, std::size_t limit) {
    return AbsBacnetViewModeService::Truncate(text, limit);
}

}  // namespace

// The vendor name is placed behind a shared pointer so that its address stays fixed and keepAlive
// can extend its life beyond the object's.
BacnetVirtualDeviceObj::BacnetVirtualDeviceObj(std::uint16_t stackIndex, std::string vendorName,
                                               BacnetManager& manager, const foundation::AbsLogger& logger)
    : stackIndex_(stackIndex),
      vendorName_(std::make_shared<const std::string>(std::move(vendorName))),
      manager_(manager),
      logger_(logger) {}

// The result of free() is dropped here; a failure shows only in the log.
BacnetVirtualDeviceObj::~BacnetVirtualDeviceObj() { free(); }

// Returns a copy. This method and the next two take no guard themselves, so the caller must hold
// the stack mutex.
std::vector<std::uint16_t> BacnetVirtualDeviceObj::FreedIndexes() { return freedIndexes(); }

void BacnetVirtualDeviceObj::ForgetFreedIndexes() { freedIndexes().clear(); }

// A freed index counts as room even when the table is full, because Create looks at the freed list
// first.
bool BacnetVirtualDeviceObj::HasFreeSlot() {
    return !freedIndexes().empty() || bacnet::Routed_Device_Count() < bacnet::MAX_NUM_DEVICES;
}

// Once the device object exists, an early return destroys it, and its destructor blanks the slot
// and lists the index again, so a failed Create does not use up a slot. Guards nest here: rename
// and the setters take their own while this one is held, and the direct library calls between them
// rely on the new index staying selected.
std::unique_ptr<BacnetVirtualDeviceObj> BacnetVirtualDeviceObj::Create(
    const std::string& devEui, std::uint16_t virtualNetwork, std::uint32_t instance, const std::string& name,
    const std::string& location, const std::string& modelName, std::uint16_t vendorIdentifier,
    const std::string& vendorName, BacnetManager& manager, const foundation::AbsLogger& logger) {
    using namespace bacnet;
    DeviceIndexGuard guard(manager, 0);
    if (!guard) {
        return nullptr;
    }
    std::uint16_t index = ROUTED_DEVICE_NONE;
    auto& freed = freedIndexes();
    if (freed.empty()) {
        // Name and description are left null, because both are set further down for new and
        // recycled slots alike.
        index = Add_Routed_Device(instance, nullptr, nullptr);
        logger.debug() << "Got virtual device stack index " << index << " for virtual device object instance "
                       << instance;
    } else {
        // The index freed last is reused first: after 3 and then 5 were freed, 5 is taken.
        index = freed.back();
        freed.pop_back();
        logger.debug() << "Recycling freed virtual device stack index " << index
                       << " for virtual device object instance " << instance;
        // Whoever subscribed to the slot's former sensor must not hear this one.
        handler_cov_routed_device_clear(index);
    }
    // Only the adding branch can end here, since listed indexes come from objects built after this
    // check.
    if (index == ROUTED_DEVICE_NONE) {
        logger.error() << "Failed to create or recycle virtual device object instance " << instance;
        return nullptr;
    }
    std::unique_ptr<BacnetVirtualDeviceObj> device(
        new BacnetVirtualDeviceObj(index, vendorName, manager, logger));
    // The guard above selected index 0, so the new slot has to be selected before the setters that
    // follow.
    if (!Set_Routed_Device_Object_Index(index)) {
        logger.error() << "Failed to select BACnet stack device index " << index;
        return nullptr;
    }
    // In the lines below the setter stands left of "&& ok", so it is called even when an earlier
    // one failed. Any refusal is remembered and the slot is given up once, after the last setter.
    bool ok = Routed_Device_Set_Object_Instance_Number(instance);
    ok = rename(index, name, manager, logger) && ok;
    ok = Routed_Device_Set_Description(kUnknown, std::char_traits<char>::length(kUnknown)) && ok;
    ok = device->setLocation(location) && ok;
    ok = device->setModelName(modelName) && ok;
    Routed_Device_Set_Vendor_Identifier(vendorIdentifier);
    // The pointer must come from the device's own copy and not from the parameter, because the
    // library goes on reading the text after Create has returned.
    ok = Routed_Device_Set_Vendor_Name(device->vendorName_->c_str()) && ok;
    ok = Routed_Device_Set_Application_Software_Version(kUnknown, std::char_traits<char>::length(kUnknown)) &&
         ok;
    const std::string serial = cut(devEui, kSerialNumberLimit);
    ok = Routed_Device_Set_Serial_Number(serial.c_str(), serial.size()) && ok;
    if (!ok) {
        logger.error() << "Failed to set properties for virtual device object instance " << instance;
        return nullptr;
    }
    DEVICE_OBJECT_DATA* record = Get_Routed_Device_Object(index);
    if (record == nullptr) {
        logger.error() << "Failed to get virtual device object instance " << instance
                       << " data for MAC address assignment";
        return nullptr;
    }
    // The whole address is reset first, so a recycled slot keeps nothing of its former one. The
    // four address bytes are the instance number, highest byte first: 1234567 is 0x0012D687 and
    // gives 00, 12, D6, 87. Different instances thus get different addresses within the virtual
    // network.
    record->address = BACNET_ADDRESS{};
    record->address.net = virtualNetwork;
    record->address.len = 4;
    record->address.adr[0] = static_cast<std::uint8_t>(instance >> 24);
    record->address.adr[1] = static_cast<std::uint8_t>(instance >> 16);
    record->address.adr[2] = static_cast<std::uint8_t>(instance >> 8);
    record->address.adr[3] = static_cast<std::uint8_t>(instance);
    // The port gets its instance number first, because the calls after it address the port by that
    // number. A refusal here is only logged, and the device is still returned.
    bool port = Network_Port_Object_Instance_Number_Set(0, kFirstNetworkPort);
    port = Network_Port_Type_Set(kFirstNetworkPort, kNetworkTypeVirtual) && port;
    port = Network_Port_Network_Number_Set(kFirstNetworkPort, virtualNetwork) && port;
    port = Network_Port_Quality_Set(kFirstNetworkPort, kQualityConfigured) && port;
    if (!port) {
        logger.warn() << "Failed to configure network port for virtual device instance " << instance;
    }
    return device;
}

// Works on an index instead of an object, so it can be called for a slot without the object that
// owns it. It selects the device itself; the error line shows the name as cut, which is what the
// library refused.
bool BacnetVirtualDeviceObj::rename(std::uint16_t index, const std::string& name, BacnetManager& manager,
                                    const foundation::AbsLogger& logger) {
    DeviceIndexGuard guard(manager, index);
    if (!guard) {
        return false;
    }
    const std::string shortened = cut(name, kNameLimit);
    if (!bacnet::Routed_Device_Set_Object_Name(0, shortened.c_str(), shortened.size())) {
        logger.error() << "Failed to rename virtual device idx " << index << " to '" << shortened << "'";
        return false;
    }
    return true;
}

// The setter has no index argument and relies on the guard's selection. The text in "what" opens
// the quote that the message closes, as in: idx 4 location to 'Roof'.
bool BacnetVirtualDeviceObj::setText(const std::string& text, std::size_t limit,
                                     bool (*setter)(const char*, std::size_t), const char* what) {
    DeviceIndexGuard guard(manager_, stackIndex_);
    if (!guard) {
        return false;
    }
    const std::string shortened = cut(text, limit);
    if (!setter(shortened.c_str(), shortened.size())) {
        logger_.error() << "Failed to set virtual device idx " << stackIndex_ << what << shortened << "'";
        return false;
    }
    return true;
}

bool BacnetVirtualDeviceObj::setLocation(const std::string& location) {
    return setText(location, kLocationLimit, &bacnet::Routed_Device_Set_Location, " location to '");
}

bool BacnetVirtualDeviceObj::setModelName(const std::string& modelName) {
    return setText(modelName, kModelNameLimit, &bacnet::Routed_Device_Set_Model_Name, " model name to '");
}

bool BacnetVirtualDeviceObj::free() {
    using namespace bacnet;
    DeviceIndexGuard guard(manager_, stackIndex_);
    if (!guard) {
        // The slot still shows our vendor name and cannot be blanked now.
        keepAlive(vendorName_);
        return false;
    }
    logger_.debug() << "Freeing virtual device stack object idx " << stackIndex_;
    auto& freed = freedIndexes();
    // free() can run by an explicit call and again from the destructor. A second entry for the
    // same index would hand one slot to two devices.
    if (std::find(freed.begin(), freed.end(), stackIndex_) == freed.end()) {
        // The index is listed before the slot is blanked, so it can be reused even if a step below
        // fails; Create sets the properties anew.
        freed.push_back(stackIndex_);
    }
    bool ok = Routed_Device_Set_Object_Instance_Number(kNoInstance);
    ok = rename(stackIndex_, kFreedName, manager_, logger_) && ok;
    ok = Routed_Device_Set_Description("", 0) && ok;
    // The null takes the library's pointer to our text back, so the text may go together with this
    // object.
    ok = Routed_Device_Set_Vendor_Name(nullptr) && ok;
    // A client subscribed to the deleted sensor hears nothing more from this slot.
    handler_cov_routed_device_clear(stackIndex_);
    DEVICE_OBJECT_DATA* record = Get_Routed_Device_Object(stackIndex_);
    if (record == nullptr) {
        logger_.error() << "Failed to get virtual device object instance " << stackIndex_
                        << " data for MAC address wipe";
    } else {
        record->address = BACNET_ADDRESS{};
    }
    if (record == nullptr || !ok) {
        logger_.error() << "Failed to deconfigure virtual device idx " << stackIndex_;
        // The flag does not tell which setter refused, so the text is kept after any refusal. A
        // missing record alone does not require that, since the vendor name was then blanked.
        if (!ok) {
            keepAlive(vendorName_);
        }
        return false;
    }
    return true;
}

}  // namespace qim::bacnetgate
