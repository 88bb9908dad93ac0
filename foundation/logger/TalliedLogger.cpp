#include "foundation/logger/TalliedLogger.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "foundation/logger/LogLevel.h"

namespace qim::logger {

namespace {

constexpr int kWarn = static_cast<int>(foundation::LogLevel::WARN);

// The tallied loggers alive. Never destroyed: a logger that ends after the program's static objects are
// gone still leaves it.
struct Registry {
    std::mutex mutex;
    std::set<const TalliedLogger*> loggers;
};
Registry& Alive() {
    static auto* registry = new Registry;
    return *registry;
}

}  // namespace

TalliedLogger::TalliedLogger(const foundation::AbsLogger& logger, LogTally::Clock clock)
    : logger_(logger), clock_(std::move(clock)) {
    auto& alive = Alive();
    std::lock_guard lock(alive.mutex);
    alive.loggers.insert(this);
}

TalliedLogger::~TalliedLogger() {
    {
        auto& alive = Alive();
        std::lock_guard lock(alive.mutex);
        alive.loggers.erase(this);
    }
    tellUntold();
}

void TalliedLogger::tell(const std::string& kind, int level, const std::string& line) const {
    std::uint64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = kinds_.find(kind);
        if (it == kinds_.end()) {
            it = kinds_.emplace(kinds_.size() < kMaxKinds ? kind : std::string("other"), nullptr).first;
            if (!it->second) {
                it->second = std::make_unique<Kind>(clock_);
            }
        }
        Kind& told = *it->second;
        told.level = level;
        told.last = line;
        count = told.tally.count();
    }
    if (count == 1) {
        logger_.log(level, line);
    } else if (count > 1) {
        logger_.log(level, line + " (" + std::to_string(count) +
                               " such since the last such line, at most one a " +
                               std::to_string(kInterval.count()) + " s)");
    }
}

template <typename Take>
void TalliedLogger::tellCounts(Take take, const char* after) const {
    std::vector<std::pair<int, std::string>> lines;
    {
        std::lock_guard lock(mutex_);
        for (auto& [kind, told] : kinds_) {
            if (const std::uint64_t count = take(told->tally); count > 0) {
                lines.emplace_back(told->level, told->last + " (" + std::to_string(count) +
                                                    " such since the last such line" + after + ")");
            }
        }
    }
    for (const auto& [level, line] : lines) {
        logger_.log(level, line);
    }
}

void TalliedLogger::tellOverdue() const {
    tellCounts([](LogTally& tally) { return tally.tell(false); }, ", the last of them this one");
}

void TalliedLogger::tellUntold() const {
    tellCounts([](LogTally& tally) { return tally.tell(true); }, "");
}

void TalliedLogger::TellAllOverdue() {
    auto& alive = Alive();
    std::lock_guard lock(alive.mutex);
    for (const auto* logger : alive.loggers) {
        logger->tellOverdue();
    }
}

void TalliedLogger::TellAllUntold() {
    auto& alive = Alive();
    std::lock_guard lock(alive.mutex);
    for (const auto* logger : alive.loggers) {
        logger->tellUntold();
    }
}

void TalliedLogger::log(int level, const std::string& message) const {
    // What a line quotes or puts in parentheses is the detail of one event (a name the client chose, a
    // library's reason); the text before it is the kind.
    tell(message.substr(0, message.find_first_of("'\"(")), std::min(level, kWarn), message);
}

bool TalliedLogger::isLevelEnabled(int level) const { return logger_.isLevelEnabled(std::min(level, kWarn)); }

std::shared_ptr<SubLoggerHelper> TalliedLogger::createSubLogger(const std::string& name, int level) const {
    return logger_.createSubLogger(name, level);
}

std::shared_ptr<SubLoggerHelper> TalliedLogger::createSubLogger(int level) const {
    return logger_.createSubLogger(level);
}

}  // namespace qim::logger
