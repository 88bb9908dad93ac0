/*
 * Wires the four bridge services to each other on one shared logger, brings them up in a fixed
 * order and passes device operations on to the device service. The registers service works through
 * the downlink service, the uplink service through the registers service, and the device service
 * through both registers and downlink. The device operations add no checks or logging of their
 * own, so the status or flag a caller sees is the device service's own answer.
 */
#include "bridge/core/BridgeManager.h"

namespace qim::bridge::core {

// Each service gets a reference to one built before it, so construction has to run logger,
// downlink, registers, uplink, devices. The order of the member declarations in the class decides
// this, not the order of this list, so both must change together.
BridgeManager::BridgeManager(const foundation::AbsLogger& rootLogger, const db::BridgeDbManager& db,
                             BridgeEventManager& events, ChirpStackBridgeManager& chirpStack)
    : logger_(rootLogger.createSubLogger("bridge", 0)),
      downlink_(std::make_unique<BridgeDownlinkService>(*logger_, db, events, chirpStack)),
      registers_(std::make_unique<BridgeRegistersService>(*logger_, db, *downlink_)),
      uplink_(std::make_unique<BridgeUplinkService>(*logger_, db, *registers_, events)),
      devices_(std::make_unique<BridgeDevicesService>(*logger_, *registers_, *downlink_, db, chirpStack,
                                                      events)) {}

// Stops at the first init that fails and returns false without calling the later ones. Services
// that were already initialized are not undone here, so a false result can leave a partly started
// manager.
bool BridgeManager::initServices() {
    if (!init()) {
        return false;
    }
    if (!uplink_->init()) {
        logger_->error() << "Failed to initialize bridge uplink service";
        return false;
    }
    if (!downlink_->init()) {
        logger_->error() << "Failed to initialize bridge downlink service";
        return false;
    }
    if (!registers_->init()) {
        logger_->error() << "Failed to initialize bridge register service";
        return false;
    }
    if (!devices_->init()) {
        logger_->error() << "Failed to initialize bridge device service";
        return false;
    }
    return true;
}

BridgeStatus BridgeManager::createDevice(const api::Device& device, const api::DeviceKeys& keys,
                                         const api::DeviceProfile& profile,
                                         const SharedRegisterModelList& initialRegisters,
                                         std::optional<int32_t> requestedIndex) {
    return devices_->createDevice(device, keys, profile, initialRegisters, requestedIndex);
}

BridgeStatus BridgeManager::restoreDevice(const api::Device& device, const api::DeviceKeys& keys,
                                          const std::optional<api::DeviceActivation>& activation,
                                          const api::DeviceProfile& profile,
                                          const SharedRegisterModelList& registers,
                                          const std::vector<api::DeviceQueueItem>& queue,
                                          std::optional<int32_t> index, const db::DeviceStats& stats) {
    return devices_->restoreDevice(device, keys, activation, profile, registers, queue, index, stats);
}

bool BridgeManager::updateDevice(const api::Device& device, const api::DeviceKeys& keys) {
    return devices_->updateDevice(device, keys);
}

bool BridgeManager::updateDeviceFields(const api::Device& device) {
    return devices_->updateDeviceFields(device);
}

BridgeStatus BridgeManager::deleteDevice(const std::string& devEui) { return devices_->deleteDevice(devEui); }

}  // namespace qim::bridge::core
