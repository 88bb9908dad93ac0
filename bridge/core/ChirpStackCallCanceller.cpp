/*
 * Lets one thread end the gRPC calls another thread has under way. ThreadScope puts a canceller in
 * a thread-local pointer, Tracked enters a call's context with the canceller that pointer names,
 * and cancel() goes through the entered contexts under the mutex that add() and remove() take as
 * well.
 */
#include "bridge/core/ChirpStackCallCanceller.h"

#include <grpcpp/client_context.h>

namespace qim::bridge::core {

namespace {
thread_local ChirpStackCallCanceller* boundCanceller = nullptr;
}  // namespace

ChirpStackCallCanceller::ThreadScope::ThreadScope(ChirpStackCallCanceller& canceller)
    : previous_(boundCanceller) {
    boundCanceller = &canceller;
}

ChirpStackCallCanceller::ThreadScope::~ThreadScope() { boundCanceller = previous_; }

ChirpStackCallCanceller::Tracked::Tracked(grpc::ClientContext& context)
    : canceller_(boundCanceller), context_(context) {
    if (canceller_ != nullptr) {
        canceller_->add(context_);
    }
}

ChirpStackCallCanceller::Tracked::~Tracked() {
    // This is the pointer saved at construction, not the thread's present binding, so the context
    // leaves the same set it entered.
    if (canceller_ != nullptr) {
        canceller_->remove(context_);
    }
}

void ChirpStackCallCanceller::add(grpc::ClientContext& context) {
    std::lock_guard lock(mutex_);
    inFlight_.insert(&context);
    if (cancelled_) {
        // A context cancelled before its call starts ends that call as soon as it starts.
        context.TryCancel();
    }
}

void ChirpStackCallCanceller::remove(grpc::ClientContext& context) {
    // Waits while cancel() goes through the set, so a context cannot be destroyed between being
    // found there and its TryCancel.
    std::lock_guard lock(mutex_);
    inFlight_.erase(&context);
}

void ChirpStackCallCanceller::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // TryCancel only marks the call; nothing here waits for the network.
    for (grpc::ClientContext* context : inFlight_) {
        context->TryCancel();
    }
}

void ChirpStackCallCanceller::rearm() {
    std::lock_guard lock(mutex_);
    cancelled_ = false;
}

bool ChirpStackCallCanceller::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool ChirpStackCallCanceller::BoundCancelled() {
    return boundCanceller != nullptr && boundCanceller->cancelled();
}

}  // namespace qim::bridge::core
