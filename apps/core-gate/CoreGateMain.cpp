#include "apps/core-gate/CoreGateMain.h"

#include <signal.h>

#include <exception>
#include <iostream>
#include <string>

#include "apps/core-gate/CoreGateGlobalManager.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/TalliedLogger.h"
#include "foundation/sys/StopSignalHandler.h"

namespace qim::app {

namespace {

std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

// The last word of a start that threw: the failing step has written its own fatal line.
void LogCannotStart(const std::string& line) {
    try {
        GlobalManager::GetInstance().rootLogger().fatal(line);
    } catch (const std::exception&) {
        std::cerr << line << std::endl;
    }
}

}  // namespace

int RunCoreGate() {
    // Before the set-up, so that a stop asked for while it runs ends the program in order once it is done.
    const bool handlerInstalled = foundation::StopSignalHandler::Install();
    try {
        GlobalManager::CreateInstance<CoreGateGlobalManager>();
    } catch (const std::exception& e) {
        LogCannotStart(std::string("Core-gate app cannot start: ") + e.what());
        GlobalManager::StopInstance();
        return 1;
    }
    GlobalManager& frame = GlobalManager::GetInstance();
    const foundation::AbsLogger& root = frame.rootLogger();
    if (!frame.setupSucceeded()) {
        // Running on would lose every uplink; the service manager starts the program again.
        root.fatal("Core-gate app cannot run, failed to initialize: " + Joined(frame.failedSteps()));
        frame.stop();
        return 1;
    }
    if (!handlerInstalled) {
        root.fatal("Failed to install SIGINT handler");
        frame.stop();
        return 1;
    }
    // Until a stop signal, once a second: the counts of what clients caused after the last line of its
    // kind, once its interval is over.
    using logger::TalliedLogger;
    int signalNumber = 0;
    while ((signalNumber = foundation::StopSignalHandler::WaitFor(TalliedLogger::kOverdueCheck)) == 0) {
        TalliedLogger::TellAllOverdue();
    }
    if (signalNumber == SIGINT) {
        root.info("\nCtrl+C received, gracefully stopping... Press again to kill.");
    } else {
        root.info() << "Received signal " << signalNumber
                    << ", shutting down... Press again to force immediate exit";
    }
    root.info("Core-gate app closing...");
    // The uplink being stored is finished; the broker keeps the rest for the session.
    frame.stop();
    return 0;
}

}  // namespace qim::app
