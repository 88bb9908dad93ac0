/*
 * Declares the owner of the bridge services, which is also the entry point for creating,
 * restoring, changing and deleting devices. Callers construct it, call initServices and then use
 * either the device operations or a service taken from one of the getters. The services are held
 * by pointer and refer to each other, so their lifetimes are tied to this object.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bridge/core/BridgeDevicesService.h"
#include "bridge/core/BridgeDownlinkService.h"
#include "bridge/core/BridgeRegistersService.h"
#include "bridge/core/BridgeStatus.h"
#include "bridge/core/BridgeUplinkService.h"
#include "bridge/db/BridgeDbManager.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::core {

// Only references to these two types appear in this class, so a declaration is enough here.
class BridgeEventManager;
class ChirpStackBridgeManager;

// Owns the four bridge services: configuration downlinks, register updates, uplink intake and device
// management (logger "bridge", the services' loggers below it).
class BridgeManager : public foundation::AbsManager {
public:
    // The references must outlive the manager.
    BridgeManager(const foundation::AbsLogger& rootLogger, const db::BridgeDbManager& db,
                  BridgeEventManager& events, ChirpStackBridgeManager& chirpStack);
    ~BridgeManager() override = default;

    // Does nothing and succeeds. The services are not started by it, so calling init alone is not
    // enough; initServices calls it first.
    bool init() override { return true; }
    // init, then the services' inits in the order uplink, downlink, registers, devices.
    bool initServices();

    BridgeStatus createDevice(const api::Device& device, const api::DeviceKeys& keys,
                              const api::DeviceProfile& profile,
                              const SharedRegisterModelList& initialRegisters,
                              std::optional<int32_t> requestedIndex = std::nullopt);
    BridgeStatus restoreDevice(const api::Device& device, const api::DeviceKeys& keys,
                               const std::optional<api::DeviceActivation>& activation,
                               const api::DeviceProfile& profile, const SharedRegisterModelList& registers,
                               const std::vector<api::DeviceQueueItem>& queue, std::optional<int32_t> index,
                               const db::DeviceStats& stats);
    bool updateDevice(const api::Device& device, const api::DeviceKeys& keys);
    bool updateDeviceFields(const api::Device& device);
    BridgeStatus deleteDevice(const std::string& devEui);

    // The getters return references to objects the manager owns; they are valid only while the
    // manager lives and must not be deleted.
    BridgeDownlinkService& getDownlinkService() { return *downlink_; }
    BridgeRegistersService& getRegistersService() { return *registers_; }
    BridgeUplinkService& getUplinkService() { return *uplink_; }
    BridgeDevicesService& getDevicesService() { return *devices_; }

private:
    // Declared first because the services are built on *logger_. Members are destroyed in reverse
    // order, so each service goes before the ones it refers to, and the logger goes last.
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::unique_ptr<BridgeDownlinkService> downlink_;
    std::unique_ptr<BridgeRegistersService> registers_;
    std::unique_ptr<BridgeUplinkService> uplink_;
    std::unique_ptr<BridgeDevicesService> devices_;
};

}  // namespace qim::bridge::core
