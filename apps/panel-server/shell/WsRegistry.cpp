/*
 * Keeps the open websockets and the count of reserved places under one mutex, and picks out the
 * connections to be closed. An upgrade calls reserve first and hands the place to add later, which
 * turns the reservation into an entry of the list. takeDue and pingAndTakeSilent only move entries
 * out; ending those connections is left to the caller, for which Shed is there. Pings and close
 * frames are sent after the lock is released.
 */
#include "apps/panel-server/shell/WsRegistry.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "apps/panel-server/shell/WebSocketSession.h"

namespace qim::panel {

namespace {

// What a client refused for want of room is told to wait: the k-th refusal kRetryFloor + k mod
// kRetrySpread seconds, so that tabs refused together come back spread over that many seconds.
constexpr unsigned kRetryFloor = 10;
constexpr unsigned kRetrySpread = 21;

}  // namespace

void WsRegistry::Shed(const Open& open, WsShedReason reason, std::uint64_t refusal) {
    WebSocketSession& connection = *open.connection;
    switch (reason) {
        case WsShedReason::Expired:
            connection.closeWith(WebSocketSession::kPolicyViolation, "Token expired");
            break;
        case WsShedReason::Full:
            // Refusals 0, 20 and 21 are told 10, 30 and 10 seconds.
            connection.closeWith(WebSocketSession::kTryAgainLater,
                                 "Too many websockets open, try again in " +
                                     std::to_string(kRetryFloor + refusal % kRetrySpread) + " s");
            break;
        case WsShedReason::Silent:
            connection.closeWith(WebSocketSession::kGoingAway, "No answer to pings");
            break;
        case WsShedReason::FrameTooLarge:
            connection.closeWith(WebSocketSession::kTooBig, "Frame too large");
            break;
    }
    if (open.route->onShed) {
        open.route->onShed(connection, reason);
    }
}

WsRegistry::Place WsRegistry::reserve() {
    std::lock_guard lock(mutex_);
    // Held places count too: with a limit of 10, 8 open and 2 reserved, the next upgrade gets an
    // empty place.
    if (limit_ != 0 && open_.size() + reserved_ >= limit_) {
        return {};
    }
    ++reserved_;
    return Place(this);
}

void WsRegistry::Place::reset() {
    // Emptying the place first makes a second reset, or the destructor after one, do nothing.
    if (WsRegistry* const registry = std::exchange(registry_, nullptr)) {
        std::lock_guard lock(registry->mutex_);
        --registry->reserved_;
    }
}

void WsRegistry::add(Open open, Place place) {
    std::lock_guard lock(mutex_);
    // Cleared by hand because reset would lock mutex_ again; the destructor then finds nothing to
    // give back, so reserved_ drops once.
    if (place.registry_ == this) {
        place.registry_ = nullptr;
        --reserved_;
    }
    open_.push_back(std::move(open));
}

std::vector<WsRegistry::Open> WsRegistry::pingAndTakeSilent(std::chrono::steady_clock::time_point now,
                                                            std::chrono::steady_clock::duration interval,
                                                            std::chrono::steady_clock::duration silence) {
    std::vector<Open> silent;
    std::vector<std::shared_ptr<WebSocketSession>> ping;
    {
        std::lock_guard lock(mutex_);
        const bool round = now - lastPing_ >= interval;
        if (round) {
            lastPing_ = now;
        }
        for (auto it = open_.begin(); it != open_.end();) {
            // Checked on every call, not just in a ping round; a connection silent for exactly the
            // limit stays.
            if (now - it->connection->lastHeard() > silence) {
                silent.push_back(std::move(*it));
                it = open_.erase(it);
                continue;
            }
            if (round) {
                // The copied pointer keeps the session alive for the ping if it is removed once
                // the lock is gone.
                ping.push_back(it->connection);
            }
            ++it;
        }
    }
    for (const auto& connection : ping) {
        connection->ping();
    }
    return silent;
}

void WsRegistry::remove(const WebSocketSession& connection) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(open_.begin(), open_.end(),
                                 [&](const Open& item) { return item.connection.get() == &connection; });
    // The entry may be gone already, taken out by takeDue, pingAndTakeSilent or closeAll.
    if (it != open_.end()) {
        open_.erase(it);
    }
}

std::vector<WsRegistry::Open> WsRegistry::takeDue(std::chrono::system_clock::time_point now) {
    std::vector<Open> due;
    std::lock_guard lock(mutex_);
    for (auto it = open_.begin(); it != open_.end();) {
        // Without a closeAt a connection is never due.
        if (it->closeAt && *it->closeAt <= now) {
            due.push_back(std::move(*it));
            it = open_.erase(it);
        } else {
            ++it;
        }
    }
    return due;
}

void WsRegistry::closeAll(std::chrono::milliseconds limit) {
    std::vector<Open> open;
    {
        std::lock_guard lock(mutex_);
        open.swap(open_);
    }
    // Shared with the callbacks, which may still run after the wait below has given up.
    auto left = std::make_shared<std::atomic<std::size_t>>(0);
    for (const auto& item : open) {
        // Counted before closeThen, since a callback running at once would otherwise take the
        // unsigned count below zero.
        ++*left;
        if (!item.connection->closeThen(WebSocketSession::kGoingAway, "Server stopping",
                                        [left] { --*left; })) {
            --*left;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (*left > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace qim::panel
