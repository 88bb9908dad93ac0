#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace qim::modbusgate {

// Who gives way when every Modbus TCP place is taken and another client connects. A place is judged by
// the requests it had answered, never by bytes, so that a trickle holds nothing:
// 1. a connection that never completed a request (a port scan, a health check) once it had kGrace to
//    send one, the one open longest first;
// 2. else, once a request of the newcomer has been answered, the least recently served place of an
//    address holding at least two places more than the newcomer's, so that one host cannot keep every
//    other out while nobody's place changes hands back and forth (a newcomer of that same address takes
//    nothing). A newcomer that has not asked anything takes nothing by this rule: a connection that
//    comes and goes (a scan, a health check) closes no poller;
// 3. else a place whose last answer is older than kIdleBound, far above the poll period of a building
//    management system (minutes), the one served longest ago first;
// otherwise nobody: the newcomer is refused. A newcomer that may take a place by rule 2 waits for its
// first answer in an extra place; when every extra place is held, the waiter that has sent nothing for
// kAskTime gives way to it (waiterGivingWay), so that connections that never ask cannot keep out one
// that does. Decides on its clock only; the caller closes.
class ModbusTcpPlacePolicy {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr std::chrono::seconds kGrace{10};
    static constexpr std::chrono::minutes kIdleBound{15};
    // A client that asks sends its first request as soon as it is connected; one in an extra place that
    // has sent nothing for this long gives way to the next newcomer. Long enough for a request that
    // crosses a slow link, short beside the grace.
    static constexpr std::chrono::seconds kAskTime{1};

    // One taken place: the peer's address without its port, when it connected and when a request of it
    // was last answered (none yet: empty).
    struct Place {
        std::string_view host;
        TimePoint openedAt;
        std::optional<TimePoint> lastServed;
    };
    enum class Reason { NeverServed, AddressShare, Idle };
    struct Choice {
        std::size_t index;  // into the places given
        Reason reason;
    };

    // One newcomer in an extra place: when it connected, and whether any byte of it has come.
    struct Waiter {
        TimePoint openedAt;
        bool sentAnything = false;
    };

    explicit ModbusTcpPlacePolicy(Clock clock);

    // The place that gives way to a newcomer from newcomerHost, and why; empty when nobody does (yet:
    // newcomerAnswered tells whether a request of the newcomer has been answered).
    std::optional<Choice> giveWay(std::span<const Place> places, std::string_view newcomerHost,
                                  bool newcomerAnswered) const;
    // Every extra place is held and another newcomer would wait in one: the waiter (an index into those
    // given) that gives way to it, the one waiting longest of those that have sent nothing for kAskTime;
    // empty when none does (the newcomer is refused).
    std::optional<std::size_t> waiterGivingWay(std::span<const Waiter> waiters) const;

private:
    Clock clock_;
};

}  // namespace qim::modbusgate
