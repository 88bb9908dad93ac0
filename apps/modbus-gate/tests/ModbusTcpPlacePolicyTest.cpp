/*
 * Checks, row by row, which connection has to give way when a newcomer finds the places taken. A
 * row describes the places and the waiting connections by their ages; the test turns these into
 * time points before a fixed now, then asks giveWay() about the places and waiterGivingWay() about
 * the extra places. The two answers are independent: a row may refuse the newcomer a place and
 * still let it displace a waiter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "apps/modbus-gate/ModbusTcpPlacePolicy.h"

namespace qim::modbusgate::testing {
namespace {

using namespace std::chrono_literals;
using Reason = ModbusTcpPlacePolicy::Reason;

// One taken place: its host, how long it has been open, and how long ago its last request was
// answered (its poll period, as far as the policy can tell); none for a connection never served.
struct Taken {
    // Places are counted per host by this text, and the newcomer's own host is compared with it.
    const char* host;
    std::chrono::seconds open;
    // Where this is none, the opening time stands in for it within a host's share: a connection
    // open for 5 s and never served ranks as served 5 s ago, so its neighbour served 8 s ago goes
    // first.
    std::optional<std::chrono::seconds> served;
};

// One newcomer in an extra place: how long ago it connected, and whether any byte of it came.
struct Waiting {
    // In milliseconds because the bound for waiters is short: one silent for 300 ms is kept, one
    // silent for 3000 ms goes.
    std::chrono::milliseconds open;
    // A waiter that has sent something is kept however long it waits, as the row with 9000 ms
    // shows.
    bool sent;
};

// Rows are filled in by position, and the defaults let most of them stop after goes or why. A row
// that sets waiting must also spell out why and asked, even where why is not compared.
struct PlaceCase {
    const char* name;
    std::vector<Taken> places;
    const char* newcomer;
    // The place that gives way, and why; none when the newcomer is refused.
    std::optional<std::size_t> goes;
    // Compared only when goes holds an index; in rows that refuse the newcomer the value is a
    // filler.
    Reason why = Reason::NeverServed;
    // Whether a request of the newcomer has been answered yet.
    bool asked = true;
    // Every extra place held: by whom, and the waiter that gives way to the newcomer (none: it is
    // refused).
    std::vector<Waiting> waiting = {};
    // An index into waiting, not into places.
    std::optional<std::size_t> waiterGoes = std::nullopt;
};

// Open for an hour and served a second ago, so it is neither past the grace nor past the silence
// bound. Such a place can be lost only through its host's share.
const Taken kPoller{"10.0.0.1", 3600s, 1s};

// The rows fix an order: first a connection never served and open for more than 10 s, then a place
// from a host's share, then one silent for more than 15 min. A host gives up a place only if it
// holds at least two more than the newcomer's host: 3 against 1 becomes 2 and 2, while 2 against 1
// would merely swap the two. With 2+2+1 and a newcomer holding none, both larger hosts qualify,
// and the place served 40 s ago goes before the one served 30 s ago. A newcomer not yet answered
// can claim no share.
const PlaceCase kPlaceCases[] = {
    {"five pollers at 1 s of one host, a scanner of that host",
     {kPoller, kPoller, kPoller, kPoller, kPoller},
     "10.0.0.1",
     std::nullopt},
    {"four pollers at 1 s and a BMS at 90 s, a newcomer of their host",
     {kPoller, kPoller, kPoller, kPoller, {"10.0.0.1", 3600s, 89s}},
     "10.0.0.1",
     std::nullopt},
    {"a BMS at 5 min beside pollers of other hosts, a scanner of a new host",
     {{"10.0.0.9", 3600s, 299s},
      {"10.0.0.2", 3600s, 5s},
      {"10.0.0.3", 3600s, 5s},
      {"10.0.0.4", 3600s, 5s},
      {"10.0.0.5", 3600s, 5s}},
     "10.0.0.7",
     std::nullopt},
    {"a BMS silent for 15 min exactly keeps its place",
     {{"10.0.0.9", 3600s, 900s},
      {"10.0.0.2", 3600s, 5s},
      {"10.0.0.3", 3600s, 5s},
      {"10.0.0.4", 3600s, 5s},
      {"10.0.0.5", 3600s, 5s}},
     "10.0.0.7",
     std::nullopt},
    {"a client silent for longer than 15 min gives way",
     {{"10.0.0.2", 3600s, 5s},
      {"10.0.0.9", 3600s, 901s},
      {"10.0.0.3", 3600s, 5s},
      {"10.0.0.4", 3600s, 5s},
      {"10.0.0.5", 3600s, 5s}},
     "10.0.0.7",
     1,
     Reason::Idle},
    {"of two silent past the bound, the one served longest ago",
     {{"10.0.0.2", 7200s, 1000s},
      {"10.0.0.9", 7200s, 3000s},
      {"10.0.0.3", 3600s, 5s},
      {"10.0.0.4", 3600s, 5s},
      {"10.0.0.5", 3600s, 5s}},
     "10.0.0.7",
     1,
     Reason::Idle},
    {"a connection that never asked anything, open 11 s, gives way to a newcomer of its own host",
     {kPoller, kPoller, {"10.0.0.1", 11s, std::nullopt}, kPoller, kPoller},
     "10.0.0.1",
     2,
     Reason::NeverServed},
    {"a connection that never asked anything keeps its place for its first 10 s",
     {kPoller, kPoller, {"10.0.0.1", 10s, std::nullopt}, kPoller, kPoller},
     "10.0.0.1",
     std::nullopt},
    {"of two that never asked anything, the one open longest",
     {kPoller, {"10.0.0.6", 20s, std::nullopt}, kPoller, {"10.0.0.6", 40s, std::nullopt}, kPoller},
     "10.0.0.1",
     3,
     Reason::NeverServed},
    {"one that never asked anything goes before a share or a silence",
     {{"10.0.0.1", 3600s, 20s},
      {"10.0.0.1", 3600s, 2s},
      {"10.0.0.9", 3600s, 2000s},
      {"10.0.0.3", 12s, std::nullopt},
      {"10.0.0.4", 3600s, 1s}},
     "10.0.0.7",
     3,
     Reason::NeverServed},
    {"one host holding all five at 25 s, a newcomer of another host takes the least recently served",
     {{"10.0.0.1", 3600s, 3s},
      {"10.0.0.1", 3600s, 24s},
      {"10.0.0.1", 3600s, 12s},
      {"10.0.0.1", 3600s, 20s},
      {"10.0.0.1", 3600s, 7s}},
     "10.0.0.2",
     1,
     Reason::AddressShare},
    {"of two hosts holding several, the one holding most gives way",
     {{"10.0.0.1", 3600s, 50s},
      {"10.0.0.1", 3600s, 40s},
      {"10.0.0.2", 3600s, 2s},
      {"10.0.0.2", 3600s, 3s},
      {"10.0.0.2", 3600s, 1s}},
     "10.0.0.3",
     3,
     Reason::AddressShare},
    {"a share goes before a silence past the bound",
     {{"10.0.0.1", 3600s, 1s},
      {"10.0.0.1", 3600s, 2s},
      {"10.0.0.9", 3600s, 1200s},
      {"10.0.0.3", 3600s, 1s},
      {"10.0.0.4", 3600s, 1s}},
     "10.0.0.7",
     1,
     Reason::AddressShare},
    {"a host holding three gives one to a host holding one",
     {{"10.0.0.1", 3600s, 1s},
      {"10.0.0.2", 3600s, 2s},
      {"10.0.0.1", 3600s, 9s},
      {"10.0.0.3", 3600s, 1s},
      {"10.0.0.1", 3600s, 4s}},
     "10.0.0.2",
     2,
     Reason::AddressShare},
    {"a host holding two gives none to a host holding one: the place would only change hands back",
     {{"10.0.0.1", 3600s, 1s},
      {"10.0.0.2", 3600s, 2s},
      {"10.0.0.1", 3600s, 9s},
      {"10.0.0.3", 3600s, 1s},
      {"10.0.0.4", 3600s, 4s}},
     "10.0.0.2",
     std::nullopt},
    {"within a host's share, a connection in its grace counts as served when it opened",
     {{"10.0.0.1", 3600s, 8s},
      {"10.0.0.1", 5s, std::nullopt},
      {"10.0.0.1", 3600s, 1s},
      {"10.0.0.3", 3600s, 1s},
      {"10.0.0.4", 3600s, 1s}},
     "10.0.0.2",
     0,
     Reason::AddressShare},
    {"hosts 2+2+1, a newcomer from a 4th address that has not asked yet: nobody goes",
     {{"10.0.0.1", 3600s, 30s},
      {"10.0.0.1", 3600s, 2s},
      {"10.0.0.2", 3600s, 40s},
      {"10.0.0.2", 3600s, 3s},
      {"10.0.0.3", 3600s, 1s}},
     "10.0.0.4",
     std::nullopt,
     Reason::NeverServed,
     false},
    {"hosts 2+2+1, a newcomer from a 4th address after its first answered request: the least recently "
     "served place of a 2-place host",
     {{"10.0.0.1", 3600s, 30s},
      {"10.0.0.1", 3600s, 2s},
      {"10.0.0.2", 3600s, 40s},
      {"10.0.0.2", 3600s, 3s},
      {"10.0.0.3", 3600s, 1s}},
     "10.0.0.4",
     2,
     Reason::AddressShare},
    {"one host holding all five, a newcomer of another host that has not asked yet: nobody goes",
     {kPoller, kPoller, kPoller, kPoller, kPoller},
     "10.0.0.2",
     std::nullopt,
     Reason::NeverServed,
     false},
    {"a newcomer that has not asked yet still takes the place of one that never asked past its grace",
     {{"10.0.0.1", 3600s, 1s},
      {"10.0.0.1", 3600s, 2s},
      {"10.0.0.2", 30s, std::nullopt},
      {"10.0.0.3", 3600s, 1s},
      {"10.0.0.4", 3600s, 1s}},
     "10.0.0.7",
     2,
     Reason::NeverServed,
     false},
    {"a newcomer that has not asked yet still takes the place of one silent past the bound, before any "
     "share",
     {{"10.0.0.1", 3600s, 1s},
      {"10.0.0.1", 3600s, 2s},
      {"10.0.0.9", 3600s, 1200s},
      {"10.0.0.3", 3600s, 1s},
      {"10.0.0.4", 3600s, 1s}},
     "10.0.0.7",
     2,
     Reason::Idle,
     false},
    {"every extra place held, one by a connection that has sent nothing for 3 s: it gives way to the "
     "newcomer of another host, and no poller does",
     {kPoller, kPoller, kPoller, kPoller, kPoller},
     "10.0.0.7",
     std::nullopt,
     Reason::NeverServed,
     false,
     {{3000ms, false}, {200ms, true}},
     0},
    {"of two that have sent nothing, the one waiting longest",
     {kPoller, kPoller, kPoller, kPoller, kPoller},
     "10.0.0.7",
     std::nullopt,
     Reason::NeverServed,
     false,
     {{1500ms, false}, {9000ms, false}},
     1},
    {"a connection that has just come may still ask, one that has sent bytes is asking: the newcomer is "
     "refused",
     {kPoller, kPoller, kPoller, kPoller, kPoller},
     "10.0.0.7",
     std::nullopt,
     Reason::NeverServed,
     false,
     {{300ms, false}, {9000ms, true}},
     std::nullopt},
};

// Every row goes through both questions, including rows without waiters, where the second answer
// must be none.
TEST(ModbusTcpPlacePolicy, WhoGivesWayToANewcomer) {
    // Far enough from the clock's epoch that the longest age in the table, 7200 s, still gives a
    // time after it.
    const auto now = std::chrono::steady_clock::time_point{} + 100h;
    // The clock stands still, which makes the exact edges testable: 900 s of silence keeps a place
    // and 901 s loses it, 10 s without a request keeps it and 11 s loses it. One const policy
    // serves all rows, so no row can depend on an earlier one.
    const ModbusTcpPlacePolicy policy([&] { return now; });
    for (const auto& c : kPlaceCases) {
        SCOPED_TRACE(c.name);
        std::vector<ModbusTcpPlacePolicy::Place> places;
        for (const auto& taken : c.places) {
            // Ages become time points: open 3600 s and served 901 s ago turns into now - 3600 s
            // and now - 901 s. A missing age stays missing and does not become a time of zero,
            // since never served is a case of its own.
            places.push_back({taken.host, now - taken.open,
                              taken.served ? std::optional(now - *taken.served) : std::nullopt});
        }
        const auto choice = policy.giveWay(places, c.newcomer, c.asked);
        // Both sides must agree on whether anyone goes before goes is dereferenced below. A
        // mismatch ends the whole test, so later rows are then not run; the trace names the row.
        ASSERT_EQ(choice.has_value(), c.goes.has_value());
        if (choice) {
            // The index refers to the order in which the row lists its places, which the loop
            // above keeps.
            EXPECT_EQ(choice->index, *c.goes);
            EXPECT_EQ(choice->reason, c.why);
        }
        std::vector<ModbusTcpPlacePolicy::Waiter> waiters;
        for (const auto& waiting : c.waiting) {
            waiters.push_back({now - waiting.open, waiting.sent});
        }
        // Compares optionals, so index 0 and nobody giving way stay distinct.
        EXPECT_EQ(policy.waiterGivingWay(waiters), c.waiterGoes);
    }
}

}  // namespace
}  // namespace qim::modbusgate::testing
