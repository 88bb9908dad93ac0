#include "apps/panel-server/shell/ConnectionGate.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

namespace qim::panel {

ConnectionGate::ConnectionGate(const foundation::AbsLogger& logger, Limits limits, Clock clock)
    : logger_(logger),
      limits_(limits),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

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

std::shared_ptr<ConnectionGate::Entry> ConnectionGate::admit(const Peer& peer, std::function<void()> close,
                                                             bool speaking) {
    std::string shedPeer;
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_();
        std::map<std::string, std::size_t> perAddress;
        std::size_t live = 0;
        for (const auto& other : entries_) {
            if (!other->upgraded && !other->shed) {
                ++perAddress[other->peer.address];
                ++live;
            }
        }
        const bool ownFull =
            limits_.connectionsPerAddress != 0 && perAddress[peer.address] >= limits_.connectionsPerAddress;
        if (ownFull || (limits_.connections != 0 && live >= limits_.connections)) {
            Entry* victim = victimLocked(peer.address, ownFull, now);
            if (victim == nullptr) {
                return nullptr;
            }
            shedLocked(*victim);
            shedPeer = ToString(victim->peer);
        }
        entry = std::make_shared<Entry>();
        entry->peer = peer;
        entry->admitted = entry->lastActive = now;
        entry->speaking = speaking;
        entry->trusted = trustedLocked(peer.address, now);
        entry->close = std::move(close);
        entries_.insert(entry);
    }
    if (!shedPeer.empty()) {
        logger_.debug("HTTP connection " + shedPeer +
                      " closed: the connections are full, a new client takes its place");
    }
    return entry;
}

void ConnectionGate::leave(const std::shared_ptr<Entry>& entry) {
    std::function<void()> close;
    {
        std::lock_guard lock(mutex_);
        releaseLargeLocked(*entry);
        close.swap(entry->close);
        entries_.erase(entry);
    }
}

void ConnectionGate::phase(Entry& entry, Phase phase) {
    std::lock_guard lock(mutex_);
    entry.lastActive = clock_();
    if (phase == Phase::Closing && entry.phase != Phase::Closing) {
        entry.closingSince = entry.lastActive;
    }
    if (phase != Phase::Waiting) {
        entry.served = entry.served || phase == Phase::Handling;
    }
    entry.phase = phase;
}

void ConnectionGate::active(Entry& entry) {
    std::lock_guard lock(mutex_);
    entry.lastActive = clock_();
    entry.speaking = true;
}

void ConnectionGate::verified(Entry& entry) {
    std::lock_guard lock(mutex_);
    entry.trusted = entry.verified = true;
    trustLocked(entry.peer.address, clock_());
}

void ConnectionGate::headersPassed(Entry& entry) {
    std::lock_guard lock(mutex_);
    entry.headed = true;
}

void ConnectionGate::upgraded(Entry& entry) {
    std::lock_guard lock(mutex_);
    entry.upgraded = true;
    releaseLargeLocked(entry);
}

void ConnectionGate::releaseLargePlace(Entry& entry) {
    std::lock_guard lock(mutex_);
    releaseLargeLocked(entry);
}

bool ConnectionGate::holdsLargePlace(const Entry& entry) {
    std::lock_guard lock(mutex_);
    return entry.large;
}

std::optional<std::string> ConnectionGate::takeLargePlace(Entry& entry) {
    std::string warning;
    std::optional<std::string> refusal;
    {
        std::lock_guard lock(mutex_);
        if (entry.large || limits_.largeMessages == 0) {
            entry.large = limits_.largeMessages != 0;
            return std::nullopt;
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
            refusal =
                "Your address sends " + std::to_string(own) + " large requests already: try again in 10 s";
        } else if (held >= limits_.largeMessages) {
            // The slowest large request of the address holding the most, when it holds more than this one's.
            Entry* victim = nullptr;
            auto rank = [&](const Entry& e) {
                return std::make_tuple(perAddress[e.peer.address], TimePoint::max() - e.lastActive);
            };
            for (const auto& other : entries_) {
                if (other->large && !other->shed && perAddress[other->peer.address] > own &&
                    (victim == nullptr || rank(*other) > rank(*victim))) {
                    victim = other.get();
                }
            }
            if (victim == nullptr) {
                warning = "HTTP connection " + ToString(entry.peer) +
                          " answered 503: " + std::to_string(held) +
                          " large requests are being received already";
                refusal =
                    std::to_string(held) + " large requests are being received already: try again in 10 s";
            } else {
                warning = "HTTP connection " + ToString(victim->peer) +
                          " closed: its address holds the most large requests, a new one takes its place";
                shedLocked(*victim);
            }
        }
        if (!refusal) {
            entry.large = true;
        }
    }
    if (!warning.empty()) {
        tell(warning);
    }
    return refusal;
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

// The connection a new one from that address replaces (only its own when its own are at their limit):
// one that got its last answer (a second ago or more) first; every connection that never carried
// credentials that verify (itself or its address lately) before any that did; among them, of the address
// holding the most such connections, another address's before one's own on a tie; within the address,
// one whose own requests never carried credentials before one whose did (an address's trust shelters it
// only from other addresses); one whose route is not running before one whose is; one waiting for a
// request before one receiving one; one quiet for a while before one just made or just used; one that
// never carried a request before one kept alive after its answer; then the one quiet longest. An upload
// under way with credentials that verify is never replaced: the newcomer has shown none yet; nor is a
// connection of the newcomer's address not yet through its first headers whose request has begun to come
// (until Limits::arrival after its admission), or that was admitted within kFreshLimit (the newest goes
// first: the newcomer). So whether a client's new connection keeps its place does not depend on how soon
// a busy server reads what it sent. Null: none to replace.
ConnectionGate::Entry* ConnectionGate::victimLocked(const std::string& address, bool ownOnly,
                                                    TimePoint now) const {
    std::map<std::string, std::size_t> perAddress;
    for (const auto& entry : entries_) {
        if (!entry->upgraded && !entry->shed) {
            ++perAddress[entry->peer.address + (entry->trusted ? " trusted" : "")];
        }
    }
    const auto rank = [&](const Entry& entry) {
        const TimePoint last = std::max(entry.admitted, entry.lastActive);
        return std::make_tuple(entry.phase == Phase::Closing, !entry.trusted,
                               perAddress[entry.peer.address + (entry.trusted ? " trusted" : "")],
                               entry.peer.address != address, !entry.verified, entry.phase != Phase::Handling,
                               entry.phase == Phase::Waiting, now - last >= kFreshLimit, !entry.served,
                               TimePoint::max() - last);
    };
    Entry* best = nullptr;
    for (const auto& entry : entries_) {
        // One that got its last answer a while ago has nothing more to say; before, the answer may
        // still be on its way.
        const bool closing = entry->phase == Phase::Closing && now - entry->closingSince < kFreshLimit;
        // Just admitted, its first request on its way: a newcomer of its address has shown no more.
        const bool arriving =
            entry->peer.address == address && !entry->headed && !entry->served &&
            entry->phase != Phase::Closing &&
            now - entry->admitted <
                (entry->speaking ? std::max<Duration>(limits_.arrival, kFreshLimit) : Duration(kFreshLimit));
        if (entry->upgraded || entry->shed || closing || arriving || (entry->verified && entry->large) ||
            (ownOnly && entry->peer.address != address)) {
            continue;
        }
        if (best == nullptr || rank(*entry) > rank(*best)) {
            best = entry.get();
        }
    }
    return best;
}

// The connection's own strand closes it; it stops counting now.
void ConnectionGate::shedLocked(Entry& entry) {
    entry.shed = true;
    releaseLargeLocked(entry);
    if (entry.close) {
        entry.close();
    }
}

void ConnectionGate::releaseLargeLocked(Entry& entry) { entry.large = false; }

}  // namespace qim::panel
