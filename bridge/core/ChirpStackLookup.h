#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bridge/core/ChirpStackCallCanceller.h"
#include "bridge/core/ChirpStackManager.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/LogTally.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::foundation {
class ConfDbManager;
}

namespace qim::bridge::core {

// Finds ChirpStack's tenant and application on a thread of its own, so that a program serves what it
// holds (the register store, the broker's uplinks) while ChirpStack is away or refuses the API token:
// it asks at once, then again after a pause that doubles up to a bound, until ChirpStack answers, and
// then runs the program's step that waits for it, once, and the work put off until then (pending), again
// after the same growing pauses until it is done. What it waits for is said once per reason
// (WARN), then as a reminder with the count of tries at most once per reminder interval; nothing of it
// ends the program. The ids found are kept in the configuration store, and the ids an earlier run kept
// are given to the connection for the calls that need them until ChirpStack answers.
class ChirpStackLookup {
public:
    // The configuration keys of the ids last found.
    static constexpr const char* kTenantIdKey = "chirpstack.tenant.id";
    static constexpr const char* kApplicationIdKey = "chirpstack.application.id";

    struct Settings {
        std::chrono::milliseconds firstPause{1000};
        std::chrono::milliseconds longestPause{30000};
        std::chrono::steady_clock::duration reminderInterval{std::chrono::minutes(10)};
        logger::LogTally::Clock clock;  // the reminders' clock; the steady clock when empty
    };

    // The connection and the store (none: no ids kept) must outlive the lookup.
    ChirpStackLookup(const foundation::AbsLogger& rootLogger, ChirpStackManager& chirpStack,
                     const foundation::ConfDbManager* store, Settings settings);
    ChirpStackLookup(const foundation::AbsLogger& rootLogger, ChirpStackManager& chirpStack,
                     const foundation::ConfDbManager* store);
    // Ends the thread (stop).
    ~ChirpStackLookup();
    ChirpStackLookup(const ChirpStackLookup&) = delete;
    ChirpStackLookup& operator=(const ChirpStackLookup&) = delete;

    // Gives the connection (which must be open) the ids kept, then starts the thread; answered runs on
    // it once ChirpStack has answered, then pending until it returns true (done, or nothing more to do
    // now), with the lookup's pauses between tries; its calls are cancelled by stop as the lookup's are.
    // A second call does nothing.
    void start(std::function<void()> answered, std::function<bool()> pending = {});
    // Ends the thread at once: a call in flight is cancelled; nothing is asked afterwards.
    void stop();
    // Whether ChirpStack has answered with its tenant and application.
    bool answered() const { return chirpStack_.resolved(); }

private:
    void run();
    // Runs pending_ until it is done or the lookup stops.
    void finishPending();
    // Waits for the pause or the stop; false at the stop.
    bool pause(std::chrono::milliseconds length);
    bool stopping() const;
    void useKeptIds();
    void keepIds();
    void tellFailure(const ChirpStackUnusable& failure);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    ChirpStackManager& chirpStack_;
    const foundation::ConfDbManager* store_;
    const Settings settings_;
    std::function<void()> answered_;
    std::function<bool()> pending_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    // The reason last told, and the tries of it since its last line.
    std::optional<ChirpStackUnusable::Reason> told_;
    std::unique_ptr<logger::LogTally> tries_;
    ChirpStackCallCanceller calls_;
    std::thread thread_;
};

}  // namespace qim::bridge::core
