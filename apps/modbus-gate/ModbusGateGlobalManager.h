#pragma once

#include <memory>

#include "apps/core-gate/frame/GlobalManager.h"

namespace qim::bridge::core {
class BridgeDownlinkWorker;
}

namespace qim::modbusgate {

class ModbusGateManager;
class ModbusManager;
class ModbusMappingManager;
class ModbusRegisterImage;
class ModbusServerManager;
class ModbusRtuSlaveManager;

// modbus-gate's managers: the shared ones (ChirpStack right after the configuration), then the Modbus
// register access, the reply tables and the two transports.
class ModbusGateGlobalManager : public app::GlobalManager {
public:
    static constexpr const char* kMqttClientId = "kesto-lorawan-modbus";

    // Out of line, where every manager type is complete.
    ModbusGateGlobalManager();
    ~ModbusGateGlobalManager() override;
    ModbusGateGlobalManager(const ModbusGateGlobalManager&) = delete;
    ModbusGateGlobalManager& operator=(const ModbusGateGlobalManager&) = delete;

    ModbusGateManager* getModbusGateManager() const { return gate_.get(); }
    ModbusManager* getModbusManager() const { return modbus_.get(); }
    ModbusMappingManager* getModbusMappingManager() const { return mapping_.get(); }
    ModbusServerManager* getTcpTransport() const { return tcp_.get(); }
    ModbusRtuSlaveManager* getRtuTransport() const { return rtu_.get(); }
    // After the transports stopped: the downlink in progress ends, what still waits is logged and kept.
    void stopDownlinks();

protected:
    // Stops at the first of the managers up to the reply tables that fails, after an ERROR line with its
    // role; a transport that fails to open only loses its service. Throws when ChirpStack cannot be used.
    bool init() override;
    // The transports, whose threads use every other manager.
    void stopOwnThreads() override;

private:
    std::unique_ptr<bridge::core::BridgeDownlinkWorker> downlinks_;
    std::unique_ptr<ModbusGateManager> gate_;
    std::unique_ptr<ModbusRegisterImage> image_;
    std::unique_ptr<ModbusManager> modbus_;
    std::unique_ptr<ModbusMappingManager> mapping_;
    std::unique_ptr<ModbusServerManager> tcp_;
    std::unique_ptr<ModbusRtuSlaveManager> rtu_;
};

}  // namespace qim::modbusgate
