#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::core {
class ChirpStackManager;
}

namespace qim::panel {

// Whether the sensor and profile routes can be served, and why not: panel-server listens at once, and
// its own thread finds ChirpStack's tenant and application (trying again with a growing pause, and at
// once when a request asks while the last try is a second old), runs the steps that need ChirpStack once
// it answers, and then finishes a sensors replace left pending (at the start, or by an import that could
// not undo itself) until nothing is left of it. Single sensor changes left half way are mended on the same
// thread, tried again with a growing pause while the routes are served. A call that finds ChirpStack
// silent once it was found (lost) has it probed at once: the routes wait for that probe, and answer 503
// while ChirpStack stays away, probed with a growing pause until it answers. Each change of the state is
// told to the listener (the global info).
class ChirpStackAvailability {
public:
    enum class State {
        Connecting,     // no answer yet: the first try runs
        Unreachable,    // ChirpStack does not answer
        TokenRefused,   // it refuses the API token
        Refused,        // it answers, but no tenant or application can be had
        NotConfigured,  // no URI or no API token: nothing is tried
        Recovering,     // an interrupted sensors import is being undone
        Ready,
    };
    struct Steps {
        // Once the tenant and application are known: what the start did with ChirpStack.
        std::function<void()> connected;
        // Undoes a replace left pending; true once nothing is left of it.
        std::function<bool()> recover;
        // Mends the single sensor changes left half way; true once none is left.
        std::function<bool()> mend;
    };
    using Listener = std::function<void(State state, const std::string& message)>;

    // The pause between two tries starts at firstPause and doubles up to longestPause.
    ChirpStackAvailability(const foundation::AbsLogger& rootLogger,
                           bridge::core::ChirpStackManager& chirpStack, Steps steps, Listener listener,
                           std::chrono::milliseconds firstPause = std::chrono::seconds(1),
                           std::chrono::milliseconds longestPause = std::chrono::seconds(30));
    // Ends the thread (a try that runs ends first).
    ~ChirpStackAvailability();
    ChirpStackAvailability(const ChirpStackAvailability&) = delete;
    ChirpStackAvailability& operator=(const ChirpStackAvailability&) = delete;

    // Opens the connection unless it is open (NotConfigured when it cannot be) and starts the thread.
    void start();
    // Ends the thread (a try that runs ends first); nothing is tried afterwards.
    void stop();
    State state() const;
    // Why the routes cannot be served now (the answer's message); nothing when they can. A request that
    // finds ChirpStack away makes the thread try again soon.
    std::optional<std::string> refusal();
    // A replace left its undo pending: it is finished in the background, the routes wait for it.
    void recoveryNeeded();
    // A single sensor change was left half way: it is mended in the background after the first pause.
    void mendNeeded();
    // A ChirpStack call found it silent (UNAVAILABLE, DEADLINE_EXCEEDED): while the routes are served,
    // ChirpStack is probed at once, and the routes wait for the probe. Ignored on the thread's own calls.
    void lost();
    // Why the request on this thread that failed did so for ChirpStack's absence, as refusal's message;
    // nothing when none of its ChirpStack calls found it silent (since BeginRequest).
    static std::optional<std::string> SilenceMet();
    // A request starts on this thread (SilenceMet).
    static void BeginRequest();

    // The state's name in the global info: "connecting", "unreachable", "tokenRefused", "refused",
    // "notConfigured", "recovering", "ready".
    static const char* Name(State state);
    // What the state means to the operator; empty for Ready.
    static std::string Message(State state);
    // The seconds a client is asked to wait before it tries again.
    static constexpr int kRetryAfterSeconds = 5;

private:
    void run();
    void setState(State state);
    // Tells the listener the current state when it has not heard it yet.
    void tell();
    // Waits for the pause, a nudge or the end; false at the end.
    bool pause(std::chrono::milliseconds length);
    bool connect();
    // The first probe after lost has its outcome: the routes waiting for it go on.
    void clearSuspicion();
    // The recovery step; false also when it throws (logged).
    bool recover();
    // The mend step when it is due (and the connected step again when ChirpStack went silent during its
    // last run), its next try planned when something is left.
    void mendIfDue();
    // The connected step; false, for a later run, when one of its calls found ChirpStack silent.
    bool runConnected();

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    bridge::core::ChirpStackManager& chirpStack_;
    Steps steps_;
    Listener listener_;
    const std::chrono::milliseconds firstPause_;
    const std::chrono::milliseconds longestPause_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    State state_ = State::Connecting;
    bool recoveryPending_ = true;  // at the start a replace may have been left pending
    bool nudged_ = false;
    bool stopping_ = false;
    bool lost_ = false;     // a call found ChirpStack silent: the thread probes it
    bool suspect_ = false;  // lost_ while the routes were served: they wait for the first probe
    std::thread::id runner_;
    // The next mend (at the start, at once); nothing when none is left.
    std::optional<std::chrono::steady_clock::time_point> mendDue_{std::chrono::steady_clock::time_point{}};
    std::chrono::milliseconds mendPause_;
    bool connectedLeft_ = false;  // the connected step runs again with the next mend
    std::chrono::steady_clock::time_point lastTry_{};
    std::mutex toldMutex_;  // taken before mutex_, never after it
    std::optional<State> told_;
    std::thread thread_;
};

}  // namespace qim::panel
