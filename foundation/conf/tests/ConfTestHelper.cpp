// Child process of the configuration tests: a program starting up.
//   init <go file> : waits for the go file, then ConfManager::init on the root of GW_FS_ROOT
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "foundation/conf/ConfManager.h"
#include "foundation/logger/LoggerManager.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "init") {
        std::cerr << "usage: init <go file>" << std::endl;
        return 2;
    }
    qim::logger::LoggerManager loggers(4);
    loggers.init();
    loggers.setDefaultVerbosity(0);
    qim::foundation::ConfManager conf(loggers);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(argv[2])) {
        if (std::chrono::steady_clock::now() > deadline) {
            return 4;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return conf.init() ? 0 : 1;
}
