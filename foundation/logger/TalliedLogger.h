#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/LogTally.h"

namespace qim::logger {

// Writes through another logger the lines of events a client can cause at will, as often as it likes:
// each kind at most once per kInterval, with the count of its events since its last line. The count
// left when the events stop is told once its interval is over (TellAllOverdue, from the program's
// once-a-second loop) and at the end (the destructor, or TellAllUntold at the stop). As a logger, a
// line's kind is its text before anything quoted or in parentheses, and its level at most WARN; tell
// names the kind apart from a line that carries the client's own details. Safe to use from any thread; the
// other logger must outlive it.
class TalliedLogger : public foundation::AbsLogger {
public:
    static constexpr std::chrono::seconds kInterval{10};
    // How often a program's loop calls TellAllOverdue: a count is told at most this long after its due.
    static constexpr std::chrono::seconds kOverdueCheck{1};
    // Kinds beyond this many share one ("other"), whatever texts a client makes a reader write; a kind
    // whose events are all told and whose last event is an interval old gives its place to a new one.
    static constexpr std::size_t kMaxKinds = 32;
    // A kind is told apart by its first this many characters.
    static constexpr std::size_t kMaxKindLength = 128;
    // The subjects a count line names (of those since the line before), each cut to kMaxSubjectLength.
    static constexpr std::size_t kMaxSubjects = 3;
    static constexpr std::size_t kMaxSubjectLength = 64;

    explicit TalliedLogger(const foundation::AbsLogger& logger, LogTally::Clock clock = {});
    ~TalliedLogger() override;
    TalliedLogger(const TalliedLogger&) = delete;
    TalliedLogger& operator=(const TalliedLogger&) = delete;

    // One event of the kind (a text of the code's own), its line at that level when one is due.
    void tell(const std::string& kind, int level, const std::string& line) const;
    // The same for an event about a subject (a sensor): a line with a count names the first subjects
    // of the events it counts.
    void tell(const std::string& kind, int level, const std::string& line, const std::string& subject) const;
    // One line for each kind whose events came after its last line, once its interval is over.
    void tellOverdue() const;
    // One line for each kind whose events came after its last line.
    void tellUntold() const;
    // tellOverdue, resp. tellUntold, of every tallied logger alive.
    static void TellAllOverdue();
    static void TellAllUntold();

    void log(int level, const std::string& message) const override;
    bool isLevelEnabled(int level) const override;
    std::shared_ptr<SubLoggerHelper> createSubLogger(const std::string& name, int level) const override;
    std::shared_ptr<SubLoggerHelper> createSubLogger(int level) const override;

private:
    struct Kind {
        explicit Kind(LogTally::Clock clock) : tally(kInterval, std::move(clock)) {}
        LogTally tally;
        int level = 0;
        std::string last;  // the last event's line
        std::chrono::steady_clock::time_point lastEvent{};
        std::vector<std::string> subjects;  // of the events since the last line, the first ones
        bool moreSubjects = false;          // and others beyond them
        // ", for a, b and others" for a count line, and the subjects cleared.
        std::string takeSubjects();
    };
    std::chrono::steady_clock::time_point now() const;
    // Room for a new kind: the kinds that are told and an interval quiet are dropped; under mutex_.
    void dropQuietKinds() const;
    // The kinds' counts taken by take, each with its last line.
    template <typename Take>
    void tellCounts(Take take, const char* after) const;

    const foundation::AbsLogger& logger_;
    const LogTally::Clock clock_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::unique_ptr<Kind>> kinds_;
};

}  // namespace qim::logger
