/*
 * Looks for a client to drop in three passes over the places, each a scan that keeps the best
 * index so far, and the first pass to find one decides. Neither method changes anything or closes
 * a connection. Each reads the clock once per call, so that all entries are judged at the same
 * instant. A returned index refers to the span passed in, so it holds only while the caller keeps
 * that order.
 */
#include "apps/modbus-gate/ModbusTcpPlacePolicy.h"

#include <algorithm>
#include <utility>

namespace qim::modbusgate {

namespace {

std::size_t PlacesOf(std::span<const ModbusTcpPlacePolicy::Place> places, std::string_view host) {
    return static_cast<std::size_t>(std::count_if(
        places.begin(), places.end(), [&](const ModbusTcpPlacePolicy::Place& p) { return p.host == host; }));
}

}  // namespace

ModbusTcpPlacePolicy::ModbusTcpPlacePolicy(Clock clock) : clock_(std::move(clock)) {}

std::optional<ModbusTcpPlacePolicy::Choice> ModbusTcpPlacePolicy::giveWay(std::span<const Place> places,
                                                                          std::string_view newcomerHost,
                                                                          bool newcomerAnswered) const {
    const TimePoint now = clock_();
    std::optional<std::size_t> neverServed;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const auto& place = places[i];
        // Strict comparisons: a place open for exactly kGrace is still spared, and of equal ages
        // the lower index wins.
        if (!place.lastServed && now - place.openedAt > kGrace &&
            (!neverServed || place.openedAt < places[*neverServed].openedAt)) {
            neverServed = i;
        }
    }
    if (neverServed) {
        return Choice{*neverServed, Reason::NeverServed};
    }

    // A place still in its grace counts as served when it opened: it is the newest of its address.
    const auto lastSeen = [&](std::size_t i) { return places[i].lastServed.value_or(places[i].openedAt); };
    const std::size_t newcomerHolds = PlacesOf(places, newcomerHost);
    std::optional<std::size_t> shared;
    std::size_t sharedHolds = 0;
    for (std::size_t i = 0; newcomerAnswered && i < places.size(); ++i) {
        const std::size_t holds = PlacesOf(places, places[i].host);
        // The gap of two keeps a swap from being reversed: holdings of 2 and 0 become 1 and 1,
        // whereas 1 and 0 would just become 0 and 1. Places of the newcomer's own address fail
        // this test too.
        if (holds < newcomerHolds + 2) {
            continue;
        }
        if (!shared || holds > sharedHolds || (holds == sharedHolds && lastSeen(i) < lastSeen(*shared))) {
            shared = i;
            sharedHolds = holds;
        }
    }
    if (shared) {
        return Choice{*shared, Reason::AddressShare};
    }

    std::optional<std::size_t> idle;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const auto& served = places[i].lastServed;
        // idle is set only to places that have a lastServed, so the dereference has a value.
        if (served && now - *served > kIdleBound && (!idle || *served < *places[*idle].lastServed)) {
            idle = i;
        }
    }
    if (idle) {
        return Choice{*idle, Reason::Idle};
    }
    return std::nullopt;
}

std::optional<std::size_t> ModbusTcpPlacePolicy::waiterGivingWay(std::span<const Waiter> waiters) const {
    const TimePoint now = clock_();
    std::optional<std::size_t> silent;
    for (std::size_t i = 0; i < waiters.size(); ++i) {
        const auto& waiter = waiters[i];
        // Unlike the bounds in giveWay, this one is inclusive: a waiter silent for exactly
        // kAskTime qualifies.
        if (!waiter.sentAnything && now - waiter.openedAt >= kAskTime &&
            (!silent || waiter.openedAt < waiters[*silent].openedAt)) {
            silent = i;
        }
    }
    return silent;
}

}  // namespace qim::modbusgate
