#include "apps/bacnet-gate/BacnetGateMain.h"

#include <exception>

#include "apps/bacnet-gate/BacnetGateGlobalManager.h"
#include "apps/bacnet-gate/BacnetManager.h"
#include "apps/core-gate/frame/ProductVariantCheck.h"
#include "foundation/logger/TalliedLogger.h"
#include "foundation/sys/StopSignalHandler.h"

namespace qim::bacnetgate {

namespace {
// Until a stop signal came or the loop thread ended (either ends the wait at once); true for a signal.
// Meanwhile, once a second, the counts of what clients caused after the last line of its kind, once its
// interval is over.
bool waitForStop(BacnetManager& bacnet) {
    while (bacnet.isRunning()) {
        if (foundation::StopSignalHandler::WaitFor(logger::TalliedLogger::kOverdueCheck) != 0) {
            return true;
        }
        logger::TalliedLogger::TellAllOverdue();
        bacnet.tellOverdue();
    }
    return foundation::StopSignalHandler::IsStopRequested();
}
}  // namespace

int RunBacnetGate() {
    auto* created = app::GlobalManager::CreateBridgeProgram<BacnetGateGlobalManager>();
    if (created == nullptr) {
        return 1;
    }
    auto& global = *created;
    const foundation::AbsLogger& root = global.rootLogger();
    BacnetManager& bacnet = *global.getBacnetManager();

    if (!app::checkProductVariantCompatibility(*global.getConfManager(), foundation::ProductVariant::BACNET,
                                               root)) {
        global.stop();
        return 0;
    }
    if (!foundation::StopSignalHandler::Install()) {
        root.error("Failed to install the stop signal handler");
    }
    int status = 0;
    bacnet.routeStackLines();
    bacnet.onLoopEnded([] { foundation::StopSignalHandler::Wake(); });
    if (!bacnet.start()) {
        root.error() << "BACnet manager start failed - aborting";
        status = 1;
    } else {
        // Off the line, the datalink service's ERROR has said that BACnet is off and why.
        if (bacnet.hasDatalink()) {
            root.info() << "BACnet bridge started";
        }
        if (waitForStop(bacnet)) {
            root.info() << "Received signal " << foundation::StopSignalHandler::ReceivedSignal()
                        << ", shutting down... Press again to force immediate exit";
            root.info() << "Shutdown signal received, stopping BACnet bridge...";
        } else {
            root.warn() << "BACnet manager stopped unexpectedly";
        }
        bacnet.stop();
        root.info() << "BACnet bridge stopped";
    }
    global.stop();
    foundation::StopSignalHandler::Uninstall();
    return status;
}

}  // namespace qim::bacnetgate
