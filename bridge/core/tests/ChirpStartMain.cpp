// One program's start of the ChirpStack connection: argv[1] the target, argv[2] the token. Prints
// "application <id>" and exits 0, or "failed <reason>" and exits 1. Run with the test's GW_FS_ROOT.
#include <iostream>
#include <stdexcept>

#include "bridge/core/ChirpStackManager.h"
#include "foundation/logger/LoggerManager.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " <target> <token>" << std::endl;
        return 2;
    }
    qim::logger::LoggerManager loggers(4);
    loggers.init();
    qim::bridge::core::ChirpStackSettings settings;
    settings.uri = argv[1];
    settings.apiToken = argv[2];
    qim::bridge::core::ChirpStackManager connection(loggers, settings);
    try {
        connection.init();
    } catch (const std::exception& e) {
        std::cout << "failed " << e.what() << std::endl;
        return 1;
    }
    std::cout << "application " << connection.getApplicationId() << std::endl;
    return 0;
}
