#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
// is pushed once a minute and once more about a second after a change of clock or zone.
class TimeManager : public foundation::AbsManager {
public:
    TimeManager(const foundation::AbsLogger& rootLogger, GlobalInfoState& globalInfo,
                unsigned periodMs = 60000, unsigned afterChangeMs = 1000);
    ~TimeManager() override = default;

    // Creates both timers; the periodic one runs from now on.
    bool init() override;

    bool setLocalTime(const std::string& text);
    bool setTimeZone(const std::string& text);
    std::optional<std::string> getTimeZone() const;
    std::optional<std::string> listTimeZones() const;
    // Pushes the global info; without it only a TRACE line.
    void sendCurrentDateTime();

    // The commands' words, under the program folder of the root in force.
    static std::vector<std::string> TimeSetSaveScriptPath();
    static std::vector<std::string> ShowTimezoneCommand();
    static std::vector<std::string> SetTimezoneCommand();
    static std::vector<std::string> TimezoneListScriptPath();

    // Setting the clock, reading the zone and setting the zone never overlap, in the whole process.
    static std::mutex& TimeLock();

    // Each false or empty result has its WARN line; an option-like text runs nothing.
    static bool SetSystemLocalTime(const std::string& text, const foundation::AbsLogger& logger);
    static std::optional<std::string> GetSystemTimeZone(const foundation::AbsLogger& logger);
    static bool SetSystemTimeZone(const std::string& text, const foundation::AbsLogger& logger);
    static std::optional<std::string> ListSystemTimeZones(const foundation::AbsLogger& logger);

private:
    // The result as given; a success arms the push after a change.
    bool changed(bool succeeded);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    GlobalInfoState& globalInfo_;
    unsigned periodMs_;
    unsigned afterChangeMs_;
    std::unique_ptr<foundation::RestartableTimer> periodicTimer_;
    std::unique_ptr<foundation::RestartableTimer> oneShotTimer_;
};

}  // namespace qim::panel
