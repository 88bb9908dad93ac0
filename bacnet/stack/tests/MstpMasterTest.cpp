// The MS/TP master node as scenarios: frames other stations send, the time that passes on a fake
// clock, and the frames this node must send in answer.

#include "bacnet/stack/datalink/MstpMaster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "bacnet/stack/tests/Hex.h"

namespace bacnet {
namespace {

using namespace std::chrono_literals;
using testing::hex;
using State = MstpMaster::State;

// What a station on the segment sees this node send: type and destination (and data for replies).
struct Out {
    uint8_t type;
    uint8_t dest;
    std::vector<uint8_t> data = {};
    bool operator==(const Out& o) const {
        return type == o.type && dest == o.dest && (o.data.empty() || data == o.data);
    }
};

std::ostream& operator<<(std::ostream& os, const Out& o) {
    return os << mstpFrameTypeName(o.type) << " to " << int(o.dest) << " [" << testing::toHex(o.data) << "]";
}

class FakeHost : public IMstpHost {
public:
    void transmit(std::span<const uint8_t> frame) override {
        auto f = decodeMstpFrame(frame);
        ASSERT_TRUE(f.has_value()) << "the node sent a malformed frame";
        sent.push_back(Out{f->type, f->dest, f->data});
    }
    void deliver(const MstpFrame& frame) override { delivered.push_back(frame); }
    std::optional<MstpOutgoing> takeNext() override {
        if (queue.empty()) return std::nullopt;
        auto f = queue.front();
        queue.pop_front();
        return f;
    }
    std::optional<MstpOutgoing> takeReplyTo(const MstpFrame& request) override {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (it->dest == request.src && !it->expectingReply) {
                auto f = *it;
                queue.erase(it);
                return f;
            }
        }
        return std::nullopt;
    }

    std::vector<Out> sent;
    std::vector<MstpFrame> delivered;
    std::deque<MstpOutgoing> queue;
};

const std::vector<uint8_t> kRequest = hex("0104 0275000c0c02002710194b");
const std::vector<uint8_t> kAnswer = hex("0100 30000c0c020027101975 3ec4020027103f");
const std::vector<uint8_t> kWhoIs = hex("0120ffff00ff1008");

MstpOutgoing frameTo(uint8_t dest, std::vector<uint8_t> npdu = kWhoIs, bool expectingReply = false) {
    return MstpOutgoing{dest, expectingReply, std::move(npdu)};
}

// One step of a scenario: time passes, maybe frames arrive or the network layer queues one, then
// the node runs its timers; the step says what the node sent and where it stands.
struct Step {
    const char* what;
    std::chrono::milliseconds wait = 0ms;
    std::vector<MstpFrame> in = {};
    std::vector<MstpOutgoing> queue = {};
    std::vector<Out> want = {};
    std::optional<State> state = std::nullopt;
    int repeat = 1;
    // New Max_Master and Max_Info_Frames asked for before the step.
    std::optional<std::pair<uint8_t, uint8_t>> limits = std::nullopt;
};

struct Scenario {
    const char* name;
    MstpSettings settings;
    std::vector<Step> steps;
    std::vector<uint8_t> delivered = {};  // the sources of the frames handed up, in order
};

MstpFrame token(uint8_t from, uint8_t to) { return MstpFrame{0, to, from, {}}; }
MstpFrame pfm(uint8_t from, uint8_t to) { return MstpFrame{1, to, from, {}}; }
MstpFrame replyPfm(uint8_t from, uint8_t to) { return MstpFrame{2, to, from, {}}; }
MstpFrame data(uint8_t type, uint8_t from, uint8_t to, std::vector<uint8_t> npdu) {
    return MstpFrame{type, to, from, std::move(npdu)};
}

MstpSettings settings(uint8_t mac, uint8_t maxMaster, uint8_t maxInfoFrames = 1) {
    MstpSettings s;
    s.mac = mac;
    s.maxMaster = maxMaster;
    s.maxInfoFrames = maxInfoFrames;
    // The scenarios wait 50 ms for another node to use the token or answer a poll.
    s.timing.usageTimeout = 50ms;
    return s;
}

constexpr uint8_t kToken = 0, kPfm = 1, kReplyPfm = 2, kTestResponse = 4, kDer = 5, kDner = 6, kPostponed = 7;

// Node 1 joins a ring where station 0 passes it the token and station 3 is the next master.
const std::vector<Step> kJoinRingOf0And3 = {
    {"token from 0: the new node polls its successor",
     0ms,
     {token(0, 1)},
     {},
     {{kPfm, 2}},
     State::PollForMaster},
    {"2 is silent: poll 3", 50ms, {}, {}, {{kPfm, 3}}, State::PollForMaster},
    {"3 answers: the token goes to 3", 1ms, {replyPfm(3, 1)}, {}, {{kToken, 3}}, State::PassToken},
    {"3 uses it", 1ms, {token(3, 0)}, {}, {}, State::Idle},
};

std::vector<Step> join(std::vector<Step> then) {
    auto all = kJoinRingOf0And3;
    all.insert(all.end(), then.begin(), then.end());
    return all;
}

const Scenario kScenarios[] = {
    {"the token is passed to the next master", settings(1, 3),
     join({{"token from 0 again: straight to 3", 10ms, {token(0, 1)}, {}, {{kToken, 3}}, State::PassToken}})},
    {"poll-for-master finds a new master every Npoll tokens", settings(1, 3),
     join({
         {"48 more tokens pass straight on", 10ms, {token(0, 1)}, {}, {{kToken, 3}}, State::PassToken, 49},
         {"3 uses the last", 1ms, {token(3, 0)}, {}, {}, State::Idle},
         {"the 50th token: poll 2 again", 10ms, {token(0, 1)}, {}, {{kPfm, 2}}, State::PollForMaster},
         {"2 has come: it gets the token", 1ms, {replyPfm(2, 1)}, {}, {{kToken, 2}}, State::PassToken},
     })},
    {"a successor that has gone is skipped", settings(1, 3),
     join({
         {"token from 0: to 3", 10ms, {token(0, 1)}, {}, {{kToken, 3}}, State::PassToken},
         {"3 is silent: the token once more", 50ms, {}, {}, {{kToken, 3}}, State::PassToken},
         {"still silent: poll the station after 3", 50ms, {}, {}, {{kPfm, 0}}, State::PollForMaster},
         {"0 answers and gets the token", 1ms, {replyPfm(0, 1)}, {}, {{kToken, 0}}, State::PassToken},
     })},
    {"a sole master keeps working",
     settings(1, 2),
     {
         {"silence up to the lost-token time", 500ms, {}, {}, {}, State::NoToken},
         {"plus one slot: poll 2", 10ms, {}, {}, {{kPfm, 2}}, State::PollForMaster},
         {"nobody: poll 0", 50ms, {}, {}, {{kPfm, 0}}, State::PollForMaster},
         {"nobody: sole master, sends what waits and polls again after 49 tokens of its own",
          50ms,
          {},
          {frameTo(255)},
          {{kDner, 255}, {kPfm, 2}},
          State::PollForMaster},
         {"nobody again: it keeps the token and sends the next frame",
          50ms,
          {},
          {frameTo(255)},
          {{kDner, 255}, {kPfm, 0}},
          State::PollForMaster},
     }},
    {"a lost token is regained after the lost-token time plus this node's slots",
     settings(3, 5),
     {
         {"another station's token", 0ms, {token(1, 2)}, {}, {}, State::Idle},
         {"just under the lost-token time", 499ms, {}, {}, {}, State::Idle},
         {"the lost-token time", 1ms, {}, {}, {}, State::NoToken},
         {"one slot short of node 3's time", 20ms, {}, {}, {}, State::NoToken},
         {"still short", 9ms, {}, {}, {}, State::NoToken},
         {"three slots: node 3 polls 4", 1ms, {}, {}, {{kPfm, 4}}, State::PollForMaster},
     }},
    {"a lower station that regains the token first wins",
     settings(3, 5),
     {
         {"the lost-token time", 500ms, {}, {}, {}, State::NoToken},
         {"station 1 polls after its slot", 10ms, {pfm(1, 2)}, {}, {}, State::Idle},
         {"and the line stays busy", 40ms, {pfm(1, 3)}, {}, {{kReplyPfm, 1}}, State::Idle},
     }},
    {"a Data-Expecting-Reply answered in time",
     settings(1, 3),
     {
         {"request from 5 with its answer ready",
          0ms,
          {data(kDer, 5, 1, kRequest)},
          {frameTo(5, kAnswer)},
          {{kDner, 5, kAnswer}},
          State::Idle},
     },
     {5}},
    {"a late answer: Reply-Postponed, then the answer with the token",
     settings(1, 3),
     join({
         {"request from 3", 1ms, {data(kDer, 3, 1, kRequest)}, {}, {}, State::AnswerDataRequest},
         {"just within the reply delay", 249ms, {}, {}, {}, State::AnswerDataRequest},
         {"the reply delay: postponed", 1ms, {}, {}, {{kPostponed, 3}}, State::Idle},
         {"the answer is made", 5ms, {}, {frameTo(3, kAnswer)}, {}, State::Idle},
         {"the token brings it, then passes on",
          1ms,
          {token(0, 1)},
          {},
          {{kDner, 3, kAnswer}, {kToken, 3}},
          State::PassToken},
     }),
     {3}},
    {"Max_Info_Frames frames per token", settings(1, 3, 2),
     join({
         {"three frames wait; two go, then the token",
          1ms,
          {token(0, 1)},
          {frameTo(255), frameTo(4), frameTo(255, hex("010203"))},
          {{kDner, 255}, {kDner, 4}, {kToken, 3}},
          State::PassToken},
         {"3 uses it", 1ms, {token(3, 0)}, {}, {}, State::Idle},
         {"the third at the next token",
          1ms,
          {token(0, 1)},
          {},
          {{kDner, 255, hex("010203")}, {kToken, 3}},
          State::PassToken},
     })},
    {"a request of this node waits for its answer before the token moves",
     settings(1, 3),
     join({
         {"a confirmed request to 4",
          1ms,
          {token(0, 1)},
          {frameTo(4, kRequest, true)},
          {{kDer, 4, kRequest}},
          State::WaitForReply},
         {"4 answers", 5ms, {data(kDner, 4, 1, kAnswer)}, {}, {{kToken, 3}}, State::PassToken},
         {"3 uses it", 1ms, {token(3, 0)}, {}, {}, State::Idle},
         {"a request to 4 that never gets an answer",
          1ms,
          {token(0, 1)},
          {frameTo(4, kRequest, true)},
          {{kDer, 4}},
          State::WaitForReply},
         {"the reply timeout: the token moves on", 300ms, {}, {}, {{kToken, 3}}, State::PassToken},
     }),
     {4}},
    {"a frame that ends a wait for a reply or a poll is still taken",
     settings(1, 3),
     join({
         {"a confirmed request to 4",
          1ms,
          {token(0, 1)},
          {frameTo(4, kRequest, true)},
          {{kDer, 4, kRequest}},
          State::WaitForReply},
         {"another station's broadcast instead of the answer: the token is dropped, the frame taken",
          5ms,
          {data(kDner, 0, 255, kWhoIs)},
          {},
          {},
          State::Idle},
         {"the lost-token time", 500ms, {}, {}, {}, State::NoToken},
         {"plus one slot: poll 2", 10ms, {}, {}, {{kPfm, 2}}, State::PollForMaster},
         {"a broadcast of 3 during the poll: taken", 1ms, {data(kDner, 3, 255, kWhoIs)}, {}, {}, State::Idle},
         {"the lost-token time again", 500ms, {}, {}, {}, State::NoToken},
         {"poll 2 again", 10ms, {}, {}, {{kPfm, 2}}, State::PollForMaster},
         {"3 polls this node", 1ms, {pfm(3, 1)}, {}, {{kReplyPfm, 3}}, State::Idle},
     }),
     {0, 3}},
    {"another master's start-up: the answer to its Who-Is goes with the first token it passes on",
     settings(1, 127),
     {
         {"polled by 2", 0ms, {pfm(2, 1)}, {}, {{kReplyPfm, 2}}, State::Idle},
         {"2's Who-Is with its first token",
          5ms,
          {data(kDner, 2, 255, kWhoIs)},
          {frameTo(255)},
          {},
          State::Idle},
         // The standard's start-up: 2 knows no successor and polls every address after its own.
         {"2 polls the addresses after it, one usage timeout each: this node waits, the I-Am queued",
          20ms,
          {pfm(2, 3)},
          {},
          {},
          State::Idle,
          125},
         {"2 reaches this node", 20ms, {pfm(2, 1)}, {}, {{kReplyPfm, 2}}, State::Idle},
         {"the first token: the I-Am goes with it",
          1ms,
          {token(2, 1)},
          {},
          {{kDner, 255}, {kPfm, 2}},
          State::PollForMaster},
     },
     {2}},
    {"frames for other stations are ignored",
     settings(1, 3),
     {
         {"a request for 7", 0ms, {data(kDer, 5, 7, kRequest)}, {}, {}, State::Idle},
         {"a token for 7 and a poll of 7", 1ms, {token(5, 7), pfm(5, 7)}, {}, {}, State::Idle},
         {"broadcast frames that must not be broadcast",
          1ms,
          {token(5, 255), data(kDer, 5, 255, kRequest)},
          {},
          {},
          State::Idle},
         {"a broadcast without reply is taken", 1ms, {data(kDner, 5, 255, kWhoIs)}, {}, {}, State::Idle},
     },
     {5}},
    {"poll and test requests are answered at once",
     settings(1, 3),
     {
         {"poll from 0", 0ms, {pfm(0, 1)}, {}, {{kReplyPfm, 0}}, State::Idle},
         {"test request from 0",
          1ms,
          {data(3, 0, 1, hex("a1b2c3"))},
          {},
          {{kTestResponse, 0, hex("a1b2c3")}},
          State::Idle},
     }},
    {"a Max_Master change applies at the next token", settings(1, 3),
     join({
         {"the 49 tokens before the next poll", 10ms, {token(0, 1)}, {}, {{kToken, 3}}, State::PassToken, 49},
         {"3 uses the last", 1ms, {token(3, 0)}, {}, {}, State::Idle},
         {"Max_Master 1 asked for: nothing changes before the token",
          1ms,
          {},
          {},
          {},
          State::Idle,
          1,
          std::pair<uint8_t, uint8_t>{1, 1}},
         // With Max_Master 1, station 2 is past the end: the poll wraps round to 0.
         {"the 50th token polls station 0", 10ms, {token(0, 1)}, {}, {{kPfm, 0}}, State::PollForMaster},
     })},
};

std::vector<uint8_t> wire(const MstpFrame& f) {
    std::vector<uint8_t> out(kMstpMaxFrame);
    out.resize(encodeMstpFrame(out, f.type, f.dest, f.src, f.data));
    return out;
}

TEST(MstpMaster, Scenarios) {
    for (const auto& sc : kScenarios) {
        SCOPED_TRACE(sc.name);
        MstpTime now{};
        FakeHost host;
        MstpMaster node(sc.settings, host, [&] { return now; });
        for (const auto& step : sc.steps) {
            if (step.limits) {
                ASSERT_TRUE(node.requestLimits(step.limits->first, step.limits->second));
            }
            for (int i = 0; i < step.repeat; ++i) {
                SCOPED_TRACE(step.what);
                now += step.wait;
                host.queue.insert(host.queue.end(), step.queue.begin(), step.queue.end());
                host.sent.clear();
                for (const auto& f : step.in) {
                    node.receive(wire(f));
                }
                node.poll();
                EXPECT_EQ(host.sent, step.want);
                if (step.limits) {
                    EXPECT_EQ(node.maxMaster(), sc.settings.maxMaster) << "applied before the token";
                }
                if (step.state) {
                    EXPECT_EQ(static_cast<int>(node.state()), static_cast<int>(*step.state));
                }
            }
        }
        std::vector<uint8_t> sources;
        for (const auto& f : host.delivered) sources.push_back(f.src);
        EXPECT_EQ(sources, sc.delivered);
    }
}

// The node alone on the line (Max_Master 127), driven as its port does: the clock jumps to when the
// node says its next timer is due. A station at address 2 starts listening 1 s after the node first
// polled it; it answers polls and, with its first token, sends a global Who-Is, which the node's
// network layer answers with an I-Am. Within 3 s the station is polled again, gets the token and
// hears the I-Am; meanwhile the node wakes only as often as its polls ask.
TEST(MstpMaster, ASoleMasterFindsAMasterThatJoinsWithinThreeSeconds) {
    const auto iAm = hex("0120ffff00ff 1000 c402002710 2201e0 9103 220104");
    MstpSettings s;
    s.mac = 1;
    s.maxMaster = 127;
    MstpTime now{};
    FakeHost host;
    MstpMaster node(s, host, [&] { return now; });
    std::optional<MstpTime> listening;  // when station 2 starts listening
    std::optional<MstpTime> polled;     // when the node first polled it after that
    std::optional<MstpTime> answered;   // when the I-Am went out
    bool whoIsSent = false;
    size_t seen = 0;
    unsigned wakesAlone = 0;
    for (int i = 0; i < 100000 && !answered; ++i) {
        const auto wait = node.untilDue();
        EXPECT_GT(wait, 0ms) << "a timer due at once after poll";
        now += wait;
        if (!listening || now < *listening) ++wakesAlone;
        node.poll();
        while (seen < host.sent.size() && !answered) {
            const Out o = host.sent[seen++];
            if (o.type == kPfm && o.dest == 2 && !listening) listening = now + 1s;
            if (o.type == kDner && o.dest == kMstpBroadcast && o.data == iAm) answered = now;
            if (!listening || now < *listening || o.dest != 2) continue;
            if (o.type == kPfm && !polled) polled = now;
            // The station answers within its usage delay.
            now += 2ms;
            if (o.type == kPfm) {
                node.receive(wire(replyPfm(2, 1)));
            } else if (o.type == kToken) {
                if (!whoIsSent) {
                    whoIsSent = true;
                    node.receive(wire(data(kDner, 2, kMstpBroadcast, kWhoIs)));
                    ASSERT_FALSE(host.delivered.empty());
                    // The network layer's answer, queued at once.
                    host.queue.push_back(frameTo(kMstpBroadcast, iAm));
                }
                node.receive(wire(token(2, 1)));
            }
            node.poll();
        }
    }
    ASSERT_TRUE(listening && polled && answered);
    EXPECT_LE(*polled - *listening, 3s);
    EXPECT_LE(*answered - *listening, 3s);
    EXPECT_FALSE(node.soleMaster());
    EXPECT_EQ(node.nextStation(), 2);
    // Alone, the node woke once per poll of an address, about every 20 ms.
    const double seconds = std::chrono::duration<double>(*listening - MstpTime{}).count();
    EXPECT_LE(wakesAlone, static_cast<unsigned>(seconds * 1000 / 20) + 30) << seconds << " s";
    std::printf(
        "MS/TP sole master: station 2 polled %.3f s and answered %.3f s after it listens; %.1f wake-ups "
        "a second alone\n",
        std::chrono::duration<double>(*polled - *listening).count(),
        std::chrono::duration<double>(*answered - *listening).count(), wakesAlone / seconds);
}

TEST(MstpMaster, LimitsAreRangeChecked) {
    MstpTime now{};
    FakeHost host;
    MstpMaster node(settings(5, 127), host, [&] { return now; });
    struct Case {
        const char* name;
        uint8_t maxMaster;
        uint8_t maxInfoFrames;
        bool ok;
    };
    const Case cases[] = {
        {"Max_Master the station's own address", 5, 1, true},
        {"Max_Master below it", 4, 1, false},
        {"Max_Master 0", 0, 1, false},
        {"largest", 127, 127, true},
        {"Max_Master 128", 128, 1, false},
        {"Max_Info_Frames 0", 127, 0, false},
        {"Max_Info_Frames 128", 127, 128, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(node.requestLimits(c.maxMaster, c.maxInfoFrames), c.ok);
    }
}

// The node at 5 in a ring with masters at 2 and 20, driven as its port does; the other masters pass the
// token straight back. Max_Master is lowered to 10 (below the successor, 20), then to 5 (the node's own
// address: 2 is the only other master left in the bound), then raised to 127 again. After each change
// has been applied, the node never holds a successor past Max_Master, polls and passes the token only
// within it, and the ring keeps going: the station at 2 gets the token again within a few seconds.
TEST(MstpMaster, TheNextStationNeverPassesMaxMaster) {
    MstpTime now{};
    FakeHost host;
    MstpMaster node(settings(5, 127), host, [&] { return now; });
    const std::vector<uint8_t> others = {2, 20};
    struct Change {
        uint8_t maxMaster;
        uint8_t successor;  // the one the node passes the token to, once it has found it
    };
    const Change changes[] = {{127, 20}, {10, 2}, {5, 2}, {127, 20}};
    size_t seen = 0;
    for (const auto& change : changes) {
        SCOPED_TRACE(::testing::Message() << "Max_Master " << int(change.maxMaster));
        ASSERT_TRUE(node.requestLimits(change.maxMaster, 1));
        // The frames from the call of the node that applied the change on are held to it.
        std::optional<size_t> appliedFrom;
        auto call = [&](auto&& f) {
            const size_t before = host.sent.size();
            f();
            if (!appliedFrom && node.maxMaster() == change.maxMaster) appliedFrom = before;
        };
        call([] {});
        std::optional<MstpTime> tokenTo;  // when the successor got the token after the change applied
        for (int i = 0; i < 100000 && !tokenTo; ++i) {
            now += std::max(node.untilDue(), std::chrono::milliseconds(1));
            call([&] { node.poll(); });
            while (seen < host.sent.size() && !tokenTo) {
                const size_t at = seen++;
                const Out o = host.sent[at];
                const bool applied = appliedFrom && at >= *appliedFrom;
                if (applied) {
                    EXPECT_LE(node.nextStation(), change.maxMaster);
                    if (o.type == kToken || o.type == kPfm) {
                        ASSERT_LE(o.dest, change.maxMaster) << o;
                    }
                }
                if (std::find(others.begin(), others.end(), o.dest) == others.end()) continue;
                // The other master answers within its usage delay.
                now += 2ms;
                if (o.type == kPfm) {
                    call([&] { node.receive(wire(replyPfm(o.dest, 5))); });
                } else if (o.type == kToken) {
                    if (applied && o.dest == change.successor) tokenTo = now;
                    call([&] { node.receive(wire(token(o.dest, 5))); });
                }
                call([&] { node.poll(); });
            }
        }
        const bool applied = appliedFrom.has_value();
        ASSERT_TRUE(applied);
        ASSERT_TRUE(tokenTo);
        EXPECT_EQ(node.nextStation(), change.successor);
        EXPECT_FALSE(node.soleMaster());
    }
    // Below the node's own address nothing changes.
    EXPECT_FALSE(node.requestLimits(4, 1));
    EXPECT_FALSE(node.limitsPending());
}

}  // namespace
}  // namespace bacnet
