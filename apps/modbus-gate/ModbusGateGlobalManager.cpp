#include "apps/modbus-gate/ModbusGateGlobalManager.h"

#include "apps/modbus-gate/ModbusGateManager.h"
#include "apps/modbus-gate/ModbusManager.h"
#include "apps/modbus-gate/ModbusMappingManager.h"
#include "apps/modbus-gate/ModbusRegisterImage.h"
#include "apps/modbus-gate/ModbusRtuSlaveManager.h"
#include "apps/modbus-gate/ModbusServerManager.h"
#include "bridge/core/BridgeCoreManager.h"
#include "bridge/core/BridgeDownlinkWorker.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/BridgeManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "foundation/mqtt/ChirpStackMqttManager.h"
#include "foundation/mqtt/MqttManager.h"

namespace qim::modbusgate {

ModbusGateGlobalManager::ModbusGateGlobalManager() = default;

ModbusGateGlobalManager::~ModbusGateGlobalManager() {
    // The lookup and the transports go first: their threads use every manager below them.
    stopChirpStackLookup();
    rtu_.reset();
    tcp_.reset();
    stopDownlinks();
}

void ModbusGateGlobalManager::stopDownlinks() {
    if (downlinks_) {
        downlinks_->stop();
    }
}

void ModbusGateGlobalManager::stopOwnThreads() {
    for (AbsModbusTransportManager* transport : {static_cast<AbsModbusTransportManager*>(tcp_.get()),
                                                 static_cast<AbsModbusTransportManager*>(rtu_.get())}) {
        if (transport != nullptr) {
            transport->stop();
        }
    }
    // Their destructors join the transport threads; the downlinks they handed on go out (or are kept
    // for the next start) while the bus is still up.
    rtu_.reset();
    tcp_.reset();
    stopDownlinks();
}

bool ModbusGateGlobalManager::init() {
    if (!createBridgeProgramManagers(kMqttClientId)) {
        return false;
    }
    const foundation::AbsLogger& root = rootLogger();
    auto fail = [&](const char* message, const char* role) {
        root.error() << message;
        noteFailure(role);
        return false;
    };
    auto& loggers = *getLoggerManager();
    auto& core = *getBridgeCoreManager();
    // Writes are answered once stored; their downlinks go out from the worker's thread once ChirpStack
    // has answered the lookup (the last step).
    downlinks_ = std::make_unique<bridge::core::BridgeDownlinkWorker>(
        root, core.getBridgeDbManager(), core.getBridgeManager().getDownlinkService());
    downlinks_->hold();
    if (!downlinks_->start()) {
        return fail("Failed to initialize modbus gate manager", "modbus gate manager");
    }
    gate_ = std::make_unique<ModbusGateManager>(loggers, core.getBridgeDbManager(), core.getBridgeManager(),
                                                downlinks_.get());
    if (!gate_->init()) {
        return fail("Failed to initialize modbus gate manager", "modbus gate manager");
    }
    // Without the image (its own connection on the store file) reads still work, one query each.
    image_ = std::make_unique<ModbusRegisterImage>(loggers, core.getBridgeDbManager().dbPath());
    if (!image_->open()) {
        image_.reset();
    }
    modbus_ = std::make_unique<ModbusManager>(loggers, *gate_, image_.get());
    if (!modbus_->init()) {
        return fail("Failed to initialize modbus manager", "modbus manager");
    }
    mapping_ = std::make_unique<ModbusMappingManager>(loggers);
    if (!mapping_->init()) {
        return fail("Failed to create/initialise modbus mapping manager", "modbus mapping manager");
    }
    auto& conf = *getConfManager();
    auto& events = *getBridgeEventManager();
    tcp_ = std::make_unique<ModbusServerManager>(loggers, conf, *modbus_, *mapping_, events);
    if (!tcp_->init()) {
        root.error() << "Failed to initialise modbus TCP server manager";
    }
    rtu_ = std::make_unique<ModbusRtuSlaveManager>(loggers, conf, *modbus_, *mapping_, events);
    if (!rtu_->init()) {
        root.error() << "Failed to initialise modbus RTU slave manager";
    }
    // Last: every subscription is made, so nothing the broker held for the session is missed.
    if (!startMqttManager()) {
        return fail("Failed to start MQTT manager", "MQTT manager");
    }
    // The registers are served from the store meanwhile.
    if (!startChirpStackLookup([this] { downlinks_->release(); })) {
        return fail("Failed to start the ChirpStack lookup", "ChirpStack lookup");
    }
    root.trace() << "All managers have been initialised.";
    return true;
}

}  // namespace qim::modbusgate
