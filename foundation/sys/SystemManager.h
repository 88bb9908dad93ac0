#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/base/AbsManager.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/sys/CommandGroups.h"
#include "foundation/thread/ReusableThread.h"

namespace qim::foundation {

// Runs shell command lines and reboots the gateway after flushing the file systems.
class SystemManager : public AbsManager {
public:
    // rebootCommand: the program that reboots (a name looked up on the search path, or a path); it is run
    // as one quoted word, so tests hand in a stub that records its call.
    explicit SystemManager(const AbsLogger& logger, std::string rebootCommand = "reboot");
    ~SystemManager() override = default;

    bool init() override;

    // Starts the reboot on its own thread; BUSY while a reboot is already under way. onFailure, when
    // given, is called on that thread when the reboot command fails (the system goes on running).
    ReusableThreadResult::Enum reboot(int delaySeconds, std::function<void()> onFailure = {});

    // Runs the line through the shell and copies its standard output into out. Returns the termination
    // status as the system reports it (0 for success, exit code n as n * 256), or -1 when the command
    // was not run (ERROR "Failed to open pipe for command: " and the line).
    static int ExecuteCommand(const std::string& commandLine, std::ostream& out, const AbsLogger& logger);

    // Runs the words as one command: each word is quoted for the shell, so a word reaches the program as
    // exactly one argument and is never read as shell syntax. Returns as ExecuteCommand.
    static int ExecuteCommandLine(const std::vector<std::string>& words, std::ostream& out,
                                  const AbsLogger& logger);

    // The result of ExecuteCommandLineWithin for a command that had not ended within its limit.
    static constexpr int kTimedOut = -2;

    // What a bounded command may take besides its time, and who may end it sooner.
    struct CommandLimits {
        std::chrono::milliseconds time{0};
        // The largest file it may write (its RLIMIT_FSIZE: a write past it fails, and its writer gets
        // SIGXFSZ); 0: the program's own limit.
        std::uint64_t fileBytes = 0;
        // Told the command's process group while it runs, so that a stop ends it (null: nobody).
        CommandGroups* groups = nullptr;
    };

    // As ExecuteCommandLine, but a command that has not ended within its time is killed, with every
    // process it started, and the result is kTimedOut. The command's own end ends the wait: what it
    // left running in the background (even holding its output) is neither waited for nor killed. While
    // it runs, nothing it started outlives the program: were the program to end (a crash, a kill -9),
    // the command's whole process group is killed.
    static int ExecuteCommandLineWithin(const std::vector<std::string>& words,
                                        std::chrono::milliseconds limit, std::ostream& out,
                                        const AbsLogger& logger);
    static int ExecuteCommandLineWithin(const std::vector<std::string>& words, const CommandLimits& limits,
                                        std::ostream& out, const AbsLogger& logger);

    // What the reboot command may take before it counts as failed (and is killed).
    static constexpr std::chrono::seconds kRebootCommandLimit{60};

    // A result of ExecuteCommand* in words: "exit status N", "signal N (its name)", "not run" or "no end
    // within its time".
    static std::string DescribeStatus(int status);

    // The word in single quotes, each embedded single quote written as '\''.
    static std::string QuoteWord(const std::string& word);

    // The reboot itself: sync, wait delaySeconds, run the reboot command; a failure is logged at ERROR,
    // then told to onFailure.
    static void RebootWorker(int delaySeconds, SystemManager* manager, std::function<void()> onFailure);

private:
    // The words quoted and joined with single spaces.
    static std::string QuotedLine(const std::vector<std::string>& words);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::string rebootCommand_;
    // Last, so that it is destroyed first and a running reboot still finds the logger.
    ReusableThread rebootThread_;
};

}  // namespace qim::foundation
