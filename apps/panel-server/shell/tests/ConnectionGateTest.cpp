// The front door's admission, without sockets: connections are entries whose closers the test records,
// and time is a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "apps/panel-server/shell/ConnectionGate.h"
#include "testing/RecordingLogger.h"

namespace qim::panel {
namespace {

using std::chrono::seconds;
using Phase = ConnectionGate::Phase;

class ConnectionGateTest : public ::testing::Test {
protected:
    using Connection = std::shared_ptr<ConnectionGate::Entry>;

    void make(ConnectionGate::Limits limits) {
        gate = std::make_unique<ConnectionGate>(log, limits, [this] { return now; });
    }
    // A connection from the address that the gate admitted; null when it was refused. speaking: its
    // request's first bytes waited to be read when it was admitted.
    Connection open(const std::string& address, bool speaking = false) {
        const std::uint16_t port = nextPort++;
        return gate->admit(
            {address, port}, [this, port] { cut.insert(port); }, speaking);
    }
    // A request answered and its connection kept alive, waiting for the next.
    void served(const Connection& connection, bool token = false) {
        gate->phase(*connection, Phase::Receiving);
        if (token) {
            gate->verified(*connection);
        }
        gate->phase(*connection, Phase::Handling);
        gate->phase(*connection, Phase::Waiting);
    }
    bool isCut(const Connection& connection) const { return cut.count(connection->peer.port) != 0; }

    testing::RecordingLogger log;
    ConnectionGate::TimePoint now{seconds(1000)};
    std::set<std::uint16_t> cut;
    std::unique_ptr<ConnectionGate> gate;
    std::uint16_t nextPort = 40000;
};

// When the connections are full, a new one takes the place of the idlest connection of the address
// holding the most; a new address always gets in.
TEST_F(ConnectionGateTest, AFullGateReplacesTheIdlestOfTheAddressHoldingMost) {
    make({4, 3, 0, 0});
    const auto a1 = open("10.0.0.1");
    const auto a2 = open("10.0.0.1");
    const auto a3 = open("10.0.0.1");
    const auto b1 = open("10.0.0.2");
    served(a1);
    served(a3);
    now += seconds(1);
    served(a3);                          // a1 is now the quietest of the kept-alive
    gate->phase(*a2, Phase::Receiving);  // receiving a request: after the waiting ones

    const auto c1 = open("10.0.0.3");  // full: 10.0.0.1 holds the most
    ASSERT_TRUE(c1);
    EXPECT_TRUE(isCut(a1));
    EXPECT_FALSE(isCut(a2) || isCut(a3) || isCut(b1));

    // 10.0.0.1 still holds the most: a new one of its own replaces one of its own; the others stay.
    const auto a4 = open("10.0.0.1");
    ASSERT_TRUE(a4);
    EXPECT_TRUE(isCut(a3));
    EXPECT_FALSE(isCut(b1) || isCut(c1));

    // Every route runs: one of the address holding the most is replaced all the same (a newcomer always
    // gets in).
    for (const auto* c : {&a2, &b1, &c1, &a4}) {
        gate->phase(**c, Phase::Handling);
    }
    EXPECT_TRUE(open("10.0.0.5"));
    EXPECT_TRUE(isCut(a2) || isCut(a4));
    EXPECT_FALSE(isCut(b1) || isCut(c1));
}

// Connections that carried credentials that verify are replaced only once no other is left; among
// them, the newcomer's own address loses only when it holds more than every other.
TEST_F(ConnectionGateTest, ConnectionsWithCredentialsAreReplacedLast) {
    make({5, 0, 0, 0});
    const auto op1 = open("10.0.0.1");
    const auto op2 = open("10.0.0.1");
    const auto op3 = open("10.0.0.1");
    const auto other = open("10.0.0.2");
    const auto badToken = open("10.0.0.3");
    for (const auto* c : {&op1, &op2, &op3}) {
        served(*c, true);
    }
    served(other);
    served(badToken);
    now += seconds(5);

    // The operator's address holds the most, but its connections carried a token.
    const auto op4 = open("10.0.0.1");
    ASSERT_TRUE(op4);
    EXPECT_TRUE(isCut(other) || isCut(badToken));
    EXPECT_FALSE(isCut(op1) || isCut(op2) || isCut(op3));
    const auto newcomer = open("10.0.0.4");
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(isCut(other) && isCut(badToken));
    EXPECT_FALSE(isCut(op1) || isCut(op2) || isCut(op3) || isCut(op4));

    // Every connection left carried credentials: the address holding the most of them gives one up.
    served(op4, true);
    served(newcomer, true);
    now += seconds(5);
    const auto second = open("10.0.0.4");
    ASSERT_TRUE(second);
    EXPECT_FALSE(isCut(newcomer));  // 10.0.0.1 holds four trusted connections, 10.0.0.4 one
    EXPECT_EQ(isCut(op1) + isCut(op2) + isCut(op3) + isCut(op4), 1);
}

// An address's trust keeps its tokenless connections against other addresses only: within the address,
// the ones that never carried a token go first, whatever they are doing, and an upload under way with a
// token never goes for a newcomer.
TEST_F(ConnectionGateTest, WithinAnAddressConnectionsWithoutATokenGoFirst) {
    make({5, 4, 2, 2});
    const auto browser = open("10.0.0.5");
    served(browser, true);
    const auto upload = open("10.0.0.5");
    gate->phase(*upload, Phase::Receiving);
    gate->verified(*upload);
    ASSERT_FALSE(gate->takeLargePlace(*upload));
    const auto stalled = open("10.0.0.5");     // headers begun, never ended
    const auto notReading = open("10.0.0.5");  // its answer is not taken
    ASSERT_TRUE(stalled->trusted && notReading->trusted);
    gate->phase(*stalled, Phase::Receiving);
    gate->phase(*notReading, Phase::Handling);
    const auto stranger = open("10.0.0.6");
    now += seconds(5);

    // The address is full: its own tokenless connections make room for the browser's next ones (which
    // show their token at once), the stranger's stays.
    const auto second = open("10.0.0.5");
    ASSERT_TRUE(second);
    served(second, true);
    const auto third = open("10.0.0.5");
    ASSERT_TRUE(third);
    served(third, true);
    EXPECT_TRUE(isCut(stalled) && isCut(notReading));
    EXPECT_FALSE(isCut(browser) || isCut(upload) || isCut(stranger));

    // The gate is full: the stranger, untrusted, goes before any of the trusted address.
    const auto other = open("10.0.0.7");
    ASSERT_TRUE(other);
    EXPECT_TRUE(isCut(stranger));
    EXPECT_FALSE(isCut(second) || isCut(third));

    // Every connection of the address carried a token: the quietest of them go, never the upload.
    now += seconds(5);
    for (int i = 0; i < 3; ++i) {
        const auto next = open("10.0.0.5");
        ASSERT_TRUE(next);
        served(next, true);
        now += seconds(5);
    }
    EXPECT_TRUE(isCut(browser) && isCut(second) && isCut(third));
    EXPECT_FALSE(isCut(upload) || isCut(other));
}

// Newcomers of one address at its limit: one of its connections just admitted and not yet through its
// first headers (a browser's new connection, its token on its way) is never replaced by a newcomer of its
// own address, which has shown no more; those already answered without a token go, then the newcomer is
// refused; a second later the first comes before the quiet.
TEST_F(ConnectionGateTest, AConnectionOnItsWayIsNotReplacedByAnotherNewcomer) {
    make({0, 3, 0, 0});
    const auto churned1 = open("10.0.0.1");
    const auto churned2 = open("10.0.0.1");
    served(churned1);  // answered 401, kept alive
    served(churned2);
    const auto operatorsNew = open("10.0.0.1");  // nothing read of it yet

    const auto next1 = open("10.0.0.1");
    ASSERT_TRUE(next1);
    const auto next2 = open("10.0.0.1");
    ASSERT_TRUE(next2);
    EXPECT_TRUE(isCut(churned1) && isCut(churned2));
    EXPECT_FALSE(isCut(operatorsNew));
    EXPECT_FALSE(open("10.0.0.1"));  // all three on their way: the newest goes
    EXPECT_FALSE(isCut(operatorsNew) || isCut(next1) || isCut(next2));

    // Through its headers, it is one like the others.
    gate->headersPassed(*operatorsNew);
    EXPECT_TRUE(open("10.0.0.1"));
    EXPECT_TRUE(isCut(operatorsNew));
    now += seconds(1);
    EXPECT_TRUE(open("10.0.0.1"));
    EXPECT_TRUE(isCut(next1) || isCut(next2));
}

// A browser's new connection behind a NAT whose tokenless clients come and go: its request was sent before
// it was admitted, and the server reads it at once or after seconds (a busy machine). Whatever the delay,
// the newcomers of its address meanwhile replace the tokenless connections already answered, never it,
// and are refused once only connections on their way are left; through its headers with its token, it
// is the last of its address to go.
TEST_F(ConnectionGateTest, ANewConnectionKeepsItsPlaceHoweverLongTheServerTakesToReadIt) {
    for (const auto delay :
         {std::chrono::milliseconds(0), std::chrono::milliseconds(900), std::chrono::milliseconds(1500),
          std::chrono::milliseconds(5000), std::chrono::milliseconds(9900)}) {
        SCOPED_TRACE(std::to_string(delay.count()) + " ms before its headers are read");
        make({0, 4, 0, 0, seconds(10)});
        cut.clear();
        const auto churned1 = open("10.0.0.1");
        const auto churned2 = open("10.0.0.1");
        served(churned1);  // answered 401, kept alive
        served(churned2);
        now += seconds(2);
        const auto browser = open("10.0.0.1", true);
        const auto silent = open("10.0.0.1");  // nothing sent, nothing read
        now += delay;
        const auto next1 = open("10.0.0.1");
        const auto next2 = open("10.0.0.1");
        const auto next3 = open("10.0.0.1");
        ASSERT_TRUE(next1 && next2);
        EXPECT_TRUE(isCut(churned1) && isCut(churned2));
        EXPECT_FALSE(isCut(browser));
        // The silent one: on its way for a second, then the first to go.
        EXPECT_EQ(next3 != nullptr, delay >= seconds(1));
        EXPECT_EQ(isCut(silent), delay >= seconds(1));
        gate->phase(*browser, Phase::Receiving);
        gate->verified(*browser);
        gate->headersPassed(*browser);
        gate->phase(*browser, Phase::Handling);
        gate->phase(*browser, Phase::Waiting);
        now += seconds(2);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(open("10.0.0.1"));
            now += seconds(2);
        }
        EXPECT_FALSE(isCut(browser));
    }
    // Past the connections' header time limit (which ends it anyway), it is one like the others.
    make({0, 2, 0, 0, seconds(10)});
    const auto stalled = open("10.0.0.1", true);
    const auto other = open("10.0.0.1", true);
    now += seconds(11);
    EXPECT_TRUE(open("10.0.0.1"));
    EXPECT_TRUE(isCut(stalled) || isCut(other));
}

// A connection that got its last answer has nothing more to say: a second after the answer it makes
// room for a new client (before, the answer may still be on its way).
TEST_F(ConnectionGateTest, AnsweredConnectionsMakeRoomASecondAfterTheirAnswer) {
    make({1, 0, 0, 0});
    const auto answered = open("10.0.0.1");
    gate->phase(*answered, Phase::Closing);
    EXPECT_FALSE(open("10.0.0.2"));
    now += seconds(1);
    EXPECT_TRUE(open("10.0.0.2"));
    EXPECT_TRUE(isCut(answered));
}

// A request passing the ordinary size takes a large place; when they are taken, it takes the place of
// the slowest large request of an address holding more, or is refused; a place given back is there for
// the next, and a websocket holds none.
TEST_F(ConnectionGateTest, LargeRequestsShareTheirPlaces) {
    make({0, 0, 3, 2});
    const auto a1 = open("10.0.0.1");
    const auto a2 = open("10.0.0.1");
    const auto b1 = open("10.0.0.2");
    EXPECT_FALSE(gate->takeLargePlace(*a1));
    now += seconds(1);
    gate->active(*a2);
    gate->active(*b1);
    EXPECT_FALSE(gate->takeLargePlace(*a2));
    EXPECT_FALSE(gate->takeLargePlace(*b1));

    // Its own address holds two already.
    const auto a3 = open("10.0.0.1");
    const auto own = gate->takeLargePlace(*a3);
    ASSERT_TRUE(own);
    EXPECT_NE(own->find("sends 2 large requests already"), std::string::npos) << *own;

    // Full: 10.0.0.1 holds more than the newcomer; its slowest (a1, heard from longest ago) gives way.
    const auto c1 = open("10.0.0.3");
    EXPECT_FALSE(gate->takeLargePlace(*c1));
    EXPECT_TRUE(isCut(a1));
    EXPECT_FALSE(isCut(a2) || isCut(b1));

    // Full, and no address holds more than the newcomer's: refused, until a body is read.
    const auto d1 = open("10.0.0.2");
    EXPECT_TRUE(gate->takeLargePlace(*d1));
    gate->releaseLargePlace(*c1);
    EXPECT_FALSE(gate->takeLargePlace(*d1));
    gate->upgraded(*d1);
    const auto e1 = open("10.0.0.5");
    EXPECT_FALSE(gate->takeLargePlace(*e1));
    EXPECT_FALSE(isCut(b1) || isCut(a2));
}

// A flood of refusals writes one line per kind per 10 s with the count, the last count once its interval
// is over, and nothing at ERROR.
TEST_F(ConnectionGateTest, RefusalsAreToldOncePerIntervalWithTheirCount) {
    make({});
    for (int i = 0; i < 500; ++i) {
        gate->tell("HTTP connection 10.0.0.1:" + std::to_string(i) +
                   " answered 400: a request outside the strict grammar");
        gate->tell("HTTP connection 10.0.0.2:" + std::to_string(i) +
                   " answered 413: POST / declares 5000 bytes");
        now += std::chrono::milliseconds(10);  // 5 s in all
    }
    EXPECT_EQ(log.lines().size(), 2u);
    now += seconds(5);
    gate->tellOverdue();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[2].find("(499 such since the last such line"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("(499 such since the last such line"), std::string::npos) << lines[3];
    for (const auto& entry : log.entries()) {
        EXPECT_EQ(entry.level, foundation::LogLevel::WARN);
    }
}

// An address whose request carried credentials that verify has its next connections trusted from their
// admission on, for a while.
TEST_F(ConnectionGateTest, AnAddressThatCarriedATokenLatelyIsTrustedAtOnce) {
    make({});
    const auto first = open("10.0.0.1");
    EXPECT_FALSE(first->trusted);
    served(first, true);
    EXPECT_TRUE(first->trusted);
    EXPECT_TRUE(open("10.0.0.1")->trusted);
    EXPECT_FALSE(open("10.0.0.2")->trusted);
    now += std::chrono::minutes(16);
    EXPECT_FALSE(open("10.0.0.1")->trusted);
}

}  // namespace
}  // namespace qim::panel
