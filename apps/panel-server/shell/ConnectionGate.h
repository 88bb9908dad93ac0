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
#include "foundation/logger/LogTally.h"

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
// - counts the requests of a connection whose answers are owed (pipelined ones, or one sent before the
//   last answer was written), and answers 503 to one past the pipelining depth; the gate's own answer
//   goes out only after every answer owed before it;
// - lets at most a few requests at once, and fewer of one address, cost more than an ordinary request
//   (a file upload), and only with credentials that verify (401 otherwise): a new one takes the place
//   of the slowest large request of an address holding more, or is answered 503. A place is held from
//   the request's headers until its body is read;
// - when full, closes the idlest connection of the address holding the most connections to let a new
//   one in (see victimLocked), a connection that carried verified credentials (or of an address that
//   did lately) last: a new address's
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

    // A route's own answer that the gate gives at a request's headers.
    struct Refusal {
        int status = 0;
        std::string contentType;
        std::string body;
    };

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
        std::size_t headerFields = 0;  // of a request's headers (and trailers); 0: no limit
        std::size_t wsFrameBytes = 0;
        // Whole requests a connection may have waiting for their answers (pipelined, or sent before the
        // last answer was written); the next one past them is answered 503. 0: no limit.
        std::size_t pipelineDepth = 0;
        Duration whole{};  // from a request whole to its answer
        std::function<std::uint64_t(const std::string&, const std::string&)> routeBodyLimit;
        // Whether a request's Authorization value is credentials the routes accept. None: every
        // request may be large, and no connection is kept before another for its credentials.
        std::function<bool(const std::string& authorization)> credentialsVerify;
        // Whether a route writes its body away as it arrives: its requests need credentials that verify
        // whatever their size (401 otherwise), so that no byte reaches the disk before, and then
        // storedBodyCheck (when given) may answer for the route from the headers alone (method, path,
        // declared length).
        std::function<bool(const std::string& method, const std::string& path)> storesBody;
        std::function<std::optional<Refusal>(const std::string& method, const std::string& path,
                                             std::uint64_t length)>
            storedBodyCheck;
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
        TimePoint wholeSince;  // the oldest request owed an answer became whole, or the gate's answer waits
        std::size_t owed = 0;  // whole requests whose answers are not yet written
        TimePoint windowStart;
        std::uint64_t windowBytes = 0;
        RequestStreamReader reader;
        bool reading = false;
        bool large = false;
        bool served = false;                  // it has carried a request
        bool trusted = false;                 // it has carried a request with credentials that verify
        bool authorised = false;              // the request being received carries such credentials
        bool storedBody = false;              // the request being received has its body written away
        std::optional<Refusal> routeRefusal;  // its route's answer at its headers
        bool refusing = false;                // the gate's answer waits for the answers owed before it
        bool upgraded = false;
        bool shed = false;
        std::optional<TimePoint> closeBy;  // an answer or a close frame is out: the end is near
        std::function<void()> onOversizeFrame;
        std::function<void()> onSettled;  // once no answer is owed (see settled)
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
        // Of an Answer given for its route (storedBodyCheck): its body and type.
        std::string contentType;
        std::string body;
        // Of the gate's own Answer: what the client is told of the limit or the wait.
        std::string message;
    };

    // clock: the steady clock unless given; cut: ::shutdown unless given.
    ConnectionGate(const foundation::AbsLogger& logger, Limits limits, Clock clock = {}, Cut cut = {});
    // Tells the refusals not yet told.
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // A line about what a client did (a refusal, a connection closed): at most one line of a kind per
    // kRefusalLogInterval, with how many there were since the last (the sweep tells the last count).
    void tell(const std::string& warning);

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
    // An answer of the library to the peer's connection is written (or can no longer be).
    void answered(const Peer& peer);
    // True when no answer is owed on the connection; otherwise then runs once the last is written.
    bool settled(Entry& entry, std::function<void()> then);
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
    // A request became whole: one more answer owed.
    static void wholeLocked(Entry& entry, TimePoint now);
    // What the connection costs the library now: the request being received and the answers owed.
    static std::uint64_t costOf(const Entry& entry);
    Entry* victimLocked(const std::string& address, bool ownOnly, TimePoint now) const;
    void shedLocked(Entry& entry);
    void releaseLargeLocked(Entry& entry);

    static constexpr std::chrono::seconds kStartLimit{5};
    // What the library keeps per answer owed: its record in the connection's table and a small answer.
    static constexpr std::uint64_t kOwedAnswerBytes = 4096;
    // How long a peer that got the gate's answer or a close frame may take to close its end.
    static constexpr std::chrono::seconds kLastWordLimit{5};
    // A connection quiet for less is not yet idle: a new client's first request is on its way.
    static constexpr std::chrono::seconds kFreshLimit{1};
    // A line's kind: its text past the peer, up to a colon and three words more (the texts are the
    // gate's own, so the kinds are few; past kMaxKinds they share one).
    static std::string KindOf(const std::string& warning);
    void tellOverdue();

    static constexpr std::chrono::seconds kRefusalLogInterval{10};
    // An address whose request carried credentials that verify within this while has its new
    // connections trusted from their admission on (a browser's next connection after the operator's
    // token); the last kTrustedAddresses such addresses are kept.
    static constexpr std::chrono::minutes kTrustWindow{15};
    static constexpr std::size_t kTrustedAddresses = 32;
    bool trustedLocked(const std::string& address, TimePoint now) const;
    void trustLocked(const std::string& address, TimePoint now);
    static constexpr std::size_t kMaxKinds = 32;
    struct Kind {
        std::unique_ptr<logger::LogTally> tally;
        std::string last;
    };
    const foundation::AbsLogger& logger_;
    const Limits limits_;
    const Clock clock_;
    const Cut cut_;
    std::mutex mutex_;
    std::set<std::shared_ptr<Entry>> entries_;
    std::size_t largeCount_ = 0;
    std::map<std::string, TimePoint> trustedAddresses_;  // when each last carried verified credentials
    std::mutex kindsMutex_;
    std::map<std::string, Kind> kinds_;
};

}  // namespace qim::panel
