// The front door's decisions, without sockets: connections are descriptors the test makes up, time is a
// clock the test moves, and a cut connection is one whose descriptor the gate asked to end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apps/panel-server/shell/ConnectionGate.h"
#include "testing/RecordingLogger.h"

namespace qim::panel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Verdict = ConnectionGate::Verdict;

class ConnectionGateTest : public ::testing::Test {
protected:
    struct Connection {
        std::shared_ptr<ConnectionGate::Entry> entry;
        int fd = -1;
    };

    void make(ConnectionGate::Limits limits) {
        gate = std::make_unique<ConnectionGate>(
            log, std::move(limits), [this] { return now; }, [this](int fd) { cut.insert(fd); });
    }
    // A connection from the address that the gate admitted and that has begun to read; an empty entry
    // when it was refused.
    Connection open(const std::string& address) {
        const ConnectionGate::Peer peer{address, nextPort++};
        if (!gate->admit(peer)) {
            return {};
        }
        const int fd = nextFd++;
        auto entry = gate->enter(fd, peer);
        gate->readStarted(*entry);
        return {entry, fd};
    }
    ConnectionGate::Decision send(const Connection& connection, const std::string& bytes) {
        auto decision = gate->received(*connection.entry, bytes.data(), bytes.size());
        gate->readStarted(*connection.entry);
        return decision;
    }
    // A request answered (its answer written) and its connection kept alive, waiting for the next.
    void served(const Connection& connection) {
        send(connection, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
        gate->answering(*connection.entry);
        gate->answered(connection.entry->peer);
    }
    bool isCut(const Connection& connection) const { return cut.count(connection.fd) != 0; }

    testing::RecordingLogger log;
    ConnectionGate::TimePoint now{seconds(1000)};
    std::set<int> cut;
    std::unique_ptr<ConnectionGate> gate;
    std::uint16_t nextPort = 40000;
    int nextFd = 100;
};

const std::string kPostHead = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";

// When the connections are full, a new one takes the place of the idlest connection of the address
// holding the most; a new address always gets in; one whose request is whole is never cut.
TEST_F(ConnectionGateTest, AFullGateReplacesTheIdlestOfTheAddressHoldingMost) {
    ConnectionGate::Limits limits;
    limits.connections = 4;
    limits.connectionsPerAddress = 3;
    make(limits);
    const auto a1 = open("10.0.0.1");
    const auto a2 = open("10.0.0.1");
    const auto a3 = open("10.0.0.1");
    const auto b1 = open("10.0.0.2");
    served(a1);
    served(a3);
    now += seconds(1);
    served(a3);             // a1 is now the quietest of the kept-alive
    send(a2, "GET /b HT");  // receiving a request: after the waiting ones

    const auto c1 = open("10.0.0.3");  // full: 10.0.0.1 holds the most
    ASSERT_TRUE(c1.entry);
    EXPECT_TRUE(isCut(a1));
    EXPECT_FALSE(isCut(a2) || isCut(a3) || isCut(b1));

    // 10.0.0.1 still holds the most: a new one of its own replaces one of its own; the others stay.
    const auto a4 = open("10.0.0.1");
    ASSERT_TRUE(a4.entry);
    EXPECT_TRUE(isCut(a3));
    EXPECT_FALSE(isCut(b1) || isCut(c1));

    // Every connection holds a whole request: one of the address holding the most is replaced all the
    // same (its route may be running, but a newcomer always gets in).
    for (const auto* c : {&a2, &b1, &c1, &a4}) {
        send(*c, c == &a2 ? "TP/1.1\r\n\r\n" : "GET /c HTTP/1.1\r\n\r\n");
    }
    EXPECT_TRUE(open("10.0.0.5").entry);
    EXPECT_TRUE(isCut(a2) || isCut(a4));
    EXPECT_FALSE(isCut(b1) || isCut(c1));
}

// Connections that carried credentials that verify are replaced only once no other is left; among
// them, the newcomer's own address loses only when it holds more than every other.
TEST_F(ConnectionGateTest, ConnectionsWithCredentialsAreReplacedLast) {
    ConnectionGate::Limits limits;
    limits.connections = 5;
    limits.credentialsVerify = [](const std::string& authorization) {
        return authorization == "Bearer good";
    };
    make(limits);
    const std::string withToken = "GET /a HTTP/1.1\r\nAuthorization: Bearer good\r\n\r\n";
    const auto trustedServed = [&](const Connection& c) {
        send(c, withToken);
        gate->answering(*c.entry);
        gate->answered(c.entry->peer);
    };
    const auto op1 = open("10.0.0.1");
    const auto op2 = open("10.0.0.1");
    const auto op3 = open("10.0.0.1");
    const auto other = open("10.0.0.2");
    const auto badToken = open("10.0.0.3");
    for (const auto* c : {&op1, &op2, &op3}) {
        trustedServed(*c);
    }
    served(other);
    send(badToken, "GET /a HTTP/1.1\r\nAuthorization: Bearer bad\r\n\r\n");
    gate->answering(*badToken.entry);
    gate->answered(badToken.entry->peer);
    now += seconds(5);

    // The operator's address holds the most, but its connections carried a token.
    const auto op4 = open("10.0.0.1");
    ASSERT_TRUE(op4.entry);
    EXPECT_TRUE(isCut(other) || isCut(badToken));
    EXPECT_FALSE(isCut(op1) || isCut(op2) || isCut(op3));
    const auto newcomer = open("10.0.0.4");
    ASSERT_TRUE(newcomer.entry);
    EXPECT_TRUE(isCut(other) && isCut(badToken));
    EXPECT_FALSE(isCut(op1) || isCut(op2) || isCut(op3) || isCut(op4));

    // Every connection left carried credentials: the address holding the most of them gives one up.
    trustedServed(op4);
    trustedServed(newcomer);
    now += seconds(5);
    const auto second = open("10.0.0.4");
    ASSERT_TRUE(second.entry);
    EXPECT_FALSE(isCut(newcomer));  // 10.0.0.1 holds four trusted connections, 10.0.0.4 one
    EXPECT_EQ(isCut(op1) + isCut(op2) + isCut(op3) + isCut(op4), 1);
}

// A request outside the strict grammar is answered 400 and takes nothing: the place it would have taken
// is there for the next.
TEST_F(ConnectionGateTest, RequestsOutsideTheStrictGrammarAreAnswered400AndHoldNothing) {
    const std::string kLarge = "Content-Length: 268435456\r\n";
    const std::pair<const char*, std::string> kCases[] = {
        {"space before the colon", "POST /up HTTP/1.1\r\nContent-Length : 268435456\r\n\r\n"},
        {"chunked with a space before the colon", "POST /up HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n"},
        {"length beside chunked", "POST /up HTTP/1.1\r\n" + kLarge + "Transfer-Encoding: chunked\r\n\r\n"},
        {"folded length", "POST /up HTTP/1.1\r\nX: 1\r\n " + kLarge + "\r\n"},
        {"request line of three spaces", "POST  /up HTTP/1.1\r\n" + kLarge + "\r\n"},
        {"a coding after chunked", "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"},
    };
    for (const auto& [name, bytes] : kCases) {
        SCOPED_TRACE(name);
        ConnectionGate::Limits limits;
        limits.ordinaryMessageBytes = 1000;
        limits.largeMessages = 1;
        limits.largestBodyBytes = 300000000;
        make(limits);
        const auto bad = open("10.0.0.1");
        const auto decision = send(bad, bytes + std::string(2000, 'x'));
        EXPECT_EQ(decision.verdict, Verdict::Answer);
        EXPECT_EQ(decision.status, 400);
        EXPECT_EQ(decision.passBytes, 0u);
        const auto good = open("10.0.0.1");
        EXPECT_EQ(send(good, kPostHead).verdict, Verdict::Pass);
        EXPECT_TRUE(good.entry->large);
    }
}

// A connection that got the gate's answer has nothing more to say: a second after the answer it makes
// room for a new client (before, the answer may still be on its way).
TEST_F(ConnectionGateTest, AnsweredConnectionsMakeRoomASecondAfterTheirAnswer) {
    ConnectionGate::Limits limits;
    limits.connections = 1;
    make(limits);
    const auto bad = open("10.0.0.1");
    ASSERT_EQ(send(bad, "GET /a HTTP/1.1\r\nX : y\r\n\r\n").status, 400);
    gate->answerWritten(*bad.entry);
    EXPECT_FALSE(open("10.0.0.2").entry);
    now += seconds(1);
    EXPECT_TRUE(open("10.0.0.2").entry);
    EXPECT_TRUE(isCut(bad));
}

// Pipelined: a large place is held from the large request's headers until its body is read, whatever
// is answered meanwhile; the gate's answer to a later request goes out after the answers owed.
TEST_F(ConnectionGateTest, PipelinedRequestsKeepTheirPlaceAndTheirOrder) {
    ConnectionGate::Limits limits;
    limits.ordinaryMessageBytes = 1000;
    limits.largeMessages = 1;
    limits.largestBodyBytes = 100000;
    make(limits);
    const std::string head = "HEAD /a HTTP/1.1\r\n\r\n";
    const auto a = open("10.0.0.1");
    EXPECT_EQ(send(a, head + kPostHead).verdict, Verdict::Pass);
    EXPECT_TRUE(a.entry->large);
    gate->answering(*a.entry);  // the HEAD's answer
    EXPECT_TRUE(a.entry->large);
    const auto b = open("10.0.0.1");
    EXPECT_EQ(send(b, kPostHead).status, 503);
    send(a, std::string(100000, 'x'));
    EXPECT_FALSE(a.entry->large);
    const auto c = open("10.0.0.1");
    EXPECT_EQ(send(c, kPostHead).verdict, Verdict::Pass);

    // A whole request, then one refused: the library has the first to answer before the gate's 413.
    const auto d = open("10.0.0.2");
    const auto refused = send(d, head + "POST /up HTTP/1.1\r\nContent-Length: 100001\r\n\r\n");
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.passBytes, head.size());
    // Its time runs from its answer's start.
    now += seconds(60);
    gate->sweep();
    EXPECT_FALSE(isCut(d));
    gate->answerWritten(*d.entry);
    now += seconds(6);
    gate->sweep();
    EXPECT_TRUE(isCut(d));
}

// A large body needs credentials that verify, answered 401 at its headers otherwise; an ordinary one
// does not.
TEST_F(ConnectionGateTest, LargeBodiesNeedCredentials) {
    struct Case {
        const char* name;
        std::string bytes;
        Verdict verdict;
        int status;
    };
    const std::string chunked = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n";
    const Case kCases[] = {
        {"large without", kPostHead, Verdict::Answer, 401},
        {"large with bad", "POST /up HTTP/1.1\r\nAuthorization: Bearer bad\r\nContent-Length: 100000\r\n\r\n",
         Verdict::Answer, 401},
        {"large with good",
         "POST /up HTTP/1.1\r\nAuthorization: Bearer good\r\nContent-Length: 100000\r\n\r\n", Verdict::Pass,
         0},
        {"ordinary without", "POST /up HTTP/1.1\r\nContent-Length: 100\r\n\r\n", Verdict::Pass, 0},
        {"chunked past ordinary without", chunked + "\r\n3e8\r\n" + std::string(1000, 'x'), Verdict::Answer,
         401},
        {"chunked past ordinary with good",
         chunked + "Authorization: Bearer good\r\n\r\n3e8\r\n" + std::string(1000, 'x'), Verdict::Pass, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ConnectionGate::Limits limits;
        limits.ordinaryMessageBytes = 1000;
        limits.largeMessages = 4;
        limits.largestBodyBytes = 1000000;
        limits.credentialsVerify = [](const std::string& authorization) {
            return authorization == "Bearer good";
        };
        make(limits);
        const auto connection = open("10.0.0.1");
        const auto decision = send(connection, c.bytes);
        EXPECT_EQ(decision.verdict, c.verdict);
        EXPECT_EQ(decision.status, c.status);
        EXPECT_EQ(connection.entry->large,
                  c.verdict == Verdict::Pass && c.name != std::string("ordinary without"));
    }
}

// A request the gate holds whole with no answer started is ended after the whole-request limit.
TEST_F(ConnectionGateTest, AWholeRequestWithoutAnAnswerIsEndedInTime) {
    ConnectionGate::Limits limits;
    limits.whole = seconds(600);
    make(limits);
    const auto waiting = open("10.0.0.1");
    const auto answered = open("10.0.0.1");
    send(waiting, "GET /slow HTTP/1.1\r\n\r\n");
    send(answered, "GET /slow HTTP/1.1\r\n\r\n");
    now += seconds(599);
    gate->answering(*answered.entry);
    gate->sweep();
    EXPECT_FALSE(isCut(waiting));
    now += seconds(2);
    gate->sweep();
    EXPECT_TRUE(isCut(waiting));
    EXPECT_FALSE(isCut(answered));
}

// A request passing the ordinary size takes a large place; when they are taken, it takes the place of
// the slowest large request of an address holding more, or is answered 503.
TEST_F(ConnectionGateTest, LargeRequestsShareTheirPlaces) {
    ConnectionGate::Limits limits;
    limits.ordinaryMessageBytes = 1000;
    limits.largeMessages = 3;
    limits.largeMessagesPerAddress = 2;
    make(limits);
    const auto a1 = open("10.0.0.1");
    const auto a2 = open("10.0.0.1");
    const auto b1 = open("10.0.0.2");
    EXPECT_EQ(send(a1, kPostHead).verdict, Verdict::Pass);
    now += seconds(1);
    EXPECT_EQ(send(a2, kPostHead).verdict, Verdict::Pass);
    EXPECT_EQ(send(b1, kPostHead).verdict, Verdict::Pass);

    // Its own address holds two already.
    const auto a3 = open("10.0.0.1");
    const auto own = send(a3, kPostHead);
    EXPECT_EQ(own.verdict, Verdict::Answer);
    EXPECT_EQ(own.status, 503);
    EXPECT_EQ(own.extraHeader, "Retry-After: 10");

    // Full: 10.0.0.1 holds more than the newcomer; its slowest (a1, heard from longest ago) gives way.
    const auto c1 = open("10.0.0.3");
    EXPECT_EQ(send(c1, kPostHead).verdict, Verdict::Pass);
    EXPECT_TRUE(isCut(a1));
    EXPECT_FALSE(isCut(a2) || isCut(b1));

    // Full, and no address holds more than the newcomer's: 503.
    const auto d1 = open("10.0.0.2");
    const auto full = send(d1, kPostHead);
    EXPECT_EQ(full.verdict, Verdict::Answer);
    EXPECT_EQ(full.status, 503);
}

// What a request declares or sends past its caps is answered at once.
TEST_F(ConnectionGateTest, RequestsPastTheirCapsAreAnswered) {
    struct Case {
        const char* name;
        std::string bytes;
        Verdict verdict;
        int status;
    };
    const Case kCases[] = {
        {"declared within", "POST /small HTTP/1.1\r\nContent-Length: 100\r\n\r\n", Verdict::Pass, 0},
        {"declared past the route", "POST /small HTTP/1.1\r\nContent-Length: 101\r\n\r\n", Verdict::Answer,
         413},
        {"declared past the largest", "POST /big HTTP/1.1\r\nContent-Length: 5001\r\n\r\n", Verdict::Answer,
         413},
        {"chunked past the route",
         "POST /small HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'x'),
         Verdict::Answer, 413},
        {"headers past their allowance", "GET /a HTTP/1.1\r\nX: " + std::string(3000, 'x'), Verdict::Answer,
         431},
        {"malformed", "GET /a HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", Verdict::Answer, 400},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ConnectionGate::Limits limits;
        limits.largestBodyBytes = 5000;
        limits.headerBytes = 2048;
        limits.routeBodyLimit = [](const std::string&, const std::string& path) -> std::uint64_t {
            return path == "/small" ? 100 : 5000;
        };
        make(limits);
        const auto connection = open("10.0.0.1");
        const auto decision = send(connection, c.bytes);
        EXPECT_EQ(decision.verdict, c.verdict);
        EXPECT_EQ(decision.status, c.status);
    }
}

// The sweep closes a connection idle past its limit, headers not whole in time, and a body below the
// minimum rate over its window; a connection within its limits stays.
TEST_F(ConnectionGateTest, TheSweepClosesConnectionsPastTheirTimeLimits) {
    struct Case {
        const char* name;
        std::string bytes;       // sent at the start
        milliseconds wait;       // then the clock moves
        std::string more;        // and this is sent
        milliseconds waitAgain;  // and the clock moves again
        bool cutWanted;
    };
    const std::string body = "POST /up HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
    const Case kCases[] = {
        {"idle within", "", seconds(59), "", milliseconds(0), false},
        {"idle past", "", seconds(61), "", milliseconds(0), true},
        {"headers within", "GET / HTTP/1.1\r\n", seconds(9), "", milliseconds(0), false},
        {"headers past", "GET / HTTP/1.1\r\n", seconds(11), "", milliseconds(0), true},
        {"body at the rate", body, seconds(10), std::string(20000, 'x'), seconds(10), false},
        {"body below the rate", body, seconds(10), std::string(19000, 'x'), seconds(10), true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ConnectionGate::Limits limits;
        limits.idle = seconds(60);
        limits.headers = seconds(10);
        limits.minBodyRate = 1000;
        limits.bodyRateWindow = seconds(20);
        make(limits);
        const auto connection = open("10.0.0.1");
        if (!c.bytes.empty()) {
            send(connection, c.bytes);
        }
        now += c.wait;
        gate->sweep();
        if (!c.more.empty()) {
            send(connection, c.more);
        }
        now += c.waitAgain;
        gate->sweep();
        EXPECT_EQ(isCut(connection), c.cutWanted);
    }
}

// A flood of refusals writes one line per kind per 10 s with the count, the last count once its interval
// is over, and nothing at ERROR; a depth of pipelined requests past the limit is refused after the answers
// owed.
TEST_F(ConnectionGateTest, RefusalsAreToldOncePerIntervalWithTheirCount) {
    ConnectionGate::Limits limits;
    limits.largestBodyBytes = 1000;
    limits.pipelineDepth = 2;
    make(limits);
    for (int i = 0; i < 500; ++i) {
        const auto bad = open("10.0.0.1");
        EXPECT_EQ(send(bad, "GET  / HTTP/1.1\r\n\r\n").status, 400);
        const auto large = open("10.0.0.2");
        EXPECT_EQ(send(large, "POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n").status, 413);
        gate->leave(bad.entry);
        gate->leave(large.entry);
        now += std::chrono::milliseconds(10);  // 5 s in all
    }
    EXPECT_EQ(log.lines().size(), 2u);
    now += seconds(5);
    gate->sweep();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[2].find("(499 such since the last such line"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("(499 such since the last such line"), std::string::npos) << lines[3];
    for (const auto& entry : log.entries()) {
        EXPECT_EQ(entry.level, foundation::LogLevel::WARN);
    }

    const auto piped = open("10.0.0.3");
    const std::string get = "GET /a HTTP/1.1\r\n\r\n";
    const auto decision = send(piped, get + get + get);
    EXPECT_EQ(decision.status, 503);
    EXPECT_EQ(decision.passBytes, 2 * get.size());
    EXPECT_EQ(piped.entry->owed, 2u);
    EXPECT_FALSE(gate->settled(*piped.entry, [] {}));
    gate->answered(piped.entry->peer);
    int settledCalls = 0;
    EXPECT_FALSE(gate->settled(*piped.entry, [&] { ++settledCalls; }));
    gate->answered(piped.entry->peer);
    EXPECT_EQ(settledCalls, 1);
    EXPECT_TRUE(gate->settled(*piped.entry, [] {}));
}

// Header fields past their count are answered 431 (a preflight 204), each counted in the request's
// cost; a CONNECT is refused at its headers.
TEST_F(ConnectionGateTest, HeaderFieldsAreCountedAndCapped) {
    ConnectionGate::Limits limits;
    limits.headerFields = 4;
    limits.headerBytes = 100000;
    make(limits);
    const auto fields = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) {
            text += "a:\r\n";
        }
        return text;
    };
    const struct {
        const char* name;
        std::string bytes;
        int status;
    } kCases[] = {
        {"at the cap", "GET / HTTP/1.1\r\n" + fields(4) + "\r\n", 0},
        {"past it, whole", "GET / HTTP/1.1\r\n" + fields(5) + "\r\n", 431},
        {"past it, still coming", "GET / HTTP/1.1\r\n" + fields(5), 431},
        {"a preflight past it", "OPTIONS / HTTP/1.1\r\n" + fields(5), 204},
        {"CONNECT", "CONNECT x:443 HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 400},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto connection = open("10.0.0.1");
        EXPECT_EQ(send(connection, c.bytes).status, c.status);
        gate->leave(connection.entry);
    }
    RequestStreamReader reader;
    const std::string head = "GET / HTTP/1.1\r\n" + fields(3) + "\r\n";
    for (std::size_t at = 0; at < head.size();) {
        at += reader.read(head.data() + at, head.size() - at).consumed;
    }
    EXPECT_EQ(reader.fields(), 3u);
    EXPECT_EQ(reader.cost(), head.size() + 3 * RequestStreamReader::kFieldRecordBytes);
}

// An address whose request carried credentials that verify has its next connections trusted from their
// admission on, for a while: a full gate replaces the newcomers of other addresses first.
TEST_F(ConnectionGateTest, AnAddressThatCarriedATokenLatelyIsTrustedAtOnce) {
    ConnectionGate::Limits limits;
    limits.credentialsVerify = [](const std::string& authorization) {
        return authorization == "Bearer good";
    };
    make(limits);
    const auto first = open("10.0.0.1");
    EXPECT_FALSE(first.entry->trusted);
    send(first, "GET /a HTTP/1.1\r\nAuthorization: Bearer good\r\n\r\n");
    EXPECT_TRUE(first.entry->trusted);
    EXPECT_TRUE(open("10.0.0.1").entry->trusted);
    EXPECT_FALSE(open("10.0.0.2").entry->trusted);
    now += std::chrono::minutes(16);
    EXPECT_FALSE(open("10.0.0.1").entry->trusted);
}

}  // namespace
}  // namespace qim::panel
