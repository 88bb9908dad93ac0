/*
 * Runs a background thread that asks ChirpStack for its tenant and application until it answers,
 * then runs the work that waited for them. start() hands over ids kept by an earlier run and
 * launches run(), which loops over resolve(), tellFailure() and pause(). After a success it keeps
 * the ids, calls answered_ and goes on to finishPending(). stop() ends either loop through
 * stopping_, the condition variable and the call canceller, and then joins.
 */
#include "bridge/core/ChirpStackLookup.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "foundation/conf/ConfDbManager.h"

namespace qim::bridge::core {

ChirpStackLookup::ChirpStackLookup(const foundation::AbsLogger& rootLogger, ChirpStackManager& chirpStack,
                                   const foundation::ConfDbManager* store, Settings settings)
    : logger_(rootLogger.createSubLogger("chirp", 0)),
      chirpStack_(chirpStack),
      store_(store),
      settings_(std::move(settings)) {}

ChirpStackLookup::ChirpStackLookup(const foundation::AbsLogger& rootLogger, ChirpStackManager& chirpStack,
                                   const foundation::ConfDbManager* store)
    : ChirpStackLookup(rootLogger, chirpStack, store, Settings{}) {}

ChirpStackLookup::~ChirpStackLookup() { stop(); }

void ChirpStackLookup::start(std::function<void()> answered, std::function<bool()> pending) {
    if (thread_.joinable()) {
        return;
    }
    answered_ = std::move(answered);
    pending_ = std::move(pending);
    // Done before the thread exists, so the kept ids are in place before its first call goes out.
    useKeptIds();
    thread_ = std::thread([this] { run(); });
}

void ChirpStackLookup::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex that pause() waits with, so the wake-up below cannot fall between
        // its check of the flag and its wait.
        stopping_ = true;
    }
    wake_.notify_all();
    // The canceller is not rearmed here, so a call the thread starts after this point ends at once
    // too, and the join does not wait out a deadline.
    calls_.cancel();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool ChirpStackLookup::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool ChirpStackLookup::pause(std::chrono::milliseconds length) {
    std::unique_lock lock(mutex_);
    // The predicate makes a stop that came before the wait return at once and lets a spurious
    // wake-up go on waiting.
    wake_.wait_for(lock, length, [this] { return stopping_; });
    return !stopping_;
}

void ChirpStackLookup::useKeptIds() {
    if (store_ == nullptr) {
        return;
    }
    const auto tenantId = store_->findText(kTenantIdKey);
    const auto applicationId = store_->findText(kApplicationIdKey);
    // Both ids or neither: when one is missing or empty, the connection gets none from the store.
    if (tenantId && applicationId && !tenantId->empty() && !applicationId->empty()) {
        chirpStack_.useKnownIds(*tenantId, *applicationId);
    }
}

void ChirpStackLookup::keepIds() {
    if (store_ == nullptr) {
        return;
    }
    const std::string tenantId = chirpStack_.getTenantId();
    const std::string applicationId = chirpStack_.getApplicationId();
    // Written only when they changed: every program finds the same ids at every start.
    if (store_->findText(kTenantIdKey) == tenantId && store_->findText(kApplicationIdKey) == applicationId) {
        return;
    }
    if (!store_->putValue(kTenantIdKey, tenantId) || !store_->putValue(kApplicationIdKey, applicationId)) {
        logger_->warn("ChirpStack's tenant and application ids could not be kept in the configuration store");
    }
}

void ChirpStackLookup::tellFailure(const ChirpStackUnusable& failure) {
    // A changed reason gets its line at once and a fresh tally. Unreachable, Unreachable,
    // TokenRefused writes a line for the first and the third failure; the second is left to the
    // tally.
    if (told_ != failure.reason()) {
        told_ = failure.reason();
        tries_ = std::make_unique<logger::LogTally>(settings_.reminderInterval, settings_.clock);
        tries_->count();
        logger_->warn() << "Waiting for ChirpStack: " << failure.line()
                        << "; what needs no ChirpStack goes on meanwhile, and it is asked again in the "
                           "background until it answers";
        return;
    }
    if (const auto tries = tries_->count(); tries > 0) {
        logger_->warn() << "Still waiting for ChirpStack: " << failure.line() << " (" << tries
                        << " tries failed since the last such line)";
    }
}

void ChirpStackLookup::finishPending() {
    // The pauses start from the first one again, however long the lookup itself had to wait.
    std::chrono::milliseconds wait = settings_.firstPause;
    while (pending_ && !stopping()) {
        try {
            if (pending_()) {
                return;
            }
        } catch (const std::exception& e) {
            logger_->error() << "Work that waited for ChirpStack failed: " << e.what();
            return;
        }
        // A false from pending_ may come from a call the stop cut short, so the canceller is asked
        // before another pause begins.
        if (calls_.cancelled() || !pause(wait)) {
            return;
        }
        wait = std::min(wait * 2, settings_.longestPause);
    }
}

void ChirpStackLookup::run() {
    const ChirpStackCallCanceller::ThreadScope cancellable(calls_);
    std::chrono::milliseconds wait = settings_.firstPause;
    while (!stopping()) {
        try {
            chirpStack_.resolve();
            // Set only by an earlier failure, so an answer at the first try writes no line.
            if (told_) {
                logger_->info(
                    "ChirpStack answers: its tenant and application are known, what waited for it "
                    "is done now");
            }
            keepIds();
            if (answered_) {
                answered_();
            }
            finishPending();
            return;
        } catch (const ChirpStackUnusable& e) {
            // A call cut short by the stop is no news.
            if (calls_.cancelled()) {
                return;
            }
            tellFailure(e);
        } catch (const std::exception& e) {
            // Other exceptions are wrapped as Refused, so they follow the same rule of one line
            // per reason and the same retries.
            tellFailure(ChirpStackUnusable(ChirpStackUnusable::Reason::Refused, e.what(),
                                           std::string("ChirpStack cannot be used: ") + e.what()));
        }
        if (!pause(wait)) {
            return;
        }
        // With the default settings the pauses are 1, 2, 4, 8 and 16 s, then 30 s each time.
        wait = std::min(wait * 2, settings_.longestPause);
    }
}

}  // namespace qim::bridge::core
