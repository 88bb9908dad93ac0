#include "apps/bacnet-gate/AbsBacnetViewModeService.h"

#include <mutex>

#include "apps/bacnet-gate/BacnetManager.h"
#include "apps/bacnet-gate/DeviceIndexGuard.h"
#include "bacnet/stack/object/Device.h"
#include "bacnet/stack/object/NetworkPort.h"
#include "bacnet/stack/object/Routing.h"
#include "foundation/conf/ConfManager.h"

namespace qim::bacnetgate {

namespace {
constexpr std::uint32_t kDefaultGatewayInstance = 10000;
constexpr const char* kUnknown = "Unknown";
constexpr std::uint32_t kGatewayNetworkPort = 1;
constexpr std::uint8_t kQualityConfigured = 3;
constexpr const char* kEllipsis = "...";
}  // namespace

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

AbsBacnetViewModeService::AbsBacnetViewModeService(BacnetManager& manager, const std::string& loggerName)
    : manager_(manager),
      conf_(manager.conf()),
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
    const auto network = gatewayNetwork();
    if (!network) {
        return false;
    }
    DeviceIndexGuard guard(manager_, 0);
    if (!guard) {
        return false;
    }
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
    Routing_Device_Init(gatewayInstance_);
    bool ok = Routed_Device_Set_Application_Software_Version(applicationSoftwareVersion_.c_str(),
                                                             applicationSoftwareVersion_.size());
    ok = Routed_Device_Set_Location(location_.c_str(), location_.size()) && ok;
    ok = Routed_Device_Set_Model_Name(modelName_.c_str(), modelName_.size()) && ok;
    Routed_Device_Set_Vendor_Identifier(kVendorIdentifier);
    ok = Routed_Device_Set_Vendor_Name(kVendorName) && ok;
    return ok;
}

}  // namespace qim::bacnetgate
