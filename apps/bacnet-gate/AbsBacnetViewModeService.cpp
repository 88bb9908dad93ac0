/*
 * Sets up the gateway device in the BACnet stack and feeds sensors into it, leaving to the derived
 * mode how a sensor is shown. setupGatewayDevice writes the device values, then the network port,
 * then resets the routed table. Sensors arrive through loadKnownSensors or the created event; both
 * call the virtual addSensor for each one and then sensorsAdded. The helpers that make register
 * objects take the target, gateway or virtual device, as a flag. Work on the stack is guarded by
 * the manager's recursive stack mutex, which the nested steps take again.
 */
#include "apps/bacnet-gate/AbsBacnetViewModeService.h"

#include <mutex>

#include "apps/bacnet-gate/BacnetManager.h"
#include "apps/bacnet-gate/BacnetObjService.h"
#include "apps/bacnet-gate/BacnetVirtualDeviceObj.h"
#include "apps/bacnet-gate/DeviceIndexGuard.h"
#include "bacnet/stack/datalink/Datalink.h"
#include "bacnet/stack/object/Device.h"
#include "bacnet/stack/object/NetworkPort.h"
#include "bacnet/stack/object/Routing.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/db/BridgeDbManager.h"
#include "foundation/conf/ConfManager.h"

namespace qim::bacnetgate {

namespace {
constexpr std::uint32_t kDefaultGatewayInstance = 10000;
constexpr const char* kUnknown = "Unknown";
constexpr std::uint32_t kGatewayNetworkPort = 1;
constexpr std::uint8_t kQualityConfigured = 3;
constexpr const char* kEllipsis = "...";
}  // namespace

// The limit counts bytes and includes the dots. With length 15 a longer text keeps at most 12
// bytes; if byte 12 is the second byte of a two-byte character, keep drops to 11 and the result
// has 14 bytes. A limit below 3 has no room for the dots, so a longer text becomes empty.
std::string AbsBacnetViewModeService::Truncate(const std::string& text, std::size_t length) {
    const std::size_t suffix = std::char_traits<char>::length(kEllipsis);
    if (text.size() <= length) {
        return text;
    }
    if (length < suffix) {
        return {};
    }
    std::size_t keep = length - suffix;
    // Back off continuation bytes (10xxxxxx) so that the cut falls between two characters.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    return text.substr(0, keep) + kEllipsis;
}

// conf_ is declared before the members read from it and must stay so, because members are
// initialised in declaration order. The instance number and software version are read once here; a
// later change of the settings does not reach this service.
AbsBacnetViewModeService::AbsBacnetViewModeService(BacnetManager& manager, const std::string& loggerName)
    : manager_(manager),
      conf_(manager.conf()),
      db_(manager.db()),
      events_(manager.events()),
      logger_(manager.logger().createSubLogger(loggerName, 0)),
      gatewayInstance_(conf_.getValueOrDefault(conf_.bacnetGatewayDeviceInstance, kDefaultGatewayInstance)),
      applicationSoftwareVersion_(
          Truncate(conf_.getValueOrDefault(conf_.productSwVersion, std::string(kUnknown)), 15)),
      description_(Truncate(kUnknown, 63)),
      firmwareRevision_(Truncate(kUnknown, 15)),
      location_(Truncate(kUnknown, 63)),
      modelName_(Truncate(kGatewayName, 31)) {}

std::optional<std::uint16_t> AbsBacnetViewModeService::gatewayNetwork() const {
    const auto network = conf_.getOptionalValue(conf_.bacnetGatewayNetwork);
    if (!network) {
        return std::nullopt;
    }
    // In BACnet, network 0 stands for the local network and 65535 is the global broadcast, so
    // neither can number a real network.
    if (*network == 0 || *network == 0xFFFF) {
        logger_->warn() << "Configured BACnet gateway network number is out of valid range";
        return std::nullopt;
    }
    return *network;
}

bool AbsBacnetViewModeService::setupGatewayDevice() {
    using namespace bacnet;
    logger_->info() << "Setting up gateway device";
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    bool ok = Device_Set_Object_Instance_Number(gatewayInstance_);
    // The call stands left of "&& ok" here and below so that each step still runs after an earlier
    // one failed; the other way round, the first failure would skip the rest.
    ok = Device_Object_Name_ANSI_Init(kGatewayName) && ok;
    ok = Device_Set_Description(description_.c_str(), description_.size()) && ok;
    ok = Device_Set_Application_Software_Version(applicationSoftwareVersion_.c_str(),
                                                 applicationSoftwareVersion_.size()) &&
         ok;
    ok = Device_Set_Firmware_Revision(firmwareRevision_.c_str(), firmwareRevision_.size()) && ok;
    ok = Device_Set_Location(location_.c_str(), location_.size()) && ok;
    ok = Device_Set_Model_Name(modelName_.c_str(), modelName_.size()) && ok;
    Device_Set_Vendor_Identifier(kVendorIdentifier);
    ok = Device_Set_Vendor_Name(kVendorName, std::char_traits<char>::length(kVendorName)) && ok;
    ok = configureGatewayNetworkPort() && ok;
    ok = enableVirtualDevices() && ok;
    return ok;
}

bool AbsBacnetViewModeService::configureGatewayNetworkPort() {
    // Checked before the datalink, so a gateway without a valid network number fails the set-up
    // even when no port would be configured.
    const auto network = gatewayNetwork();
    if (!network) {
        return false;
    }
    DeviceIndexGuard guard(manager_, 0);
    if (!guard) {
        return false;
    }
    // Without a datalink (its settings could not open one, and it said so) there is no port.
    if (!bacnet::datalink_get()) {
        return true;
    }
    // The quality is set only after the number was accepted, so a refused number is not marked as
    // configured.
    if (!bacnet::Network_Port_Network_Number_Set(kGatewayNetworkPort, *network) ||
        !bacnet::Network_Port_Quality_Set(kGatewayNetworkPort, kQualityConfigured)) {
        logger_->warn() << "Failed to configure gateway network port";
        return false;
    }
    return true;
}

bool AbsBacnetViewModeService::enableVirtualDevices() {
    using namespace bacnet;
    logger_->debug() << "Enabling virtual devices support in BACnet stack";
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    // This must come before any virtual device is added, since the reset drops the whole table
    // behind the gateway. The freed-index record is cleared under the same lock, so no index from
    // the old table is handed out for the new one.
    Routing_Device_Init(gatewayInstance_);
    // The table holds the gateway alone again: slots freed before are gone with it.
    BacnetVirtualDeviceObj::ForgetFreedIndexes();
    bool ok = Routed_Device_Set_Application_Software_Version(applicationSoftwareVersion_.c_str(),
                                                             applicationSoftwareVersion_.size());
    ok = Routed_Device_Set_Location(location_.c_str(), location_.size()) && ok;
    ok = Routed_Device_Set_Model_Name(modelName_.c_str(), modelName_.size()) && ok;
    Routed_Device_Set_Vendor_Identifier(kVendorIdentifier);
    ok = Routed_Device_Set_Vendor_Name(kVendorName) && ok;
    return ok;
}

bool AbsBacnetViewModeService::addSensorObjects(BacnetObjService& objects, const std::string& devEui,
                                                bool inDevice) {
    logger_->info() << "Adding sensor " << devEui << " registers";
    const auto registers = db_.bacnetRegsService().getRegisters(devEui);
    if (!registers) {
        logger_->error() << "Failed to get BACnet registers of device " << devEui;
        return false;
    }
    // A sensor with no registers counts as success; one failed object turns the result false but
    // the loop goes on.
    bool ok = true;
    for (const auto& reg : *registers) {
        const bool created =
            inDevice ? objects.createObjectInDevice(reg) : objects.createObjectInGateway(reg);
        if (!created) {
            logger_->error() << "Failed to create BACnet object for register " << reg.getName() << " device "
                             << devEui;
            ok = false;
        }
    }
    return ok;
}

std::size_t AbsBacnetViewModeService::addMissingSensorObjects(BacnetObjService& objects,
                                                              const std::string& devEui, bool inDevice) {
    const auto registers = db_.bacnetRegsService().getRegisters(devEui);
    if (!registers) {
        logger_->error() << "Failed to get BACnet registers of device " << devEui;
        return 0;
    }
    std::size_t made = 0;
    for (const auto& reg : *registers) {
        // The instance number depends on the mode: the index within the sensor's own device, or
        // the one that is global to the gateway. It must match the create call chosen below, or
        // the existence check would look for the wrong object.
        const auto instance =
            static_cast<std::uint32_t>(inDevice ? reg.getObjectIndexInDevice() : reg.getObjectIndexGlobal());
        // Checked and made under the stack mutex: the start's loading may make the same object.
        std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
        if (objects.hasObject(reg.getId(), instance)) {
            continue;
        }
        const bool created =
            inDevice ? objects.createObjectInDevice(reg) : objects.createObjectInGateway(reg);
        if (!created) {
            logger_->error() << "Failed to create BACnet object for register " << reg.getName() << " device "
                             << devEui;
            continue;
        }
        ++made;
    }
    return made;
}

void AbsBacnetViewModeService::tellMissingObjectsAdded(std::size_t objects, std::size_t sensors) const {
    if (objects > 0) {
        logger_->info() << "Added " << objects << " BACnet object(s) of " << sensors
                        << " sensor(s) stored by an older version, made from their profiles";
    }
}

bool AbsBacnetViewModeService::loadKnownSensors() {
    logger_->info() << "Loading already-known sensors";
    const auto devEuis = db_.devicesService().getAllDevicesEui();
    if (!devEuis) {
        return false;
    }
    bool ok = true;
    for (const auto& devEui : *devEuis) {
        // Tested before each sensor, so a stop lets the sensor in progress finish. The early
        // return skips sensorsAdded, which therefore runs only after a complete pass.
        if (loadStopped_) {
            logger_->info() << "Stopped while loading the known sensors";
            return false;
        }
        ok = addSensor(devEui) && ok;
    }
    sensorsAdded();
    return ok;
}

bool AbsBacnetViewModeService::subscribeToSensorsCreatedEvent() {
    logger_->debug() << "Subscribing to sensors created event";
    // The callback captures this, so the service must outlive its deliveries. A sensor that fails
    // does not hold back the rest of the batch, and sensorsAdded runs once per event, not once per
    // sensor.
    const auto handle = events_.subscribeSensorsCreatedEvent([this](const std::vector<std::string>& devEuis) {
        for (const auto& devEui : devEuis) {
            addSensor(devEui);
        }
        sensorsAdded();
    });
    if (!handle) {
        logger_->error() << "Failed to subscribe to sensors created events";
        return false;
    }
    return true;
}

}  // namespace qim::bacnetgate
