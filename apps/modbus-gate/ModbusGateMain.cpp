#include "apps/modbus-gate/ModbusGateMain.h"

#include <chrono>
#include <exception>
#include <iostream>

#include "apps/core-gate/frame/ProductVariantCheck.h"
#include "apps/modbus-gate/ModbusGateGlobalManager.h"
#include "apps/modbus-gate/ModbusRtuSlaveManager.h"
#include "apps/modbus-gate/ModbusServerManager.h"
#include "foundation/sys/StopSignalHandler.h"

namespace qim::modbusgate {

int RunModbusGate() {
    bool ready = false;
    try {
        ready = app::GlobalManager::CreateInstance<ModbusGateGlobalManager>() &&
                app::GlobalManager::GetInstance().setupSucceeded();
    } catch (const std::exception&) {
        // The failing step has written its fatal line.
        ready = false;
    }
    if (!ready) {
        std::cerr << "Failed to create global manager - boot failure" << std::endl;
        return 1;
    }
    auto& global = app::GlobalManager::GetInstanceAs<ModbusGateGlobalManager>();
    const foundation::AbsLogger& root = global.rootLogger();
    const foundation::ConfManager& conf = *global.getConfManager();
    auto& tcp = *global.getTcpTransport();
    auto& rtu = *global.getRtuTransport();

    foundation::StopSignalHandler::Install(AbsModbusTransportManager::transportCondition(), root,
                                           &AbsModbusTransportManager::transportMutex());
    if (!app::checkProductVariantCompatibility(conf, foundation::ProductVariant::MODBUS, root)) {
        foundation::StopSignalHandler::Uninstall();
        return 0;
    }

    const int status = ServeTransports(tcp, rtu, root);
    global.stopDownlinks();
    foundation::StopSignalHandler::Uninstall();
    return status;
}

int ServeTransports(AbsModbusTransportManager& tcp, AbsModbusTransportManager& rtu,
                    const foundation::AbsLogger& root) {
    int started = 0;
    if (!tcp.isEnabled()) {
        root.info() << "Modbus TCP server not configured to start, skipping";
    } else if (!tcp.start()) {
        root.warn() << "Modbus TCP server start failed - service not available";
    } else {
        ++started;
    }
    if (!rtu.isEnabled()) {
        root.info() << "Modbus RTU slave not configured to start, skipping";
    } else if (!rtu.start()) {
        root.warn() << "Modbus RTU slave start failed - service not available";
    } else {
        ++started;
    }
    root.info() << "Modbus services started";

    AbsModbusTransportManager::waitForTransports([] {
        return foundation::StopSignalHandler::IsStopRequested() ||
               AbsModbusTransportManager::runningTransportThreadsLocked() == 0;
    });
    const bool stopRequested = foundation::StopSignalHandler::IsStopRequested();
    if (stopRequested) {
        root.info() << "Shutdown signal received, stopping Modbus services...";
    } else {
        root.warn() << "All Modbus services have stopped unexpectedly";
    }
    tcp.stop();
    rtu.stop();
    AbsModbusTransportManager::waitForTransports(
        [] { return AbsModbusTransportManager::runningTransportThreadsLocked() == 0; },
        std::chrono::milliseconds(1000));
    root.info() << "Modbus services stopped";
    // Transports that ran and ended on their own are a failure the service manager must see (it restarts
    // the service); a program that had nothing to serve stops cleanly.
    return !stopRequested && started > 0 ? 1 : 0;
}

}  // namespace qim::modbusgate
