#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/shell/CommandRunner.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/thread/RestartableTimer.h"

namespace qim::panel {

class GlobalInfoState;

// An outside text handed to a command as one argument word: it must not look like an option, or the
// command would read it as one ("-Hhost" makes timedatectl act on another host).
bool IsPlainArgument(const std::string& word);

// Reads and sets the appliance's time zone and clock through the operating system's commands, lists the
// zones it offers, and keeps the browsers' clock fresh: the global info (which carries the local time)
// is pushed once a minute and once more about a second after a change of clock or zone. Each command,
// with its wait for the time lock, takes at most kCommandLimit; the zone list, which does not change
// while the program runs, is read once (the first read that succeeds is kept).
class TimeManager : public foundation::AbsManager {
public:
    static constexpr std::chrono::seconds kCommandLimit{10};

    TimeManager(const foundation::AbsLogger& rootLogger, GlobalInfoState& globalInfo, CommandRunner& commands,
                unsigned periodMs = 60000, unsigned afterChangeMs = 1000);
    ~TimeManager() override = default;

    // Creates both timers; the periodic one runs from now on.
    bool init() override;

    // run (when given) gets the command's run: its name and whether it passed its limit.
    bool setLocalTime(const std::string& text, CommandRunner::Result* run = nullptr);
    bool setTimeZone(const std::string& text, CommandRunner::Result* run = nullptr);
    std::optional<std::string> getTimeZone(CommandRunner::Result* run = nullptr) const;
    std::optional<std::string> listTimeZones(CommandRunner::Result* run = nullptr) const;
    // Pushes the global info; without it only a TRACE line.
    void sendCurrentDateTime();

    // The commands' words, under the program folder of the root in force.
    static std::vector<std::string> TimeSetSaveScriptPath();
    static std::vector<std::string> ShowTimezoneCommand();
    static std::vector<std::string> SetTimezoneCommand();
    static std::vector<std::string> TimezoneListScriptPath();

    // Setting the clock, reading the zone and setting the zone never overlap, in the whole process; a
    // command that cannot take it within its limit counts as past its limit.
    static std::timed_mutex& TimeLock();

    // Each false or empty result has its WARN line; an option-like text runs nothing. run: as above.
    static bool SetSystemLocalTime(const std::string& text, CommandRunner& commands,
                                   const foundation::AbsLogger& logger, CommandRunner::Result* run = nullptr);
    static std::optional<std::string> GetSystemTimeZone(CommandRunner& commands,
                                                        const foundation::AbsLogger& logger,
                                                        CommandRunner::Result* run = nullptr);
    static bool SetSystemTimeZone(const std::string& text, CommandRunner& commands,
                                  const foundation::AbsLogger& logger, CommandRunner::Result* run = nullptr);
    static std::optional<std::string> ListSystemTimeZones(CommandRunner& commands,
                                                          const foundation::AbsLogger& logger,
                                                          CommandRunner::Result* run = nullptr);

private:
    // The result as given; a success arms the push after a change.
    bool changed(bool succeeded);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    GlobalInfoState& globalInfo_;
    CommandRunner& commands_;
    // The zone list once read, and the lock of its first read.
    mutable std::timed_mutex zonesLock_;
    mutable std::optional<std::string> zones_;
    unsigned periodMs_;
    unsigned afterChangeMs_;
    std::unique_ptr<foundation::RestartableTimer> periodicTimer_;
    std::unique_ptr<foundation::RestartableTimer> oneShotTimer_;
};

}  // namespace qim::panel
