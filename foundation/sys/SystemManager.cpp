#include "foundation/sys/SystemManager.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <sstream>
#include <thread>

namespace qim::foundation {

namespace {
struct PipeCloser {
    int* status;
    void operator()(FILE* pipe) const {
        const int result = ::pclose(pipe);
        if (status != nullptr) {
            *status = result;
        }
    }
};
}  // namespace

SystemManager::SystemManager(const AbsLogger& logger, std::string rebootCommand)
    : logger_(logger.createSubLogger("sys", 0)), rebootCommand_(std::move(rebootCommand)) {}

bool SystemManager::init() { return true; }

ReusableThreadResult::Enum SystemManager::reboot(int delaySeconds) {
    return rebootThread_.start(false, *logger_, &SystemManager::RebootWorker, delaySeconds, this);
}

int SystemManager::ExecuteCommand(const std::string& commandLine, std::ostream& out,
                                  const AbsLogger& logger) {
    try {
        // "e": the pipe does not leak into programs that other threads start meanwhile.
        FILE* raw = ::popen(commandLine.c_str(), "re");
        if (raw == nullptr) {
            logger.error() << "Failed to open pipe for command: " << commandLine;
            return -1;
        }
        int status = -1;
        {
            // Closed (and the shell waited for) also when the output stream throws.
            std::unique_ptr<FILE, PipeCloser> pipe(raw, PipeCloser{&status});
            char buffer[128];
            while (std::fgets(buffer, sizeof(buffer), pipe.get()) != nullptr) {
                out << buffer;
            }
        }
        return status;
    } catch (const std::exception& e) {
        logger.error() << "Exception caught: " << e.what();
        logger.error() << "Failed to open pipe for command: " << commandLine;
        return -1;
    }
}

std::string SystemManager::QuoteWord(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

int SystemManager::ExecuteCommandLine(const std::vector<std::string>& words, std::ostream& out,
                                      const AbsLogger& logger) {
    std::string line;
    for (const auto& word : words) {
        if (!line.empty()) {
            line += ' ';
        }
        line += QuoteWord(word);
    }
    return ExecuteCommand(line, out, logger);
}

void SystemManager::RebootWorker(int delaySeconds, SystemManager* manager) {
    const AbsLogger& log = *manager->logger_;
    ::sync();
    if (delaySeconds > 0) {
        // sleep_for resumes after a signal for the time left.
        std::this_thread::sleep_for(std::chrono::seconds(delaySeconds));
    }
    log.info("Executing reboot command...");
    std::ostringstream output;
    const int result = ExecuteCommandLine({manager->rebootCommand_}, output, log);
    std::string text = output.str();
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();  // one line on the console for a one-line answer
    }
    log.trace() << text;
    if (result != 0) {
        log.error() << "Reboot command failed with return code: " << result;
    }
}

}  // namespace qim::foundation
