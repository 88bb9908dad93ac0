#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger/AbsExternalLogger.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/StdConsoleLogger.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "testing/CapturedOutput.h"

namespace qim::testing {

// A log sink that keeps every line, so a test can wait for a line that the network thread writes.
class RecordingLogSink : public logger::AbsExternalLogger {
public:
    RecordingLogSink() : AbsExternalLogger(0, {}) {}

    void write(int level, const std::string& message, const std::vector<std::string>& tags) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(logger::StdConsoleLogger::FormatLine(level, message, tags));
    }
    int count(const std::string& line) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& l : lines_) {
            n += l == line ? 1 : 0;
        }
        return n;
    }
    bool has(const std::string& line) const { return count(line) > 0; }
    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& l : lines_) {
            text += l + "\n";
        }
        return text;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A logger manager whose lines, at every level, go to a RecordingLogSink instead of the console.
struct RecordingLoggerManager {
    logger::LoggerManager manager{4};
    std::shared_ptr<RecordingLogSink> sink = std::make_shared<RecordingLogSink>();

    RecordingLoggerManager() {
        {
            CapturedOutput quiet;  // the manager's own start line
            manager.init();
        }
        // A sub-logger replaces the sink of its whole tree, the manager's root included.
        manager.createSubLogger(0)->setExternalLogger(sink);
    }
};

// Runs a program (no shell) and returns its exit status, or -1 when it did not end within the limit.
inline int runProgram(const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qim::testing
