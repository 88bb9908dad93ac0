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

#include "apps/panel-server/shell/RequestStreamReader.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::panel {

// The web server's front door: the HTTP connections open at once, and what each holds of the message it
// is receiving. The server library reads every message whole into memory (reserving a declared length
// at once, keeping a record per chunk of a chunked body, sizing a websocket frame from its header), keeps
// one time limit for waiting and reading alike and, when full, stops accepting. So the sockets hand the
// gate every byte they read before the library sees it, and the gate
// - reads where each request's headers end and what they declare (RequestStreamReader), strictly:
//   a request outside the grammar, which another reader could frame otherwise, is answered 400;
// - answers 413 at once a request declaring more than its route takes, or sending more chunked, and
//   431 headers past their allowance;
// - lets at most a few requests at once, and fewer of one address, cost more than an ordinary request
//   (a file upload), and only with credentials that verify (401 otherwise): a new one takes the place
//   of the slowest large request of an address holding more, or is answered 503. A place is held from
//   the request's headers until its body is read;
// - when full, closes the idlest connection of the address holding the most connections to let a new
//   one in (see victimLocked), a connection that carried verified credentials last: a new address's
//   first connection always gets in;
// - closes a connection that waits for a next request longer than the idle limit, whose headers are
//   not whole within the header limit, whose body brings less than the minimum rate over a window, or
//   whose whole request gets no answer within the whole-request limit;
// - after an upgrade, closes a websocket whose client announces a frame larger than the cap, before
//   the library reserves it.
// A websocket leaves the count at its upgrade. An admitted connection that never reports its first read
// stops counting after a few seconds. The gate knows no socket: it decides, and closes a connection
// through the cut it is given.
class ConnectionGate {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    using Clock = std::function<TimePoint()>;
    // Ends a socket at once (both ways) by its descriptor; the socket's own strand then sees the end.
    using Cut = std::function<void(int fd)>;

    struct Limits {
        std::size_t connections = 0;  // 0: no limit
        std::size_t connectionsPerAddress = 0;
        Duration idle{};
        Duration headers{};
        std::uint64_t minBodyRate = 0;
        Duration bodyRateWindow{};
        std::uint64_t ordinaryMessageBytes = 0;
        std::size_t largeMessages = 0;
        std::size_t largeMessagesPerAddress = 0;
        std::uint64_t largestBodyBytes = 0;
        std::uint64_t headerBytes = 0;
        std::size_t wsFrameBytes = 0;
        Duration whole{};  // from a request whole to its answer
        std::function<std::uint64_t(const std::string&, const std::string&)> routeBodyLimit;
        // Whether a request's Authorization value is credentials the routes accept. None: every
        // request may be large, and no connection is kept before another for its credentials.
        std::function<bool(const std::string& authorization)> credentialsVerify;
    };

    // A connection's remote end.
    struct Peer {
        std::string address;
        std::uint16_t port = 0;
        bool operator==(const Peer&) const = default;
    };

    // One socket as the gate sees it; guarded by the gate's mutex.
    struct Entry {
        int fd = -1;  // -1 until its first read
        Peer peer;
        TimePoint admitted;
        TimePoint lastAnswer;  // admission, or the start of the last answer
        TimePoint lastByte;
        TimePoint headersStart;
        TimePoint wholeSince;  // the request became whole, or the gate's answer waits its turn
        TimePoint windowStart;
        std::uint64_t windowBytes = 0;
        RequestStreamReader reader;
        bool reading = false;
        bool large = false;
        bool served = false;      // it has carried a request
        bool trusted = false;     // it has carried a request with credentials that verify
        bool authorised = false;  // the request being received carries such credentials
        bool refusing = false;    // the gate's answer waits for the answers owed before it
        bool upgraded = false;
        bool shed = false;
        std::optional<TimePoint> closeBy;  // an answer or a close frame is out: the end is near
        std::function<void()> onOversizeFrame;
    };

    // What a read does: handed on, an answer written then the rest read and dropped until the peer
    // closes, or the websocket closed for a frame too large.
    enum class Verdict { Pass, Answer, OversizeFrame };
    // An Answer goes out after the library has read the first passBytes of the read (the whole requests
    // before the refused one) and written their answers; see answerWritten.
    struct Decision {
        Verdict verdict = Verdict::Pass;
        int status = 0;           // of an Answer
        std::string extraHeader;  // of an Answer, "Name: value", or empty
        std::size_t passBytes = 0;
    };

    // clock: the steady clock unless given; cut: ::shutdown unless given.
    ConnectionGate(const foundation::AbsLogger& logger, Limits limits, Clock clock = {}, Cut cut = {});

    // A new connection from the peer: false when it is refused (full, and none to replace).
    bool admit(const Peer& peer) noexcept;
    // The library has made the peer's connection a websocket.
    void upgraded(const Peer& peer);
    // A connection becomes a websocket: its next bytes are frames; onOversizeFrame closes it.
    void upgrading(const Peer& peer, std::function<void()> onOversizeFrame);
    // The server has sent its close frame: the connection ends within the limit, answered or not.
    void closeWithin(const Peer& peer, Duration limit);

    // The socket's first read: the entry its admission made; null when it was shed before it read.
    std::shared_ptr<Entry> enter(int fd, const Peer& peer);
    void leave(const std::shared_ptr<Entry>& entry);
    void readStarted(Entry& entry);
    // The bytes a read brought, before the library sees them.
    Decision received(Entry& entry, const char* data, std::size_t size);
    // The library starts writing an answer on the connection.
    void answering(Entry& entry);
    // The gate's own answer starts going out: the peer has a few seconds to take it and close.
    void answerWritten(Entry& entry);
    // Closes the connections past their limits.
    void sweep();

private:
    static std::string ToString(const Peer& peer);
    Entry* findLocked(const Peer& peer) const;
    Decision declaredLocked(Entry& entry, std::string& warning);
    // Verifies the credentials of the request whose headers are whole, without the mutex held.
    void verifyUnlocked(std::unique_lock<std::mutex>& lock, Entry& entry);
    Decision costLocked(Entry& entry, std::string& warning);
    bool needsCredentialsLocked(const Entry& entry) const;
    Entry* victimLocked(const std::string& address, bool ownOnly, TimePoint now) const;
    void shedLocked(Entry& entry);
    void releaseLargeLocked(Entry& entry);

    static constexpr std::chrono::seconds kStartLimit{5};
    // How long a peer that got the gate's answer or a close frame may take to close its end.
    static constexpr std::chrono::seconds kLastWordLimit{5};
    // A connection quiet for less is not yet idle: a new client's first request is on its way.
    static constexpr std::chrono::seconds kFreshLimit{1};
    const foundation::AbsLogger& logger_;
    const Limits limits_;
    const Clock clock_;
    const Cut cut_;
    std::mutex mutex_;
    std::set<std::shared_ptr<Entry>> entries_;
    std::size_t largeCount_ = 0;
};

}  // namespace qim::panel
