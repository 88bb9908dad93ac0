#pragma once

#include <mutex>
#include <set>

namespace grpc {
class ClientContext;
}

namespace qim::bridge::core {

// Lets an owner of a thread (the downlink worker) end the ChirpStack calls that thread makes, so that a
// stop does not wait out the deadline of a call to a ChirpStack that does not answer. The thread binds
// the canceller with a ThreadScope; every call of the API wrappers made on it while bound is tracked
// (Tracked, in the wrappers' call path). cancel() ends the calls in flight at once (they come back
// CANCELLED) and every later call of the thread the moment it starts, until rearm().
class ChirpStackCallCanceller {
public:
    ChirpStackCallCanceller() = default;
    ~ChirpStackCallCanceller() = default;
    ChirpStackCallCanceller(const ChirpStackCallCanceller&) = delete;
    ChirpStackCallCanceller& operator=(const ChirpStackCallCanceller&) = delete;
    ChirpStackCallCanceller(ChirpStackCallCanceller&&) = delete;
    ChirpStackCallCanceller& operator=(ChirpStackCallCanceller&&) = delete;

    // Binds the canceller to the calling thread for the scope's life (the earlier binding comes back
    // after it).
    class ThreadScope {
    public:
        explicit ThreadScope(ChirpStackCallCanceller& canceller);
        ~ThreadScope();
        ThreadScope(const ThreadScope&) = delete;
        ThreadScope& operator=(const ThreadScope&) = delete;

    private:
        ChirpStackCallCanceller* previous_;
    };

    // One call's context, known to the canceller bound to this thread (if any) from construction to
    // destruction; construct it before the call starts and keep it until the call has returned.
    class Tracked {
    public:
        explicit Tracked(grpc::ClientContext& context);
        ~Tracked();
        Tracked(const Tracked&) = delete;
        Tracked& operator=(const Tracked&) = delete;

    private:
        ChirpStackCallCanceller* canceller_;
        grpc::ClientContext& context_;
    };

    void cancel();
    // Calls go out again (for a thread started anew).
    void rearm();
    bool cancelled() const;
    // Whether the canceller bound to the calling thread has been cancelled: a failed call is then the
    // stop's doing, not ChirpStack's.
    static bool BoundCancelled();

private:
    void add(grpc::ClientContext& context);
    void remove(grpc::ClientContext& context);

    mutable std::mutex mutex_;
    std::set<grpc::ClientContext*> inFlight_;
    bool cancelled_ = false;
};

}  // namespace qim::bridge::core
