// A second program on the test's register store: its own bridge (ChirpStack connection, MQTT client,
// store connection) and a released downlink worker. argv[1] the ChirpStack target, argv[2] the API token,
// argv[3] the broker's port, argv[4] the worker's watch interval in milliseconds. Run with the test's
// GW_FS_ROOT. Prints "worker <identity>" once the worker runs ("failed" and exit 1 otherwise), then runs
// until it reads the line "stop" or its standard input ends, then stops the worker and exits 0.
#include <chrono>
#include <iostream>
#include <string>

#include "bridge/core/BridgeDownlinkWorker.h"
#include "bridge/core/BridgeManager.h"
#include "foundation/logger/LoggerManager.h"
#include "testing/bridge/BridgeStack.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: " << argv[0] << " <target> <token> <broker port> <watch ms>" << std::endl;
        return 2;
    }
    // Its lines on standard error, which the test does not read: standard output carries the protocol.
    qim::logger::LoggerManager loggers(0);
    loggers.init();
    qim::testing::BridgeStack stack(
        loggers, qim::testing::BridgeStack::Settings{argv[1], argv[2], std::stoi(argv[3]),
                                                     "bridge-core-second-program", std::nullopt});
    if (!stack.start()) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    qim::bridge::core::BridgeDownlinkWorker::Settings settings;
    settings.watchInterval = std::chrono::milliseconds(std::stoi(argv[4]));
    qim::bridge::core::BridgeDownlinkWorker worker(loggers, stack.core->getBridgeDbManager(),
                                                   stack.core->getBridgeManager().getDownlinkService(),
                                                   settings);
    if (!worker.start()) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    std::cout << "worker " << worker.identity() << std::endl;
    for (std::string line; std::getline(std::cin, line) && line != "stop";) {
    }
    worker.stop();
    stack.stopMqtt();
    return 0;
}
