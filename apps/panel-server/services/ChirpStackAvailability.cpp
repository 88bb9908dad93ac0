/*
 * Keeps one background thread that resolves ChirpStack's tenant and application, runs the start's
 * steps, undoes a pending import, does the due mends and then sleeps in Ready until it is woken.
 * Other threads do none of that work: they set marks such as lost_, recoveryPending_ and mendDue_
 * under mutex_ and notify wake_, and run picks the marks up. The steps and ChirpStack calls run
 * with mutex_ released, so state and the marks stay reachable meanwhile. State changes reach the
 * listener through tell, which has its own lock, taken before mutex_.
 */
#include "apps/panel-server/services/ChirpStackAvailability.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "bridge/core/ChirpStackManager.h"
#include "foundation/logger/LogLevel.h"

namespace qim::panel {

using bridge::core::ChirpStackUnusable;

namespace {

// A request may make the thread try again at once, but no more often than this.
constexpr std::chrono::seconds kNudgeSpacing{1};

// Refused is returned after the switch, so a reason without a case of its own ends there too.
ChirpStackAvailability::State StateOf(ChirpStackUnusable::Reason reason) {
    switch (reason) {
        case ChirpStackUnusable::Reason::NotConfigured:
            return ChirpStackAvailability::State::NotConfigured;
        case ChirpStackUnusable::Reason::Unreachable:
            return ChirpStackAvailability::State::Unreachable;
        case ChirpStackUnusable::Reason::TokenRefused:
            return ChirpStackAvailability::State::TokenRefused;
        case ChirpStackUnusable::Reason::Refused:
            break;
    }
    return ChirpStackAvailability::State::Refused;
}

}  // namespace

// A longestPause shorter than firstPause is raised to it, so the capped doubling never goes below
// the first pause: 5 s and 2 s give a steady 5 s.
ChirpStackAvailability::ChirpStackAvailability(const foundation::AbsLogger& rootLogger,
                                               bridge::core::ChirpStackManager& chirpStack, Steps steps,
                                               Listener listener, std::chrono::milliseconds firstPause,
                                               std::chrono::milliseconds longestPause)
    : logger_(rootLogger.createSubLogger("chirpStackAvailability", foundation::LogLevel::TRACE)),
      chirpStack_(chirpStack),
      steps_(std::move(steps)),
      listener_(std::move(listener)),
      firstPause_(firstPause),
      longestPause_(std::max(firstPause, longestPause)),
      mendPause_(firstPause) {}

ChirpStackAvailability::~ChirpStackAvailability() { stop(); }

// May be called again, as the destructor does after an explicit stop: a joined thread is no longer
// joinable. It must not be called from the steps or from the listener on the background thread,
// because a thread cannot join itself.
void ChirpStackAvailability::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a waiter which has just checked its condition cannot fall
        // asleep and miss the notification.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

const char* ChirpStackAvailability::Name(State state) {
    switch (state) {
        case State::Connecting:
            return "connecting";
        case State::Unreachable:
            return "unreachable";
        case State::TokenRefused:
            return "tokenRefused";
        case State::Refused:
            return "refused";
        case State::NotConfigured:
            return "notConfigured";
        case State::Recovering:
            return "recovering";
        case State::Ready:
            break;
    }
    return "ready";
}

std::string ChirpStackAvailability::Message(State state) {
    switch (state) {
        case State::Connecting:
            return "ChirpStack is being connected: try again in a few seconds";
        case State::Unreachable:
            return "ChirpStack is unreachable: the gateway tries again until it answers";
        case State::TokenRefused:
            return "ChirpStack refuses the gateway's API token (chirpstack.api.token): the gateway tries "
                   "again until it is accepted";
        case State::Refused:
            return "ChirpStack answers, but the gateway's tenant or application cannot be had: the gateway "
                   "tries again";
        case State::NotConfigured:
            return "ChirpStack is not configured (no gRPC URI or no API token)";
        case State::Recovering:
            return "An interrupted sensors import is being recovered: its sensors are put back first";
        case State::Ready:
            break;
    }
    return {};
}

void ChirpStackAvailability::start() {
    try {
        // Opened once: the wrappers that others hold stay the same.
        if (!chirpStack_.isOpen()) {
            chirpStack_.open();
        }
    } catch (const ChirpStackUnusable& e) {
        logger_->fatal(e.line());
        // No thread is started on this path, so nothing tries again and the state set here stays.
        setState(StateOf(e.reason()));
        return;
    }
    thread_ = std::thread([this] { run(); });
}

ChirpStackAvailability::State ChirpStackAvailability::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// May block the request: while suspect_ is set it waits until the first probe has an outcome, good
// or bad, or until stop. The state read afterwards is then the one that probe left.
std::optional<std::string> ChirpStackAvailability::refusal() {
    std::unique_lock lock(mutex_);
    // ChirpStack was found silent while the routes were served: the probe tells whether they still are.
    wake_.wait(lock, [this] { return !suspect_ || stopping_; });
    if (state_ == State::Ready) {
        return std::nullopt;
    }
    // A request does not shorten the pause between two recovery tries, and with NotConfigured
    // there is no thread to wake. Otherwise the spacing counts from the start of the last try: 0.4
    // s after it nothing happens, 1.2 s after it even a 30 s pause is cut short.
    if (state_ != State::Recovering && state_ != State::NotConfigured &&
        std::chrono::steady_clock::now() - lastTry_ >= kNudgeSpacing) {
        nudged_ = true;
        wake_.notify_all();
    }
    return Message(state_);
}

void ChirpStackAvailability::recoveryNeeded() {
    {
        std::lock_guard lock(mutex_);
        // The mark and the change away from Ready are made under one lock, so the next call of
        // refusal already turns requests away. The nudge ends a pause that may be running.
        recoveryPending_ = true;
        nudged_ = true;
        // Before the thread is connected, it recovers once it is.
        if (state_ == State::Ready) {
            state_ = State::Recovering;
        }
    }
    wake_.notify_all();
    // The listener may therefore be called on the caller's thread as well as on the background
    // one.
    tell();
}

void ChirpStackAvailability::mendNeeded() {
    {
        std::lock_guard lock(mutex_);
        const auto due = std::chrono::steady_clock::now() + firstPause_;
        // Only an earlier time replaces the planned one. With a first pause of 1 s, a mend due in
        // 20 s is pulled forward to 1 s, while one due in 0.3 s keeps its time.
        if (!mendDue_ || *mendDue_ > due) {
            mendDue_ = due;
        }
        mendPause_ = firstPause_;
    }
    wake_.notify_all();
}

void ChirpStackAvailability::lost() {
    {
        std::lock_guard lock(mutex_);
        // The background thread handles silence in its own calls itself. Of several requests that
        // meet the same silence, the first starts the probe and the others return here while lost_
        // is still set.
        if (std::this_thread::get_id() == runner_ || state_ != State::Ready || lost_ || stopping_) {
            return;
        }
        // The state stays Ready for now: refusal holds the requests on suspect_, and if the probe
        // succeeds they pass without the listener hearing of any change.
        lost_ = true;
        suspect_ = true;
    }
    logger_->warn("A ChirpStack call found ChirpStack silent: it is probed before more requests are served.");
    wake_.notify_all();
}

// Must come before the request's first ChirpStack call; a mark left on this thread by earlier work
// would otherwise be taken for this request's own.
void ChirpStackAvailability::BeginRequest() { bridge::core::ChirpStackManager::ClearSilenceSeen(); }

std::optional<std::string> ChirpStackAvailability::SilenceMet() {
    if (!bridge::core::ChirpStackManager::SilenceSeen()) {
        return std::nullopt;
    }
    return Message(State::Unreachable);
}

void ChirpStackAvailability::setState(State state) {
    {
        std::lock_guard lock(mutex_);
        // Ready only while nothing is pending: a replace may have asked for a recovery meanwhile.
        if (state == State::Ready && recoveryPending_) {
            state = State::Recovering;
        }
        state_ = state;
    }
    // Called after mutex_ is released, because tell locks it again through state and the mutex is
    // not recursive.
    tell();
}

void ChirpStackAvailability::tell() {
    // The listener hears the states in the order they were taken, the last one always.
    std::lock_guard told(toldMutex_);
    // The state is read again here, not passed in. If one thread sets Ready and another then sets
    // Recovering before either gets here, the first to enter tells Recovering and the second finds
    // it already told.
    const State now = state();
    if (told_ == now) {
        return;
    }
    told_ = now;
    if (now == State::Ready) {
        logger_->info("Sensors are served: ChirpStack answers and no sensors import is left to undo.");
    }
    if (listener_) {
        // Runs with toldMutex_ held, so a listener that calls recoveryNeeded on this object would
        // block on itself.
        listener_(now, Message(now));
    }
}

bool ChirpStackAvailability::pause(std::chrono::milliseconds length) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, length, [this] { return stopping_ || nudged_; });
    // A nudge is used up by one pause; one that came before the pause began makes it end at once.
    nudged_ = false;
    return !stopping_;
}

// Returns true once ChirpStack is resolved and false only when stopping. It does not set Ready
// itself, since run may still have steps or a recovery to do first.
bool ChirpStackAvailability::connect() {
    std::chrono::milliseconds wait = firstPause_;
    std::optional<State> logged;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return false;
            }
            // Taken before the call, so a slow try already counts towards the spacing that refusal
            // checks.
            lastTry_ = std::chrono::steady_clock::now();
        }
        try {
            chirpStack_.resolve();
            clearSuspicion();
            if (logged) {
                logger_->info(
                    "ChirpStack answers: its tenant and application are known, sensors can be served.");
            }
            return true;
        } catch (const ChirpStackUnusable& e) {
            const State state = StateOf(e.reason());
            // One line per reason, not one per try.
            if (logged != state) {
                logger_->error() << e.line() << " (tried again in the background until it succeeds)";
                logged = state;
            }
            setState(state);
        } catch (const std::exception& e) {
            logger_->error() << "ChirpStack cannot be used: " << e.what();
            setState(State::Refused);
        }
        // Comes after setState: requests released here must find the failure state, not the Ready
        // that was there before the probe.
        clearSuspicion();
        if (!pause(wait)) {
            return false;
        }
        // With the default pauses the tries are spaced 1, 2, 4, 8, 16 and then 30 s apart.
        wait = std::min(wait * 2, longestPause_);
    }
}

bool ChirpStackAvailability::recover() {
    if (!steps_.recover) {
        return true;
    }
    try {
        return steps_.recover();
    } catch (const std::exception& e) {
        logger_->error() << "The undo of an interrupted sensors import failed, it is tried again: "
                         << e.what();
        return false;
    }
}

void ChirpStackAvailability::clearSuspicion() {
    {
        std::lock_guard lock(mutex_);
        suspect_ = false;
    }
    wake_.notify_all();
}

bool ChirpStackAvailability::runConnected() {
    if (!steps_.connected) {
        return true;
    }
    // The connected step returns nothing, so silence is read from this thread's mark, cleared
    // first because failed tries in connect may have set it.
    bridge::core::ChirpStackManager::ClearSilenceSeen();
    steps_.connected();
    if (!bridge::core::ChirpStackManager::SilenceSeen()) {
        return true;
    }
    logger_->warn(
        "ChirpStack went silent during the start's steps with it (the live log's downlinks, the "
        "shipped profiles): they run again later.");
    std::lock_guard lock(mutex_);
    // No time is planned here: at the start mendDue_ already lies in the past, and when mendIfDue
    // is the caller, the false result makes it plan the next try.
    connectedLeft_ = true;
    return false;
}

void ChirpStackAvailability::mendIfDue() {
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        if (!mendDue_ || *mendDue_ > std::chrono::steady_clock::now()) {
            return;
        }
        // Both marks are taken before the steps run unlocked, so a mendNeeded that arrives during
        // them sets a new time that is not wiped out afterwards.
        mendDue_.reset();
        again = connectedLeft_;
        connectedLeft_ = false;
    }
    // A failed connected step does not hold back the mend; done stays true only when both leave
    // nothing over.
    bool done = !again || runConnected();
    try {
        if (steps_.mend && !steps_.mend()) {
            done = false;
        }
    } catch (const std::exception& e) {
        logger_->error() << "The mend of the sensor changes left half way failed, it is tried again: "
                         << e.what();
        done = false;
    }
    std::lock_guard lock(mutex_);
    // On success mendDue_ is left untouched, because a time found in it now belongs to a mend
    // asked for meanwhile.
    if (done) {
        mendPause_ = firstPause_;
        return;
    }
    const auto due = std::chrono::steady_clock::now() + mendPause_;
    if (!mendDue_ || *mendDue_ > due) {
        mendDue_ = due;
    }
    mendPause_ = std::min(mendPause_ * 2, longestPause_);
}

void ChirpStackAvailability::run() {
    {
        std::lock_guard lock(mutex_);
        runner_ = std::this_thread::get_id();
    }
    if (!connect()) {
        return;
    }
    // What the start does with ChirpStack (the shipped profiles mirrored) comes before the routes.
    setState(State::Connecting);
    // Run again with the mends when ChirpStack went silent meanwhile (the mends are due at once).
    runConnected();
    std::chrono::milliseconds wait = firstPause_;
    for (;;) {
        bool pending = false;
        bool lost = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            lost = lost_;
            // Cleared before the probe, so a loss reported while it runs leads to another one.
            lost_ = false;
        }
        if (lost) {
            // Probed at once, then with a growing pause until it answers; the routes answer 503 meanwhile.
            if (!connect()) {
                return;
            }
            // Starts the round again so that a stop or a pending recovery is seen before Ready is
            // set.
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            pending = recoveryPending_;
            // Cleared before the undo, so a recovery asked for while it runs is kept for the next
            // round.
            recoveryPending_ = false;
        }
        if (pending) {
            setState(State::Recovering);
            if (recover()) {
                wait = firstPause_;
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                // Put back because something is still left to undo; while it is set, setState
                // turns Ready into Recovering.
                recoveryPending_ = true;
            }
            if (!pause(wait)) {
                return;
            }
            wait = std::min(wait * 2, longestPause_);
            continue;
        }
        // Mends come after the recovery. On the first round they also come before the routes open;
        // on later rounds the state is usually Ready already and requests are served beside them.
        mendIfDue();
        setState(State::Ready);
        std::unique_lock lock(mutex_);
        // A mend asked for meanwhile sets its time: the wait is planned again at each wake.
        while (!stopping_ && !recoveryPending_ && !lost_) {
            if (!mendDue_) {
                wake_.wait(lock);
            } else if (*mendDue_ <= std::chrono::steady_clock::now()) {
                // A due mend leaves the wait, and the next round of the outer loop runs it.
                break;
            } else {
                wake_.wait_until(lock, *mendDue_);
            }
        }
        // A leftover nudge would cut short the first pause of a later connect or recovery.
        nudged_ = false;
    }
}

}  // namespace qim::panel
