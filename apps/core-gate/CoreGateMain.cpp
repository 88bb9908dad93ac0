#include "apps/core-gate/CoreGateMain.h"

#include <exception>
#include <iostream>
#include <string>

#include "apps/core-gate/CoreGateGlobalManager.h"
#include "apps/core-gate/frame/SigintStop.h"
#include "bridge/core/ChirpStackManager.h"
#include "foundation/logger/LoggerManager.h"

namespace qim::app {

namespace {

// ChirpStack's connection failed at start: was the server there at all? A channel that never became
// ready means it could not be reached, whatever the later steps concluded from the missing answer.
bool ChirpStackUnreachable() {
    try {
        return !bridge::core::ChirpStackManager::GetInstance().isReady(false);
    } catch (const std::exception&) {
        return false;
    }
}

std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

}  // namespace

int RunCoreGate() {
    try {
        GlobalManager::CreateInstance<CoreGateGlobalManager>();
    } catch (const std::exception& e) {
        // The failing step has written its fatal line; say in one last line why the program ends.
        const std::string what = e.what();
        const bool unreachable = what.find("URI is not set") == std::string::npos &&
                                 what.find("token is not set") == std::string::npos &&
                                 ChirpStackUnreachable();
        const std::string line = unreachable ? "ChirpStack could not be reached, core-gate cannot start"
                                             : "Core-gate app cannot start: " + what;
        try {
            GlobalManager::GetInstance().rootLogger().fatal(line);
        } catch (const std::exception&) {
            std::cerr << line << std::endl;
        }
        return 1;
    }
    GlobalManager& frame = GlobalManager::GetInstance();
    const foundation::AbsLogger& root = frame.rootLogger();
    if (!frame.setupSucceeded()) {
        // Running on would lose every uplink; the service manager starts the program again.
        root.fatal("Core-gate app cannot run, failed to initialize: " + Joined(frame.failedSteps()));
        return 1;
    }
    if (!SigintStop::Install()) {
        root.fatal("Failed to install SIGINT handler");
        return 1;
    }
    SigintStop::Wait();
    root.info("\nCtrl+C received, gracefully stopping... Press again to kill.");
    root.info("Core-gate app closing...");
    return 0;
}

}  // namespace qim::app
