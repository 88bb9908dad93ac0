#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/LogTally.h"

namespace qim::panel {

// The web server's front door: who may hold what. It owns
// - the HTTP connections open at once, and of one address: when full, a new one takes the place of the
//   idlest connection of the address holding the most (see victimLocked). An address that carried
//   verified credentials lately keeps its connections against other addresses; within an address, a
//   connection that carried them itself goes last, and its upload under way never goes; a new address's
//   first connection always gets in;
// - the large-body places: at most a few requests at once, and fewer of one address, cost more than an
//   ordinary request (a file upload); a new one takes the place of the slowest large request of an
//   address holding more, or is refused (503). A place is held from the request's headers until its
//   body is read;
// - the lines about what clients did, at most one of a kind per kRefusalLogInterval with a count.
// The connections themselves own their time limits and their reading; they tell the gate what they are
// doing, so that it picks whom to close. A websocket leaves the count at its upgrade. The gate knows no
// socket: it closes a connection through the closer the connection gave at its admission.
class ConnectionGate {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    using Clock = std::function<TimePoint()>;

    struct Limits {
        std::size_t connections = 0;  // 0: no limit
        std::size_t connectionsPerAddress = 0;
        std::size_t largeMessages = 0;  // 0: no limit
        std::size_t largeMessagesPerAddress = 0;
        // How long a connection whose first request had begun to come when it was admitted (or came
        // since) keeps its place against newcomers of its own address until its headers are through:
        // the connections' header time limit, which ends it there anyway.
        Duration arrival = std::chrono::seconds(10);
    };

    // A connection's remote end.
    struct Peer {
        std::string address;
        std::uint16_t port = 0;
        bool operator==(const Peer&) const = default;
    };

    // What a connection is doing, as its owner tells it.
    enum class Phase {
        Waiting,    // for its next request (or its first)
        Receiving,  // a request's headers or body
        Handling,   // its route runs, or its answer is written
        Closing,    // it got its last answer: it ends within a few seconds
    };

    // One connection as the gate sees it; guarded by the gate's mutex.
    struct Entry {
        Peer peer;
        TimePoint admitted;
        TimePoint lastActive;  // admission, or the last byte read or written
        Phase phase = Phase::Waiting;
        TimePoint closingSince;
        bool served = false;    // it has carried a request
        bool headed = false;    // its first request's headers passed their checks
        bool speaking = false;  // bytes of its own had come when it was admitted, or came since
        bool trusted = false;   // it (or its address, lately) carried credentials that verify
        bool verified = false;  // a request of its own carried credentials that verify
        bool large = false;     // it holds a large-body place
        bool upgraded = false;
        bool shed = false;
        std::function<void()> close;  // ends the connection from any thread
    };

    // clock: the steady clock unless given.
    ConnectionGate(const foundation::AbsLogger& logger, Limits limits, Clock clock = {});
    // Tells the refusals not yet told.
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    TimePoint now() const { return clock_(); }

    // A line about what a client did (a refusal, a connection closed): at most one line of a kind per
    // kRefusalLogInterval, with how many there were since the last.
    void tell(const std::string& warning);
    // The counts of the kinds whose last events came after their last line, once their interval is over.
    void tellOverdue();

    // A new connection from the peer; close ends it (another connection may be closed to make room).
    // speaking: bytes of its first request wait to be read already. Null when it is refused (full, and
    // none to replace).
    std::shared_ptr<Entry> admit(const Peer& peer, std::function<void()> close, bool speaking = false);
    void leave(const std::shared_ptr<Entry>& entry);
    // What the connection does now; any byte read or written counts as activity.
    void phase(Entry& entry, Phase phase);
    void active(Entry& entry);
    // The request being received carries credentials that verify: the connection and its address are
    // trusted.
    void verified(Entry& entry);
    // The request's headers passed their checks: its body (if any) and its route follow.
    void headersPassed(Entry& entry);
    // A large-body place for the request being received: empty when granted, otherwise what the client
    // is told (503).
    std::optional<std::string> takeLargePlace(Entry& entry);
    void releaseLargePlace(Entry& entry);
    // Whether the connection holds a large-body place now (another connection may have taken it).
    bool holdsLargePlace(const Entry& entry);
    // The connection is a websocket now: it leaves the count.
    void upgraded(Entry& entry);

private:
    static std::string ToString(const Peer& peer);
    Entry* victimLocked(const std::string& address, bool ownOnly, TimePoint now) const;
    void shedLocked(Entry& entry);
    void releaseLargeLocked(Entry& entry);
    bool trustedLocked(const std::string& address, TimePoint now) const;
    void trustLocked(const std::string& address, TimePoint now);
    // A line's kind: its text past the peer, up to a colon and three words more (the texts are the
    // server's own, so the kinds are few; past kMaxKinds they share one).
    static std::string KindOf(const std::string& warning);

    // A connection quiet for less is not yet idle: a new client's first request is on its way. One
    // admitted less than this ago with nothing sent yet, and not yet through its first headers, is never
    // replaced by a newcomer of its own address (which has shown no more): the newcomer is refused
    // instead. One that has sent bytes keeps its place so until its headers are through (Limits::arrival),
    // however long the server takes to read them.
    static constexpr std::chrono::seconds kFreshLimit{1};
    static constexpr std::chrono::seconds kRefusalLogInterval{10};
    // An address whose request carried credentials that verify within this while has its new
    // connections trusted from their admission on (a browser's next connection after the operator's
    // token); the last kTrustedAddresses such addresses are kept.
    static constexpr std::chrono::minutes kTrustWindow{15};
    static constexpr std::size_t kTrustedAddresses = 32;
    static constexpr std::size_t kMaxKinds = 32;
    struct Kind {
        std::unique_ptr<logger::LogTally> tally;
        std::string last;
    };
    const foundation::AbsLogger& logger_;
    const Limits limits_;
    const Clock clock_;
    std::mutex mutex_;
    std::set<std::shared_ptr<Entry>> entries_;
    std::map<std::string, TimePoint> trustedAddresses_;  // when each last carried verified credentials
    std::mutex kindsMutex_;
    std::map<std::string, Kind> kinds_;
};

}  // namespace qim::panel
