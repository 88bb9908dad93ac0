/*
 * Builds the managers of the front-panel program in dependency order and runs it from start to
 * stop. Set-up notes a failing manager and carries on, then joins the managers in the agent, and
 * starts the MQTT network thread last. The run function installs the signal handling, creates the
 * single instance, sleeps until a stop is asked for and then closes down.
 */
#include "apps/hmi-agent/HmiAgentGlobalManager.h"

#include <signal.h>

#include <chrono>
#include <exception>
#include <iostream>
#include <thread>

#include "apps/hmi-agent/HmiAgent.h"
#include "apps/hmi-agent/LedsManager.h"
#include "apps/hmi-agent/NetworkManager.h"
#include "apps/hmi-agent/ResetButtonManager.h"
#include "apps/hmi-agent/TavrinUBootEnvManager.h"
#include "bridge/core/BridgeEventManager.h"
#include "foundation/base/Constants.h"
#include "foundation/base/FsRoot.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/mqtt/ChirpStackMqttManager.h"
#include "foundation/sys/StopSignalHandler.h"
#include "foundation/sys/SystemManager.h"

namespace qim::hmi {

namespace {

// On the appliance the system's own command; on a moved root the stub in the root's program folder, so
// that nothing but the stub can ever run.
std::string RebootCommand() {
    // An empty root means the real file system, where the command is looked up by name.
    if (foundation::FsRoot::Get().empty()) {
        return "reboot";
    }
    return foundation::constants::ProgramDirectory() + "/reboot";
}

// The slot is filled before init() runs and stays filled when it fails, so later steps can still
// dereference it.
template <class Manager, class... Args>
bool Create(std::unique_ptr<Manager>& slot, Args&&... args) {
    slot = std::make_unique<Manager>(std::forward<Args>(args)...);
    return slot->init();
}

}  // namespace

// Constructor and destructor are defined here, where the managers are complete types; the header
// only forward-declares them, and unique_ptr needs the full type to delete.
HmiAgentGlobalManager::HmiAgentGlobalManager() = default;
// Members go in reverse order of declaration, so the agent is destroyed before the managers it
// refers to; those of the base class go later still.
HmiAgentGlobalManager::~HmiAgentGlobalManager() = default;

bool HmiAgentGlobalManager::init() {
    if (!createLoggerManager()) {
        noteFailure("logger manager");
    }
    const foundation::AbsLogger& root = rootLogger();
    if (!createConfManager()) {
        noteFailure("configuration manager");
    }
    if (!Create(leds_, root)) {
        noteFailure("LEDs manager");
    }
    if (!Create(resetButton_, root)) {
        noteFailure("reset button manager");
    }
    if (!Create(network_, root)) {
        noteFailure("network manager");
    }
    if (!Create(system_, root, RebootCommand())) {
        noteFailure("system manager");
    }
    if (!createMqttManager(kMqttClientId)) {
        noteFailure("MQTT manager");
    }
    if (!createChirpStackMqttManager()) {
        noteFailure("ChirpStack MQTT manager");
    }
    if (!createBridgeEventManager()) {
        noteFailure("bridge event manager");
    }
    // Made by hand because the slot holds the base type while the object is a derived one, which
    // Create cannot express.
    uboot_ = std::make_unique<TavrinUBootEnvManager>(root);
    if (!uboot_->init()) {
        noteFailure("U-Boot environment manager");
    }
    // Takes references out of the slots filled above, so it must follow all those steps.
    agent_ = std::make_unique<HmiAgent>(*getBridgeEventManager(), *getChirpStackMqttManager(), *network_,
                                        *resetButton_, *leds_, *system_, *uboot_, root);
    bool ok = agent_->init();
    if (!ok) {
        noteFailure("HMI agent");
    }
    // Started once every subscription is registered, so that none waits for a later reconnection.
    if (!startMqttManager()) {
        noteFailure("MQTT network thread");
    }
    return ok;
}

int RunHmiAgent() {
    // Before the set-up: a stop asked for while it runs is kept and ends the program once it is done.
    const bool handlerInstalled = foundation::StopSignalHandler::Install();
    try {
        app::GlobalManager::CreateInstance<HmiAgentGlobalManager>();
    } catch (const std::exception& e) {
        // Goes to standard error directly, since the logger may not exist when creation throws.
        std::cerr << "hmi-agent cannot start: " << e.what() << std::endl;
        return 1;
    }
    const foundation::AbsLogger& root = app::GlobalManager::GetInstance().rootLogger();
    // Reported only now, because the root logger comes with the instance; the program runs on
    // without the handler.
    if (!handlerInstalled) {
        root.error("Failed to register Ctrl+C signal handler");
    }
    // Blocks the main thread; returns at once if the stop was already asked for during set-up.
    foundation::StopSignalHandler::Wait();
    root.info("\nCtrl+C received, gracefully stopping... Press again to kill.");
    root.info("hmi-agent app closing...");
    app::GlobalManager::StopInstance();
    // Removed only after the managers have stopped, so the handling of a second signal stays in
    // place during the closing steps.
    foundation::StopSignalHandler::Uninstall();
    return 0;
}

}  // namespace qim::hmi
