#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/logger/TalliedLogger.h"
#include "foundation/sys/CommandGroups.h"

namespace qim::panel {

// The one way panel-server runs the operating system's commands (the clock, the time zones, the logs
// bundler, the firmware updater): each within a time limit, killed with everything it started at its
// limit, at the program's stop and when the program dies, so that a hung command holds nobody for
// longer and nothing of it outlives the program. The routes that wait for one run on the route workers,
// never on the server's threads.
class CommandRunner {
public:
    // What one run came to.
    struct Result {
        int status = -1;  // as SystemManager reports it; SystemManager::kTimedOut past the limit
        std::string output;
        std::string command;  // the program's file name, as the answers name it
        std::chrono::milliseconds limit{0};
        bool succeeded() const { return status == 0; }
        bool timedOut() const;
    };

    // cap: when given, no command's limit is longer (tests and local runs, through GW_COMMAND_TIME_LIMIT_MS).
    explicit CommandRunner(const foundation::AbsLogger& rootLogger,
                           std::optional<std::chrono::milliseconds> cap = CapFromEnvironment());
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // Runs the words (each reaching the program as one argument) within the limit (the cap applied);
    // fileBytes (when not 0) bounds every file it writes. What keeps it from running goes to the caller's
    // logger; a command past its limit is told by the "commands" logger (WARN, with its name: one line per
    // command per 10 s with a count, since a client's requests may meet a hung command again and again).
    Result run(const std::vector<std::string>& words, std::chrono::milliseconds limit,
               const foundation::AbsLogger& logger, std::uint64_t fileBytes = 0);
    // A command that waited its whole limit for its turn (another holding what it needs) and did not run:
    // told and answered as one past its limit.
    Result late(const std::vector<std::string>& words, std::chrono::milliseconds limit);
    // The limit a command asking for `wanted` gets.
    std::chrono::milliseconds limitOf(std::chrono::milliseconds wanted) const;
    // Kills every command running and runs no other (the program stops).
    void stop() { groups_.stop(); }

    // "The command NAME did not end within N s and was stopped", the answers' text for a command past its
    // limit.
    static std::string LateText(const std::string& command, std::chrono::milliseconds limit);
    // The file name of a command's program (its first word).
    static std::string NameOf(const std::vector<std::string>& words);
    // The cap that GW_COMMAND_TIME_LIMIT_MS (read once) sets, none when unset or not a number.
    static std::optional<std::chrono::milliseconds> CapFromEnvironment();

private:
    std::optional<std::chrono::milliseconds> cap_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    logger::TalliedLogger late_{*logger_};
    foundation::CommandGroups groups_;
};

}  // namespace qim::panel
