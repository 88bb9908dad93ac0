/*
 * Runs a system command under a time limit and turns the outcome into a Result. run shortens the
 * wanted limit to the cap, hands the words to SystemManager and collects the output; late makes
 * the same kind of Result without running anything, for a caller whose wait used up the limit.
 * Both log through late_ and build their line with LateText, which the answers use too.
 */
#include "apps/panel-server/shell/CommandRunner.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "foundation/logger/LogLevel.h"
#include "foundation/sys/SystemManager.h"

namespace qim::panel {

namespace {
constexpr const char* kCapVariable = "GW_COMMAND_TIME_LIMIT_MS";
}  // namespace

bool CommandRunner::Result::timedOut() const { return status == foundation::SystemManager::kTimedOut; }

// logger_ must be set before late_, whose initialiser in the class dereferences it; the order of
// their declarations sees to that.
CommandRunner::CommandRunner(const foundation::AbsLogger& rootLogger,
                             std::optional<std::chrono::milliseconds> cap)
    : cap_(cap), logger_(rootLogger.createSubLogger("commands", foundation::LogLevel::TRACE)) {}

std::optional<std::chrono::milliseconds> CommandRunner::CapFromEnvironment() {
    static const char* const kSetting = std::getenv(kCapVariable);
    if (kSetting == nullptr || *kSetting == '\0') {
        return std::nullopt;
    }
    const std::string text = kSetting;
    // At most nine digits keep the number within a 32-bit long, so stol cannot overflow; "250"
    // gives 250 ms, while "-5" and "1.5" give no cap.
    if (text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(std::stol(text));
}

std::chrono::milliseconds CommandRunner::limitOf(std::chrono::milliseconds wanted) const {
    return cap_ ? std::min(wanted, *cap_) : wanted;
}

std::string CommandRunner::NameOf(const std::vector<std::string>& words) {
    return words.empty() ? std::string() : std::filesystem::path(words.front()).filename().string();
}

std::string CommandRunner::LateText(const std::string& command, std::chrono::milliseconds limit) {
    // Rounds to the nearest tenth of a second: 1250 ms gives 13 tenths and "1.3", 2000 ms gives 20
    // and plain "2".
    const auto tenths = (limit.count() + 50) / 100;
    std::string seconds = std::to_string(tenths / 10);
    if (tenths % 10 != 0) {
        seconds += "." + std::to_string(tenths % 10);
    }
    return "The command " + command + " did not end within " + seconds + " s and was stopped";
}

CommandRunner::Result CommandRunner::run(const std::vector<std::string>& words,
                                         std::chrono::milliseconds limit, const foundation::AbsLogger& logger,
                                         std::uint64_t fileBytes) {
    Result result;
    result.command = NameOf(words);
    result.limit = limitOf(limit);
    std::ostringstream output;
    result.status = foundation::SystemManager::ExecuteCommandLineWithin(
        words, foundation::SystemManager::CommandLimits{result.limit, fileBytes, &groups_}, output, logger);
    result.output = output.str();
    if (result.timedOut()) {
        const std::string line = LateText(result.command, result.limit);
        late_.tell(line, foundation::LogLevel::WARN, line);
    }
    return result;
}

CommandRunner::Result CommandRunner::late(const std::vector<std::string>& words,
                                          std::chrono::milliseconds limit) {
    Result result;
    result.status = foundation::SystemManager::kTimedOut;
    result.command = NameOf(words);
    result.limit = limitOf(limit);
    // Only the log line has this suffix; the Result carries the same status as a real timeout,
    // with its output left empty.
    const std::string line = LateText(result.command, result.limit) + " (it waited for another to end)";
    late_.tell(line, foundation::LogLevel::WARN, line);
    return result;
}

}  // namespace qim::panel
