#include "apps/panel-server/shell/PanelServerMain.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <thread>

#include "apps/panel-server/shell/CommandRunner.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "apps/panel-server/shell/HttpServerManager.h"
#include "foundation/logger/ConsoleCrashGuard.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/TalliedLogger.h"
#include "foundation/sys/StopSignalHandler.h"

namespace qim::panel {

int RunPanelServer() {
    // The lines before a crash or a forced exit are the ones that explain it.
    logger::ConsoleCrashGuard::Install();
    GlobalManager::CreateInstance();
    GlobalManager& global = GlobalManager::GetInstance();
    const foundation::AbsLogger& root = global.getLoggerManager();
    HttpServerManager& server = global.getHttpServerManager();

    if (!foundation::StopSignalHandler::Install()) {
        root.error("Failed to install the stop signal handler");
    }

    // A server whose run has already ended is not ready: systemd must see the start fail.
    if (!server.isServerTerminated()) {
        const int notified = sd_notify(0, "READY=1");
        if (notified < 0) {
            root.error() << "Failed to notify systemd about our readiness, error " << notified;
        } else if (notified > 0) {
            root.info("Systemd notified about our readiness");
        } else {
            root.info("Not started from systemd, systemd readiness notification skipped");
        }
    }

    int status = 0;
    while (true) {
        if (foundation::StopSignalHandler::IsStopRequested()) {
            root.info("Shutdown requested by signal.");
            break;
        }
        try {
            if (server.isServerTerminated()) {
                root.info("HTTP server thread has terminated, exiting.");
                status = 1;
                break;
            }
        } catch (const std::exception& e) {
            root.error() << "Error while checking HTTP server status: " << e.what();
            status = 1;
            break;
        }
        // The counts of what clients caused after the last line of its kind, once its interval is over.
        logger::TalliedLogger::TellAllOverdue();
        // Polled in short steps so that a stop request is seen at once; the server's end within a second.
        foundation::StopSignalHandler::WaitFor(std::chrono::seconds(1));
    }
    root.info("Panel-server closing...");
    // The commands under way first: the threads and requests that wait for them end at once.
    global.getCommandRunner().stop();
    // The server's threads must be gone before the process's static objects are destroyed.
    server.stop();
    global.stop();
    logger::TalliedLogger::TellAllUntold();
    foundation::StopSignalHandler::Uninstall();
    return status;
}

}  // namespace qim::panel
