#include "apps/panel-server/shell/ConnectionGate.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/socket.h>

namespace qim::panel {

namespace {

// Bytes a second, with one decimal, of bytes over milliseconds.
std::string Rate(std::uint64_t bytes, std::uint64_t milliseconds) {
    const std::uint64_t tenths = bytes * 10000 / std::max<std::uint64_t>(milliseconds, 1);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

ConnectionGate::Decision Refuse(int status, std::string message = {}, std::string extraHeader = {}) {
    ConnectionGate::Decision decision;
    decision.verdict = ConnectionGate::Verdict::Answer;
    decision.status = status;
    decision.message = std::move(message);
    decision.extraHeader = std::move(extraHeader);
    return decision;
}

constexpr const char* kRetryAfter = "Retry-After: 10";

// A request whose headers pass their allowance: 431, or for a preflight its answer, so that the page
// then reads the request's own 431.
ConnectionGate::Decision HeadersTooLarge(const std::string& method, std::uint64_t allowance) {
    if (method == "OPTIONS") {
        return Refuse(204, {}, "Access-Control-Max-Age: 7200");
    }
    return Refuse(431, "The request's headers are larger than the " + std::to_string(allowance) +
                           " bytes this server takes");
}

ConnectionGate::Decision TooManyFields(const std::string& method, std::size_t allowance) {
    if (method == "OPTIONS") {
        return Refuse(204, {}, "Access-Control-Max-Age: 7200");
    }
    return Refuse(431, "The request has more than the " + std::to_string(allowance) +
                           " header fields this server takes");
}

long long Seconds(ConnectionGate::Duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

}  // namespace

ConnectionGate::ConnectionGate(const foundation::AbsLogger& logger, Limits limits, Clock clock, Cut cut)
    : logger_(logger),
      limits_(std::move(limits)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      cut_(cut ? std::move(cut) : Cut([](int fd) { ::shutdown(fd, SHUT_RDWR); })) {}

ConnectionGate::~ConnectionGate() {
    std::lock_guard lock(kindsMutex_);
    for (auto& [kind, told] : kinds_) {
        if (const auto untold = told.tally->untold(); untold > 0) {
            logger_.warn(told.last + " (" + std::to_string(untold) + " such since the last such line)");
        }
    }
}

std::string ConnectionGate::KindOf(const std::string& warning) {
    const auto connection = warning.find("connection ");
    const auto afterPeer = connection == std::string::npos ? 0 : warning.find(' ', connection + 11);
    std::string rest = afterPeer == std::string::npos ? warning : warning.substr(afterPeer + 1);
    const auto colon = rest.find(':');
    if (colon == std::string::npos || rest.rfind("answered", 0) == 0) {
        return rest.substr(0, colon);
    }
    std::size_t end = colon;
    for (int words = 0; words < 3 && end != std::string::npos; ++words) {
        end = rest.find(' ', end + 1);
    }
    return rest.substr(0, end);
}

void ConnectionGate::tell(const std::string& warning) {
    std::uint64_t count = 0;
    {
        std::lock_guard lock(kindsMutex_);
        std::string kind = KindOf(warning);
        if (!kinds_.count(kind) && kinds_.size() >= kMaxKinds) {
            kind = "other";
        }
        Kind& told = kinds_[kind];
        if (!told.tally) {
            told.tally = std::make_unique<logger::LogTally>(kRefusalLogInterval, clock_);
        }
        told.last = warning;
        count = told.tally->count();
    }
    if (count == 1) {
        logger_.warn(warning);
    } else if (count > 1) {
        logger_.warn(warning + " (" + std::to_string(count) +
                     " such since the last such line, at most one a " +
                     std::to_string(kRefusalLogInterval.count()) + " s)");
    }
}

// The counts of the kinds whose last events came after their last line, once their interval is over.
void ConnectionGate::tellOverdue() {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(kindsMutex_);
        for (auto& [kind, told] : kinds_) {
            if (const auto overdue = told.tally->overdue(); overdue > 0) {
                lines.push_back(told.last + " (" + std::to_string(overdue) +
                                " such since the last such line, the last of them this one)");
            }
        }
    }
    for (const auto& line : lines) {
        logger_.warn(line);
    }
}

std::string ConnectionGate::ToString(const Peer& peer) {
    return peer.address + ":" + std::to_string(peer.port);
}

bool ConnectionGate::admit(const Peer& peer) noexcept {
    std::string shedPeer;
    try {
        std::lock_guard lock(mutex_);
        const auto now = clock_();
        std::map<std::string, std::size_t> perAddress;
        std::size_t live = 0;
        for (const auto& entry : entries_) {
            if (!entry->upgraded && !entry->shed) {
                ++perAddress[entry->peer.address];
                ++live;
            }
        }
        const bool ownFull =
            limits_.connectionsPerAddress != 0 && perAddress[peer.address] >= limits_.connectionsPerAddress;
        if (ownFull || (limits_.connections != 0 && live >= limits_.connections)) {
            Entry* victim = victimLocked(peer.address, ownFull, now);
            if (victim == nullptr) {
                return false;
            }
            shedLocked(*victim);
            shedPeer = ToString(victim->peer);
        }
        auto entry = std::make_shared<Entry>();
        entry->peer = peer;
        entry->admitted = entry->lastAnswer = entry->lastByte = now;
        entry->trusted = trustedLocked(peer.address, now);
        entries_.insert(entry);
    } catch (const std::exception&) {
        return false;
    }
    if (!shedPeer.empty()) {
        logger_.debug("HTTP connection " + shedPeer +
                      " closed: the connections are full, a new client takes its place");
    }
    return true;
}

void ConnectionGate::upgraded(const Peer& peer) {
    std::lock_guard lock(mutex_);
    if (Entry* entry = findLocked(peer)) {
        entry->upgraded = true;
        releaseLargeLocked(*entry);
    }
}

void ConnectionGate::upgrading(const Peer& peer, std::function<void()> onOversizeFrame) {
    std::lock_guard lock(mutex_);
    if (Entry* entry = findLocked(peer)) {
        entry->upgraded = true;
        entry->reader.startFrames();
        entry->onOversizeFrame = std::move(onOversizeFrame);
        releaseLargeLocked(*entry);
    }
}

void ConnectionGate::closeWithin(const Peer& peer, Duration limit) {
    std::lock_guard lock(mutex_);
    if (Entry* entry = findLocked(peer)) {
        entry->closeBy = clock_() + limit;
    }
}

std::shared_ptr<ConnectionGate::Entry> ConnectionGate::enter(int fd, const Peer& peer) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
        if (entry->fd == -1 && entry->peer == peer) {
            if (entry->shed) {
                entries_.erase(entry);
                return nullptr;
            }
            entry->fd = fd;
            return entry;
        }
    }
    // Its admission has been forgotten (it took long to read): it counts from now.
    auto entry = std::make_shared<Entry>();
    entry->fd = fd;
    entry->peer = peer;
    entry->admitted = entry->lastAnswer = entry->lastByte = clock_();
    entries_.insert(entry);
    return entry;
}

void ConnectionGate::leave(const std::shared_ptr<Entry>& entry) {
    std::function<void()> dropped;
    {
        std::lock_guard lock(mutex_);
        releaseLargeLocked(*entry);
        dropped.swap(entry->onSettled);
        entries_.erase(entry);
    }
}

void ConnectionGate::readStarted(Entry& entry) {
    std::lock_guard lock(mutex_);
    entry.reading = true;
}

ConnectionGate::Decision ConnectionGate::received(Entry& entry, const char* data, std::size_t size) {
    Decision decision;
    std::string warning;
    {
        std::unique_lock lock(mutex_);
        const auto now = clock_();
        entry.reading = false;
        if (size == 0) {
            return decision;
        }
        entry.lastByte = now;
        RequestStreamReader& reader = entry.reader;
        std::uint64_t bodyBefore = reader.bodyBytes();
        // Where the request being read began in these bytes: what comes before it is whole requests.
        std::size_t requestStart = 0;
        for (std::size_t at = 0; at < size && decision.verdict == Verdict::Pass;) {
            const auto step = reader.read(data + at, size - at);
            at += step.consumed;
            switch (step.event) {
                case RequestStreamReader::Event::Started:
                    bodyBefore = 0;  // the reader counts the new request's body from zero
                    entry.headersStart = now;
                    entry.authorised = false;
                    requestStart = at;
                    if (limits_.pipelineDepth != 0 && entry.owed >= limits_.pipelineDepth) {
                        decision = Refuse(503,
                                          std::to_string(entry.owed) +
                                              " requests of this connection wait for their answers: send the "
                                              "next once they have come, or try again in 10 s",
                                          kRetryAfter);
                        warning = "HTTP connection " + ToString(entry.peer) +
                                  " answered 503: " + std::to_string(entry.owed) +
                                  " requests wait for their answers already";
                    }
                    break;
                case RequestStreamReader::Event::HeadersDone:
                    entry.windowStart = now;
                    entry.windowBytes = 0;
                    if (entry.owed == 0) {
                        entry.wholeSince = now;
                    }
                    bodyBefore = 0;
                    verifyUnlocked(lock, entry);
                    decision = declaredLocked(entry, warning);
                    if (decision.verdict == Verdict::Pass &&
                        reader.phase() == RequestStreamReader::Phase::Complete) {
                        wholeLocked(entry, now);
                    }
                    break;
                case RequestStreamReader::Event::FrameHeader:
                    if (limits_.wsFrameBytes != 0 && reader.frameLength() > limits_.wsFrameBytes) {
                        decision.verdict = Verdict::OversizeFrame;
                        warning = "Websocket connection " + ToString(entry.peer) + " closed: a frame of " +
                                  std::to_string(reader.frameLength()) + " bytes, more than " +
                                  std::to_string(limits_.wsFrameBytes);
                    }
                    break;
                case RequestStreamReader::Event::Malformed:
                    decision =
                        Refuse(400, "The request is outside the strict HTTP/1.1 grammar this server reads");
                    warning = "HTTP connection " + ToString(entry.peer) +
                              " answered 400: a request outside the strict grammar";
                    break;
                case RequestStreamReader::Event::MessageDone:
                    // Its body is read: the library holds it until the route has answered.
                    wholeLocked(entry, now);
                    releaseLargeLocked(entry);
                    break;
                case RequestStreamReader::Event::None:
                    break;
            }
        }
        entry.windowBytes += reader.bodyBytes() - bodyBefore;
        if (decision.verdict == Verdict::Pass && !entry.upgraded) {
            decision = costLocked(entry, warning);
        }
        if (decision.verdict == Verdict::Answer) {
            // The requests before the refused one are the library's to answer first.
            decision.passBytes = requestStart;
            entry.refusing = true;
            entry.wholeSince = now;
            releaseLargeLocked(entry);
        } else if (decision.verdict == Verdict::OversizeFrame) {
            entry.closeBy = now + kLastWordLimit;
        }
    }
    if (!warning.empty()) {
        tell(warning);
    }
    return decision;
}

void ConnectionGate::verifyUnlocked(std::unique_lock<std::mutex>& lock, Entry& entry) {
    const RequestStreamReader::Head head = entry.reader.head();
    entry.storedBody = limits_.storesBody && limits_.storesBody(head.method, head.path);
    entry.routeRefusal.reset();
    const bool verify = limits_.credentialsVerify && !head.authorization.empty();
    const bool check = entry.storedBody && limits_.storedBodyCheck;
    if (!verify && !check) {
        return;
    }
    lock.unlock();
    bool verified = false;
    std::optional<Refusal> refusal;
    try {
        verified = verify && limits_.credentialsVerify(head.authorization);
        if (check && (verified || !limits_.credentialsVerify)) {
            refusal = limits_.storedBodyCheck(head.method, head.path, head.contentLength.value_or(0));
        }
    } catch (const std::exception&) {
        verified = false;
        refusal.reset();
    }
    lock.lock();
    entry.authorised = verified;
    entry.trusted = entry.trusted || verified;
    if (verified) {
        trustLocked(entry.peer.address, clock_());
    }
    entry.routeRefusal = std::move(refusal);
}

void ConnectionGate::answering(Entry& entry) {
    std::lock_guard lock(mutex_);
    entry.lastAnswer = clock_();
    entry.served = true;
    if (entry.owed > 0) {
        entry.wholeSince = entry.lastAnswer;  // an answer is on its way
    }
}

void ConnectionGate::answered(const Peer& peer) {
    std::function<void()> then;
    {
        std::lock_guard lock(mutex_);
        Entry* entry = findLocked(peer);
        if (entry == nullptr || entry->owed == 0) {
            return;
        }
        --entry->owed;
        entry->wholeSince = clock_();  // the next owed answer's turn
        if (entry->owed == 0) {
            then.swap(entry->onSettled);
        }
    }
    if (then) {
        then();
    }
}

bool ConnectionGate::settled(Entry& entry, std::function<void()> then) {
    std::lock_guard lock(mutex_);
    if (entry.owed == 0) {
        return true;
    }
    entry.onSettled = std::move(then);
    return false;
}

void ConnectionGate::wholeLocked(Entry& entry, TimePoint now) {
    if (entry.owed++ == 0) {
        entry.wholeSince = now;
    }
}

std::uint64_t ConnectionGate::costOf(const Entry& entry) {
    return entry.reader.cost() + entry.owed * kOwedAnswerBytes;
}

void ConnectionGate::answerWritten(Entry& entry) {
    std::lock_guard lock(mutex_);
    entry.closeBy = clock_() + kLastWordLimit;
}

void ConnectionGate::sweep() {
    std::vector<std::string> warnings;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_();
        for (auto it = entries_.begin(); it != entries_.end();) {
            Entry& entry = **it;
            if (entry.fd == -1 && now - entry.admitted > kStartLimit) {
                it = entries_.erase(it);  // it never read: the library dropped it
                continue;
            }
            ++it;
            if (entry.shed) {
                continue;
            }
            if (entry.closeBy) {
                if (now > *entry.closeBy) {
                    shedLocked(entry);
                }
                continue;
            }
            if (entry.upgraded) {
                continue;
            }
            const auto phase = entry.reader.phase();
            if (entry.refusing || entry.owed > 0) {
                if (limits_.whole != Duration::zero() && now - entry.wholeSince > limits_.whole) {
                    shedLocked(entry);
                    warnings.push_back("HTTP connection " + ToString(entry.peer) +
                                       " closed: its request got no " + "answer within " +
                                       std::to_string(Seconds(limits_.whole)) + " s");
                }
                continue;
            }
            if (phase == RequestStreamReader::Phase::Idle || phase == RequestStreamReader::Phase::Complete) {
                if (entry.reading && limits_.idle != Duration::zero() &&
                    now - entry.lastAnswer > limits_.idle) {
                    shedLocked(entry);
                }
            } else if (phase == RequestStreamReader::Phase::Headers) {
                if (limits_.headers != Duration::zero() && now - entry.headersStart > limits_.headers) {
                    shedLocked(entry);
                    warnings.push_back("HTTP connection " + ToString(entry.peer) +
                                       " closed: its request headers were not whole within " +
                                       std::to_string(Seconds(limits_.headers)) + " s");
                }
            } else if (phase == RequestStreamReader::Phase::Body &&
                       limits_.bodyRateWindow != Duration::zero() &&
                       now - entry.windowStart >= limits_.bodyRateWindow) {
                const auto window = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.windowStart).count());
                if (entry.windowBytes * 1000 < limits_.minBodyRate * window) {
                    shedLocked(entry);
                    warnings.push_back("HTTP connection " + ToString(entry.peer) +
                                       " closed: its body came at " + Rate(entry.windowBytes, window) +
                                       " bytes/s, less than " + std::to_string(limits_.minBodyRate));
                } else {
                    entry.windowStart = now;
                    entry.windowBytes = 0;
                }
            }
        }
    }
    for (const auto& warning : warnings) {
        tell(warning);
    }
    tellOverdue();
}

bool ConnectionGate::trustedLocked(const std::string& address, TimePoint now) const {
    const auto it = trustedAddresses_.find(address);
    return it != trustedAddresses_.end() && now - it->second < kTrustWindow;
}

void ConnectionGate::trustLocked(const std::string& address, TimePoint now) {
    trustedAddresses_[address] = now;
    if (trustedAddresses_.size() > kTrustedAddresses) {
        auto oldest = trustedAddresses_.begin();
        for (auto it = trustedAddresses_.begin(); it != trustedAddresses_.end(); ++it) {
            if (it->second < oldest->second) {
                oldest = it;
            }
        }
        trustedAddresses_.erase(oldest);
    }
}

ConnectionGate::Entry* ConnectionGate::findLocked(const Peer& peer) const {
    for (const auto& entry : entries_) {
        if (entry->peer == peer) {
            return entry.get();
        }
    }
    return nullptr;
}

// What the headers declare, checked before the library reserves it.
ConnectionGate::Decision ConnectionGate::declaredLocked(Entry& entry, std::string& warning) {
    const auto& head = entry.reader.head();
    const std::uint64_t cap =
        limits_.routeBodyLimit ? limits_.routeBodyLimit(head.method, head.path) : limits_.largestBodyBytes;
    if (limits_.headerBytes != 0 && entry.reader.headerBytes() > limits_.headerBytes) {
        warning = "HTTP connection " + ToString(entry.peer) + " answered 431: headers of " +
                  std::to_string(entry.reader.headerBytes()) + " bytes";
        return HeadersTooLarge(head.method, limits_.headerBytes);
    }
    if (limits_.headerFields != 0 && entry.reader.fields() > limits_.headerFields) {
        warning = "HTTP connection " + ToString(entry.peer) + " answered 431: headers of " +
                  std::to_string(entry.reader.fields()) + " fields";
        return TooManyFields(head.method, limits_.headerFields);
    }
    if (head.method == "CONNECT") {
        // The library would take the rest of the connection for a tunnel, the gate for a body.
        warning = "HTTP connection " + ToString(entry.peer) + " answered 400: a CONNECT request";
        return Refuse(400, "CONNECT is not served here");
    }
    if (head.contentLength && cap != 0 && *head.contentLength > cap) {
        warning = "HTTP connection " + ToString(entry.peer) + " answered 413: " + head.method + " " +
                  head.path.substr(0, 200) + " declares " + std::to_string(*head.contentLength) +
                  " bytes, more than " + std::to_string(cap);
        return Refuse(413, "The body of " + std::to_string(*head.contentLength) +
                               " bytes is larger than the " + std::to_string(cap) +
                               " bytes this route takes");
    }
    if (entry.storedBody && head.chunked) {
        warning = "HTTP connection " + ToString(entry.peer) +
                  " answered 411: a chunked body for a route that stores its body as it arrives";
        return Refuse(411, "A chunked body is not taken here: send it with its Content-Length");
    }
    if (needsCredentialsLocked(entry) ||
        (entry.storedBody && limits_.credentialsVerify && !entry.authorised)) {
        warning = "HTTP connection " + ToString(entry.peer) + " answered 401: " + head.method + " " +
                  head.path.substr(0, 200) + " declares " + std::to_string(head.contentLength.value_or(0)) +
                  " bytes without credentials that verify";
        return Refuse(401);
    }
    if (entry.routeRefusal) {
        warning = "HTTP connection " + ToString(entry.peer) + " answered " +
                  std::to_string(entry.routeRefusal->status) + " at its headers: " + head.method + " " +
                  head.path.substr(0, 200) + " of " + std::to_string(head.contentLength.value_or(0)) +
                  " bytes";
        Decision refusal = Refuse(entry.routeRefusal->status);
        refusal.contentType = entry.routeRefusal->contentType;
        refusal.body = entry.routeRefusal->body;
        return refusal;
    }
    return {};
}

// A request that would cost more than an ordinary one and carries no credentials that verify.
bool ConnectionGate::needsCredentialsLocked(const Entry& entry) const {
    return limits_.credentialsVerify && !entry.authorised && limits_.ordinaryMessageBytes != 0 &&
           costOf(entry) > limits_.ordinaryMessageBytes;
}

// What the request being received costs the library, against the route's cap and the large places.
ConnectionGate::Decision ConnectionGate::costLocked(Entry& entry, std::string& warning) {
    const RequestStreamReader& reader = entry.reader;
    if (reader.phase() == RequestStreamReader::Phase::Idle) {
        return {};
    }
    const auto& head = reader.head();
    if (reader.phase() == RequestStreamReader::Phase::Headers) {
        if (limits_.headerBytes != 0 && reader.headerBytes() > limits_.headerBytes) {
            warning = "HTTP connection " + ToString(entry.peer) + " answered 431: headers of more than " +
                      std::to_string(limits_.headerBytes) + " bytes";
            return HeadersTooLarge(head.method, limits_.headerBytes);
        }
        if (limits_.headerFields != 0 && reader.fields() > limits_.headerFields) {
            warning = "HTTP connection " + ToString(entry.peer) + " answered 431: headers of more than " +
                      std::to_string(limits_.headerFields) + " fields";
            return TooManyFields(head.method, limits_.headerFields);
        }
    } else if (head.chunked) {
        const std::uint64_t cap = limits_.routeBodyLimit ? limits_.routeBodyLimit(head.method, head.path)
                                                         : limits_.largestBodyBytes;
        const std::uint64_t largest = limits_.largestBodyBytes + limits_.headerBytes;
        if (limits_.headerFields != 0 && reader.fields() > limits_.headerFields) {
            warning = "HTTP connection " + ToString(entry.peer) + " answered 431: trailers past " +
                      std::to_string(limits_.headerFields) + " fields";
            return TooManyFields(head.method, limits_.headerFields);
        }
        if ((cap != 0 && reader.bodyBytes() > cap) ||
            (limits_.largestBodyBytes != 0 && reader.cost() > largest)) {
            warning = "HTTP connection " + ToString(entry.peer) + " answered 413: a chunked body of " +
                      std::to_string(reader.bodyBytes()) + " bytes in " + std::to_string(reader.chunks()) +
                      " chunks";
            return Refuse(413,
                          "The chunked body is larger than the " +
                              std::to_string(cap != 0 ? std::min(cap, largest) : largest) +
                              " bytes this route takes, counted as it costs (three times its length and 48 "
                              "bytes per chunk)");
        }
    }
    if (entry.large || reader.phase() == RequestStreamReader::Phase::Complete ||
        limits_.ordinaryMessageBytes == 0 || costOf(entry) <= limits_.ordinaryMessageBytes) {
        return {};
    }
    if (needsCredentialsLocked(entry)) {
        warning = "HTTP connection " + ToString(entry.peer) + " answered 401: a chunked body of " +
                  std::to_string(reader.bodyBytes()) + " bytes without credentials that verify";
        return Refuse(401);
    }
    std::map<std::string, std::size_t> perAddress;
    std::size_t held = 0;
    for (const auto& other : entries_) {
        if (other->large) {
            ++perAddress[other->peer.address];
            ++held;
        }
    }
    const std::size_t own = perAddress[entry.peer.address];
    if (limits_.largeMessagesPerAddress != 0 && own >= limits_.largeMessagesPerAddress) {
        warning = "HTTP connection " + ToString(entry.peer) + " answered 503: its address sends " +
                  std::to_string(own) + " large requests already";
        return Refuse(
            503, "Your address sends " + std::to_string(own) + " large requests already: try again in 10 s",
            kRetryAfter);
    }
    if (held >= limits_.largeMessages) {
        // The slowest large request of the address holding the most, when it holds more than this one's.
        Entry* victim = nullptr;
        auto rank = [&](const Entry& e) {
            return std::make_tuple(perAddress[e.peer.address], TimePoint::max() - e.lastByte);
        };
        for (const auto& other : entries_) {
            if (other->large && !other->shed && perAddress[other->peer.address] > own &&
                (victim == nullptr || rank(*other) > rank(*victim))) {
                victim = other.get();
            }
        }
        if (victim == nullptr) {
            warning = "HTTP connection " + ToString(entry.peer) + " answered 503: " + std::to_string(held) +
                      " requests larger than " + std::to_string(limits_.ordinaryMessageBytes) +
                      " bytes are being received already";
            return Refuse(
                503, std::to_string(held) + " large requests are being received already: try again in 10 s",
                kRetryAfter);
        }
        warning = "HTTP connection " + ToString(victim->peer) +
                  " closed: its address holds the most large requests, a new one takes its place";
        shedLocked(*victim);
    }
    entry.large = true;
    ++largeCount_;
    return {};
}

// The connection a new one from that address replaces (only its own when its own are at their limit):
// one that got the gate's answer (a second ago or more) first; every connection that never carried
// credentials that verify before any that did; among them, of the
// address holding the most such connections, another address's before one's own on a tie; one whose
// request is not whole (its route may be running) before one whose is; one waiting for a request before
// one receiving one; one quiet for a while before one just made or just used; one that never carried a
// request before one kept alive after its answer; then the one quiet longest. Null: none to replace.
ConnectionGate::Entry* ConnectionGate::victimLocked(const std::string& address, bool ownOnly,
                                                    TimePoint now) const {
    std::map<std::string, std::size_t> perAddress;
    for (const auto& entry : entries_) {
        if (!entry->upgraded && !entry->shed) {
            ++perAddress[entry->peer.address + (entry->trusted ? " trusted" : "")];
        }
    }
    const auto rank = [&](const Entry& entry) {
        const auto phase = entry.reader.phase();
        const TimePoint last = std::max({entry.admitted, entry.lastByte, entry.lastAnswer});
        return std::make_tuple(entry.closeBy.has_value(), !entry.trusted,
                               perAddress[entry.peer.address + (entry.trusted ? " trusted" : "")],
                               entry.peer.address != address, !entry.refusing && entry.owed == 0,
                               phase == RequestStreamReader::Phase::Idle ||
                                   (phase == RequestStreamReader::Phase::Complete && entry.owed == 0),
                               now - last >= kFreshLimit, !entry.served, TimePoint::max() - last);
    };
    Entry* best = nullptr;
    for (const auto& entry : entries_) {
        // One that got the gate's answer a while ago has nothing more to say; before, the answer may
        // still be on its way.
        const bool closing = entry->closeBy && *entry->closeBy - kLastWordLimit + kFreshLimit > now;
        if (entry->upgraded || entry->shed || closing || (ownOnly && entry->peer.address != address)) {
            continue;
        }
        if (best == nullptr || rank(*entry) > rank(*best)) {
            best = entry.get();
        }
    }
    return best;
}

// The socket's own strand closes it once it sees the end; it stops counting now. The descriptor stays
// open until the socket has left the gate, which needs the mutex held here.
void ConnectionGate::shedLocked(Entry& entry) {
    entry.shed = true;
    releaseLargeLocked(entry);
    if (entry.fd != -1) {
        cut_(entry.fd);
    }
}

void ConnectionGate::releaseLargeLocked(Entry& entry) {
    if (entry.large) {
        entry.large = false;
        --largeCount_;
    }
}

}  // namespace qim::panel
