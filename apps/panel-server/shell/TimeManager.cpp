#include "apps/panel-server/shell/TimeManager.h"

#include <sstream>

#include "apps/panel-server/shell/GlobalInfoState.h"
#include "foundation/base/Constants.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/sys/SystemManager.h"

namespace qim::panel {

namespace {

std::vector<std::string> InProgramFolder(const char* name, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), foundation::constants::ProgramDirectory() + name);
    return arguments;
}

// Runs the words (each reaching the program as one argument); the status, and the output in out.
int Run(std::vector<std::string> words, const std::optional<std::string>& argument, std::string& out,
        const foundation::AbsLogger& logger) {
    if (argument) {
        words.push_back(*argument);
    }
    std::ostringstream output;
    const int status = foundation::SystemManager::ExecuteCommandLine(words, output, logger);
    out = output.str();
    return status;
}

// Hands the text to the command as its last word; its output becomes one TRACE entry. An option-like
// text runs nothing.
bool RunSetter(const std::vector<std::string>& words, const std::string& text, const char* what,
               const char* failure, const foundation::AbsLogger& logger) {
    if (!IsPlainArgument(text)) {
        logger.warn() << "Refused " << what << " that reads as a command option: " << text;
        return false;
    }
    std::string output;
    const int status = Run(words, text, output, logger);
    logger.trace(output);
    if (status != 0) {
        logger.warn() << failure << ", command returned code: " << status;
        return false;
    }
    return true;
}

}  // namespace

bool IsPlainArgument(const std::string& word) { return !word.empty() && word.front() != '-'; }

TimeManager::TimeManager(const foundation::AbsLogger& rootLogger, GlobalInfoState& globalInfo,
                         unsigned periodMs, unsigned afterChangeMs)
    : logger_(rootLogger.createSubLogger("time", foundation::LogLevel::TRACE)),
      globalInfo_(globalInfo),
      periodMs_(periodMs),
      afterChangeMs_(afterChangeMs) {}

bool TimeManager::init() {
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

bool TimeManager::setLocalTime(const std::string& text) {
    return changed(SetSystemLocalTime(text, *logger_));
}

bool TimeManager::setTimeZone(const std::string& text) { return changed(SetSystemTimeZone(text, *logger_)); }

bool TimeManager::changed(bool succeeded) {
    // A second change within the delay re-arms it: one push follows a burst.
    if (succeeded && oneShotTimer_) {
        oneShotTimer_->restart();
    }
    return succeeded;
}

std::optional<std::string> TimeManager::getTimeZone() const { return GetSystemTimeZone(*logger_); }

std::optional<std::string> TimeManager::listTimeZones() const { return ListSystemTimeZones(*logger_); }

void TimeManager::sendCurrentDateTime() {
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

std::mutex& TimeManager::TimeLock() {
    static std::mutex lock;
    return lock;
}

bool TimeManager::SetSystemLocalTime(const std::string& text, const foundation::AbsLogger& logger) {
    std::lock_guard<std::mutex> lock(TimeLock());
    logger.info("Setting system time to local time string: " + text);
    return RunSetter(TimeSetSaveScriptPath(), text, "local time", "Failed to set system time", logger);
}

std::optional<std::string> TimeManager::GetSystemTimeZone(const foundation::AbsLogger& logger) {
    std::lock_guard<std::mutex> lock(TimeLock());
    std::string output;
    const int status = Run(ShowTimezoneCommand(), std::nullopt, output, logger);
    if (status != 0) {
        logger.warn() << "Failed to get system time zone, command returned code: " << status;
        return std::nullopt;
    }
    const auto end = output.find_last_not_of(" \t\n\v\f\r");
    output.erase(end == std::string::npos ? 0 : end + 1);
    return output;
}

bool TimeManager::SetSystemTimeZone(const std::string& text, const foundation::AbsLogger& logger) {
    std::lock_guard<std::mutex> lock(TimeLock());
    logger.info("Setting system time zone to: " + text);
    return RunSetter(SetTimezoneCommand(), text, "time zone", "Failed to set system time zone", logger);
}

std::optional<std::string> TimeManager::ListSystemTimeZones(const foundation::AbsLogger& logger) {
    std::string output;
    const int status = Run(TimezoneListScriptPath(), std::nullopt, output, logger);
    if (status != 0) {
        logger.warn() << "Failed to list system time zones, command returned code: " << status;
        return std::nullopt;
    }
    return output;
}

}  // namespace qim::panel
