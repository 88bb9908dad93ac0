#include "apps/modbus-gate/ModbusGateMain.h"

#include <chrono>
#include <exception>

#include "apps/core-gate/frame/ProductVariantCheck.h"
#include "apps/modbus-gate/ModbusGateGlobalManager.h"
#include "apps/modbus-gate/ModbusRtuSlaveManager.h"
#include "apps/modbus-gate/ModbusServerManager.h"
#include "foundation/logger/TalliedLogger.h"
#include "foundation/sys/StopSignalHandler.h"

namespace qim::modbusgate {

namespace {
// How soon the main thread notices that every transport thread ended on its own; a stop signal wakes
// it at once.
constexpr std::chrono::milliseconds kTransportCheck(100);
}  // namespace

int RunModbusGate() {
    // Before the set-up: a stop asked for while it runs is kept and ends the program once it is done.
    const bool handlerInstalled = foundation::StopSignalHandler::Install();
    auto* created = app::GlobalManager::CreateBridgeProgram<ModbusGateGlobalManager>();
    if (created == nullptr) {
        return 1;
    }
    auto& global = *created;
    const foundation::AbsLogger& root = global.rootLogger();
    const foundation::ConfManager& conf = *global.getConfManager();
    auto& tcp = *global.getTcpTransport();
    auto& rtu = *global.getRtuTransport();

    if (!handlerInstalled) {
        root.error("Failed to install the stop signal handler");
    }
    int status = 0;
    if (app::checkProductVariantCompatibility(conf, foundation::ProductVariant::MODBUS, root)) {
        status = ServeTransports(tcp, rtu, root);
    }
    global.stop();
    foundation::StopSignalHandler::Uninstall();
    return status;
}

int ServeTransports(AbsModbusTransportManager& tcp, AbsModbusTransportManager& rtu,
                    const foundation::AbsLogger& root) {
    int started = 0;
    // A transport its settings enable but that could not be opened is said to be off, not unconfigured.
    if (tcp.failedToOpen()) {
        root.warn()
            << "Modbus TCP server not started: it is enabled, but could not be opened (see the lines above)";
    } else if (!tcp.isEnabled()) {
        root.info() << "Modbus TCP server not configured to start, skipping";
    } else if (!tcp.start()) {
        root.warn() << "Modbus TCP server start failed - service not available";
    } else {
        ++started;
    }
    if (rtu.failedToOpen()) {
        root.warn()
            << "Modbus RTU slave not started: it is enabled, but could not be opened (see the lines above)";
    } else if (!rtu.isEnabled()) {
        root.info() << "Modbus RTU slave not configured to start, skipping";
    } else if (!rtu.start()) {
        root.warn() << "Modbus RTU slave start failed - service not available";
    } else {
        ++started;
    }
    root.info() << "Modbus services started";

    int signalNumber = 0;
    while ((signalNumber = foundation::StopSignalHandler::WaitFor(kTransportCheck)) == 0 &&
           AbsModbusTransportManager::runningTransportThreads() > 0) {
        // The counts of what clients caused after the last line of its kind, once its interval is over.
        logger::TalliedLogger::TellAllOverdue();
    }
    const bool stopRequested = signalNumber != 0;
    if (stopRequested) {
        root.info() << "Received signal " << signalNumber
                    << ", shutting down... Press again to force immediate exit";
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
