// A small program the tests run as a second process: it waits for a stop signal as a bridge program's
// main thread does, takes a named lock, or runs a bounded command, and tells the test what happens on its
// standard output.
#include <signal.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "foundation/logger/LoggerManager.h"
#include "foundation/sys/StopSignalHandler.h"
#include "foundation/sys/SystemCriticalSection.h"
#include "foundation/sys/SystemManager.h"

using qim::foundation::StopSignalHandler;
using qim::foundation::SystemCriticalSection;

namespace {

std::string Disposition(int signalNumber) {
    struct sigaction current {};
    ::sigaction(signalNumber, nullptr, &current);
    return current.sa_handler == SIG_DFL ? "default" : "handled";
}

// Waits for the first stop signal, then answers "ping" lines with the signals' dispositions until the
// test ends it (by a signal) or closes its input. "raise" asks for the stop itself before it waits.
int WaitForStop(qim::logger::LoggerManager& logger, bool raiseFirst) {
    if (!StopSignalHandler::Install()) {
        return 2;
    }
    if (raiseFirst) {
        std::raise(SIGINT);  // handled before raise returns: the wait below returns at once
    }
    logger.info("child waiting for a stop signal");
    const int signalNumber = StopSignalHandler::Wait();
    logger.info() << "child main thread woke on signal " << signalNumber;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "ping") {
            logger.info() << "pong INT=" << Disposition(SIGINT) << " TERM=" << Disposition(SIGTERM);
        }
    }
    return 4;
}

// Takes the named lock, then reports the content of the marker file that the holder before it wrote.
int TakeLock(qim::logger::LoggerManager& logger, const char* name, const char* markerFile) {
    SystemCriticalSection section(name, logger);
    logger.info("child locking");
    if (!section.lock()) {
        return 5;
    }
    std::ifstream marker(markerFile);
    const std::string content((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
    logger.info() << "child locked, marker: " << content;
    return 0;
}

// Runs the shell script as a bounded command of a long limit (the test kills this process meanwhile).
int RunCommand(qim::logger::LoggerManager& logger, const char* script) {
    std::ostringstream out;
    const int status = qim::foundation::SystemManager::ExecuteCommandLineWithin(
        {"sh", "-c", script}, std::chrono::minutes(10), out, logger);
    logger.info() << "child command ended: " << status;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    qim::logger::LoggerManager logger(4);
    logger.init();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "stop" || mode == "raise") {
        return WaitForStop(logger, mode == "raise");
    }
    if (mode == "lock" && argc == 4) {
        return TakeLock(logger, argv[2], argv[3]);
    }
    if (mode == "command" && argc == 3) {
        return RunCommand(logger, argv[2]);
    }
    std::cerr << "usage: " << argv[0] << " stop | raise | lock NAME MARKER_FILE | command SCRIPT"
              << std::endl;
    return 2;
}
