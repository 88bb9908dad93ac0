/*
 * Wraps a logger so that repeated messages of one kind become one line per interval with a count.
 * log() derives the kind from the message and tell() counts it in that kind's tally, writing at
 * once when a line is due. Counts left over are written by tellOverdue and tellUntold, which the
 * static methods run for every registered logger, and by the destructor. Lock order is the
 * registry's mutex, then a logger's mutex_; lines go to the wrapped logger after mutex_ is
 * released.
 */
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
        // Leaves the registry first, waiting for a walk over it to finish, so that no walk reaches
        // a logger that is being destroyed. The block ends before the last counts are written,
        // which keeps that writing outside the registry's lock.
        auto& alive = Alive();
        std::lock_guard lock(alive.mutex);
        alive.loggers.erase(this);
    }
    tellUntold();
}

std::chrono::steady_clock::time_point TalliedLogger::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Empties the list as it reads it, so the next count starts with no subjects; the caller holds
// mutex_. Subjects a and b with moreSubjects set give "; for a, b and others".
std::string TalliedLogger::Kind::takeSubjects() {
    std::string text;
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        text += (i == 0 ? "; for " : ", ") + subjects[i];
    }
    if (!subjects.empty() && moreSubjects) {
        text += " and others";
    }
    subjects.clear();
    moreSubjects = false;
    return text;
}

void TalliedLogger::dropQuietKinds() const {
    const auto quietSince = now() - kInterval;
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        // A kind with an untold count stays, however old. One that is dropped loses nothing: its
        // interval has passed, so its next event would be told at once either way.
        if (!it->second->tally.waiting() && it->second->lastEvent <= quietSince) {
            it = kinds_.erase(it);
        } else {
            ++it;
        }
    }
}

void TalliedLogger::tell(const std::string& kind, int level, const std::string& line) const {
    tell(kind, level, line, std::string());
}

void TalliedLogger::tell(const std::string& givenKind, int level, const std::string& line,
                         const std::string& subject) const {
    const std::string kind = givenKind.substr(0, kMaxKindLength);
    std::uint64_t count = 0;
    std::string subjects;
    {
        std::lock_guard lock(mutex_);
        auto it = kinds_.find(kind);
        if (it == kinds_.end()) {
            if (kinds_.size() >= kMaxKinds) {
                dropQuietKinds();
            }
            // If dropping quiet kinds freed no place, the event is counted under the shared kind
            // "other", so the map holds at most kMaxKinds + 1 entries. emplace returns the entry
            // already there when "other" exists, hence the null check below.
            it = kinds_.emplace(kinds_.size() < kMaxKinds ? kind : std::string("other"), nullptr).first;
            if (!it->second) {
                it->second = std::make_unique<Kind>(clock_);
            }
        }
        Kind& told = *it->second;
        // Level and text are those of the newest event, which is what tellCounts writes if no
        // further event brings the line out.
        told.level = level;
        told.last = line;
        told.lastEvent = now();
        if (!subject.empty()) {
            const std::string cut = subject.substr(0, kMaxSubjectLength);
            if (std::find(told.subjects.begin(), told.subjects.end(), cut) == told.subjects.end()) {
                if (told.subjects.size() < kMaxSubjects) {
                    told.subjects.push_back(cut);
                } else {
                    told.moreSubjects = true;
                }
            }
        }
        count = told.tally.count();
        if (count > 0) {
            // Taken even when the count is 1 and the line goes out without them, so that they are
            // not named again with later events.
            subjects = told.takeSubjects();
        }
    }
    if (count == 1) {
        logger_.log(level, line);
    } else if (count > 1) {
        logger_.log(level, line + " (" + std::to_string(count) +
                               " such since the last such line, at most one a " +
                               std::to_string(kInterval.count()) + " s" + subjects + ")");
    }
}

template <typename Take>
void TalliedLogger::tellCounts(Take take, const char* after) const {
    // Lines are collected under the lock and written after it, so a slow sink does not hold up
    // threads that are counting events.
    std::vector<std::pair<int, std::string>> lines;
    {
        std::lock_guard lock(mutex_);
        for (auto& [kind, told] : kinds_) {
            if (const std::uint64_t count = take(told->tally); count > 0) {
                lines.emplace_back(told->level, told->last + " (" + std::to_string(count) +
                                                    " such since the last such line" + after +
                                                    told->takeSubjects() + ")");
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
    // Held for the whole walk, so no logger in the set can finish its destructor meanwhile. Code
    // reached by these writes must not create or destroy a TalliedLogger, which would need the
    // same mutex.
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

// The message "Cannot open 'a.txt' (denied)" has the kind "Cannot open ", so other file names fall
// under the same tally; a message with none of these characters is its own kind. Levels above WARN
// are lowered to it: ERROR, 4, is written as 3.
void TalliedLogger::log(int level, const std::string& message) const {
    // What a line quotes or puts in parentheses is the detail of one event (a name the client chose, a
    // library's reason); the text before it is the kind.
    tell(message.substr(0, message.find_first_of("'\"(")), std::min(level, kWarn), message);
}

// Caps the level as log() does, so the answer fits the level the line would really have: with a
// threshold of ERROR, even an ERROR line is reported as disabled.
bool TalliedLogger::isLevelEnabled(int level) const { return logger_.isLevelEnabled(std::min(level, kWarn)); }

// The child comes from the wrapped logger, so its lines are written directly and are not tallied.
std::shared_ptr<SubLoggerHelper> TalliedLogger::createSubLogger(const std::string& name, int level) const {
    return logger_.createSubLogger(name, level);
}

std::shared_ptr<SubLoggerHelper> TalliedLogger::createSubLogger(int level) const {
    return logger_.createSubLogger(level);
}

}  // namespace qim::logger
