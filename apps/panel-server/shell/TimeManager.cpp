/*
 * Runs the clock and zone commands under one time budget each and pushes the global info after a
 * change. The member functions wrap the static ones, which can be used without a TimeManager; the
 * setters go through RunSetter() and then changed(), which arms the one-shot timer. Clock and zone
 * commands take TimeLock() first, and their wait for it counts against the same deadline as their
 * run. The zone list stays outside that lock and has its own, which also guards the kept copy.
 */
#include "apps/panel-server/shell/TimeManager.h"

#include <algorithm>

#include "apps/panel-server/shell/GlobalInfoState.h"
#include "foundation/base/Constants.h"
#include "foundation/logger/LogLevel.h"

namespace qim::panel {

namespace {

// The name brings its own leading slash, as it is joined straight to the folder. The program
// becomes the first word and the arguments follow in their order.
std::vector<std::string> InProgramFolder(const char* name, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), foundation::constants::ProgramDirectory() + name);
    return arguments;
}

using Clock = std::chrono::steady_clock;

// Runs the words (each reaching the program as one argument) within what is left of the limit; the
// status, and the output in out.
int Run(CommandRunner& commands, std::vector<std::string> words, const std::optional<std::string>& argument,
        Clock::time_point deadline, std::string& out, const foundation::AbsLogger& logger,
        CommandRunner::Result* run) {
    if (argument) {
        words.push_back(*argument);
    }
    // What the wait for the lock used up is taken off: after 4 s of a 10 s limit the command gets
    // 6 s. A deadline already passed still gives 1 ms, never zero or a negative time.
    const auto left =
        std::max(std::chrono::milliseconds(1),
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    CommandRunner::Result result = commands.run(words, left, logger);
    // The caller is told the whole limit, not the remainder this run was given, so a timeout reads
    // the same however long the lock took.
    result.limit = commands.limitOf(TimeManager::kCommandLimit);
    // Copied out before the result is moved into run below.
    out = result.output;
    const int status = result.status;
    if (run != nullptr) {
        *run = std::move(result);
    }
    return status;
}

// The time lock, taken within the limit; none when it was not (run then tells a command past its limit).
std::optional<std::unique_lock<std::timed_mutex>> TakeTimeLock(CommandRunner& commands,
                                                               const std::vector<std::string>& words,
                                                               Clock::time_point deadline,
                                                               CommandRunner::Result* run) {
    // Deferred, because locking in the constructor would wait without end. The returned lock
    // belongs to the caller and must stay in a named variable until the command has ended; dropped
    // earlier, it would let another time command overlap.
    std::unique_lock<std::timed_mutex> lock(TimeManager::TimeLock(), std::defer_lock);
    if (lock.try_lock_until(deadline)) {
        return lock;
    }
    CommandRunner::Result late = commands.late(words, TimeManager::kCommandLimit);
    if (run != nullptr) {
        *run = std::move(late);
    }
    return std::nullopt;
}

// Taken once, before the lock is tried, so that waiting and running share one limit instead of
// getting one each.
Clock::time_point DeadlineOf(const CommandRunner& commands) {
    return Clock::now() + commands.limitOf(TimeManager::kCommandLimit);
}

// Hands the text to the command as its last word; its output becomes one TRACE entry. An option-like
// text runs nothing.
bool RunSetter(CommandRunner& commands, const std::vector<std::string>& words, const std::string& text,
               const char* what, const char* failure, const foundation::AbsLogger& logger,
               CommandRunner::Result* run) {
    // Checked before the lock and the command, so a refused text costs no wait and leaves run as
    // the caller passed it.
    if (!IsPlainArgument(text)) {
        logger.warn() << "Refused " << what << " that reads as a command option: " << text;
        return false;
    }
    const auto deadline = DeadlineOf(commands);
    const auto lock = TakeTimeLock(commands, words, deadline, run);
    if (!lock) {
        return false;
    }
    std::string output;
    const int status = Run(commands, words, text, deadline, output, logger, run);
    // Logged before the status is looked at, so that a failed command's output is kept too.
    logger.trace(output);
    if (status != 0) {
        logger.warn() << failure << ", command returned code: " << status;
        return false;
    }
    return true;
}

}  // namespace

// Only the first character decides: "2024-05-01 10:00:00" passes despite its inner dashes, while
// "-Hhost" and an empty word do not.
bool IsPlainArgument(const std::string& word) { return !word.empty() && word.front() != '-'; }

TimeManager::TimeManager(const foundation::AbsLogger& rootLogger, GlobalInfoState& globalInfo,
                         CommandRunner& commands, unsigned periodMs, unsigned afterChangeMs)
    : logger_(rootLogger.createSubLogger("time", foundation::LogLevel::TRACE)),
      globalInfo_(globalInfo),
      commands_(commands),
      periodMs_(periodMs),
      afterChangeMs_(afterChangeMs) {}

bool TimeManager::init() {
    // A second init() keeps the timers it finds. Their callbacks use this object, and as its last
    // members they are destroyed before the fields those callbacks need.
    if (!periodicTimer_) {
        periodicTimer_ = std::make_unique<foundation::RestartableTimer>(
            *logger_, periodMs_, [this] { sendCurrentDateTime(); }, true, true);
    }
    if (!oneShotTimer_) {
        oneShotTimer_ = std::make_unique<foundation::RestartableTimer>(
            *logger_, afterChangeMs_, [this] { sendCurrentDateTime(); }, false, false);
    }
    return true;
}

bool TimeManager::setLocalTime(const std::string& text, CommandRunner::Result* run) {
    return changed(SetSystemLocalTime(text, commands_, *logger_, run));
}

bool TimeManager::setTimeZone(const std::string& text, CommandRunner::Result* run) {
    return changed(SetSystemTimeZone(text, commands_, *logger_, run));
}

bool TimeManager::changed(bool succeeded) {
    // A second change within the delay re-arms it: one push follows a burst.
    if (succeeded && oneShotTimer_) {
        // With the default delay, changes at 0 ms and 600 ms give a single push at about 1600 ms.
        // Before init() there is no timer, and a change succeeds without arming a push.
        oneShotTimer_->restart();
    }
    return succeeded;
}

std::optional<std::string> TimeManager::getTimeZone(CommandRunner::Result* run) const {
    return GetSystemTimeZone(commands_, *logger_, run);
}

std::optional<std::string> TimeManager::listTimeZones(CommandRunner::Result* run) const {
    // A lock apart from TimeLock(), so a slow listing does not hold up setting the clock or zone.
    std::unique_lock<std::timed_mutex> lock(zonesLock_, std::defer_lock);
    // A first read under way: the others wait for it, within the limit of their own.
    if (!lock.try_lock_for(commands_.limitOf(kCommandLimit))) {
        CommandRunner::Result late = commands_.late(TimezoneListScriptPath(), kCommandLimit);
        if (run != nullptr) {
            *run = std::move(late);
        }
        return std::nullopt;
    }
    // A failed read leaves zones_ empty, so the next caller tries again. Once the list is kept, no
    // command runs and run is left untouched.
    if (!zones_) {
        zones_ = ListSystemTimeZones(commands_, *logger_, run);
    }
    return zones_;
}

void TimeManager::sendCurrentDateTime() {
    // Having nothing to push yet is no failure: the periodic timer comes round again.
    if (!globalInfo_.pushCurrent()) {
        logger_->trace("Global info data is not initialized, we cannot send the current date time");
    }
}

std::vector<std::string> TimeManager::TimeSetSaveScriptPath() { return InProgramFolder("/time-set-save.sh"); }

std::vector<std::string> TimeManager::ShowTimezoneCommand() {
    return InProgramFolder("/timedatectl", {"show", "-p", "Timezone", "--value"});
}

std::vector<std::string> TimeManager::SetTimezoneCommand() {
    return InProgramFolder("/timedatectl", {"set-timezone"});
}

std::vector<std::string> TimeManager::TimezoneListScriptPath() {
    return InProgramFolder("/datetime-tz-list-detail-json.sh");
}

std::timed_mutex& TimeManager::TimeLock() {
    // One lock for the process, not one per manager, since the static functions work on the same
    // system clock without any instance.
    static std::timed_mutex lock;
    return lock;
}

bool TimeManager::SetSystemLocalTime(const std::string& text, CommandRunner& commands,
                                     const foundation::AbsLogger& logger, CommandRunner::Result* run) {
    logger.info("Setting system time to local time string: " + text);
    return RunSetter(commands, TimeSetSaveScriptPath(), text, "local time", "Failed to set system time",
                     logger, run);
}

std::optional<std::string> TimeManager::GetSystemTimeZone(CommandRunner& commands,
                                                          const foundation::AbsLogger& logger,
                                                          CommandRunner::Result* run) {
    const auto deadline = DeadlineOf(commands);
    const auto lock = TakeTimeLock(commands, ShowTimezoneCommand(), deadline, run);
    if (!lock) {
        return std::nullopt;
    }
    std::string output;
    const int status = Run(commands, ShowTimezoneCommand(), std::nullopt, deadline, output, logger, run);
    if (status != 0) {
        logger.warn() << "Failed to get system time zone, command returned code: " << status;
        return std::nullopt;
    }
    // "Europe/Berlin\n" has its last visible character at index 12, so everything from 13 on is
    // erased. Output of nothing but whitespace becomes an empty string, which is still a
    // successful read and not nullopt.
    const auto end = output.find_last_not_of(" \t\n\v\f\r");
    output.erase(end == std::string::npos ? 0 : end + 1);
    return output;
}

bool TimeManager::SetSystemTimeZone(const std::string& text, CommandRunner& commands,
                                    const foundation::AbsLogger& logger, CommandRunner::Result* run) {
    logger.info("Setting system time zone to: " + text);
    return RunSetter(commands, SetTimezoneCommand(), text, "time zone", "Failed to set system time zone",
                     logger, run);
}

std::optional<std::string> TimeManager::ListSystemTimeZones(CommandRunner& commands,
                                                            const foundation::AbsLogger& logger,
                                                            CommandRunner::Result* run) {
    std::string output;
    // Takes no lock here, so the whole limit goes to the script; listTimeZones() makes sure its
    // callers read one at a time.
    const int status =
        Run(commands, TimezoneListScriptPath(), std::nullopt, DeadlineOf(commands), output, logger, run);
    if (status != 0) {
        logger.warn() << "Failed to list system time zones, command returned code: " << status;
        return std::nullopt;
    }
    return output;
}

}  // namespace qim::panel
