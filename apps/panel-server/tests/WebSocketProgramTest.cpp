// The websocket "/ws/v1" of the real panel-server, through Debian's websocket-client module, with
// "bridge/regs/updated" published by mosquitto_pub.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "apps/panel-server/tests/PanelServerFixture.h"
#include "apps/panel-server/tests/WsClient.h"
#include "foundation/base/Constants.h"
#include "testing/WaitFor.h"

namespace qim::panel::testing {
namespace {

using nlohmann::json;

// Runs the real server against a real broker and register database and checks what websocket
// clients receive. A test seeds registers straight into core-gate.db, publishes their ids on the
// broker, and the server answers with broadcasts holding the values it reads for those ids. Since
// all of this is asynchronous, the tests synchronise on log lines, on subscription counts at the
// broker and on ping/pong. Settings are written before startServer(), and publishing waits until
// the server has subscribed, which happens with the first client.
constexpr const char* kDevEui = "70b3d57ed0000b01";

class WebSocketTest : public PanelServerTest {
protected:
    // The server is not started here, so a test can still add settings of its own. The helpers
    // depend on the detailed logs: eventsAfter() counts [TRACE] lines and receipts() counts lines
    // of libmosquitto.
    void SetUp() override {
        PanelServerTest::SetUp();
        // libmosquitto's own lines tell when the program has received a message.
        setConf("chirpstack.mqtt.logs.verbosity", 0);
        setConf("logs.console.verbosity", 0);
    }

    std::string wsUrl() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws/v1"; }
    // Sends the token in the Authorization header. Tests of the subprotocol way build a WsClient
    // themselves, with "bearer,<token>" as its third argument.
    std::unique_ptr<WsClient> connect(const std::string& token) const {
        return std::make_unique<WsClient>(wsUrl(),
                                          std::vector<std::string>{"Authorization: Bearer " + token});
    }

    // Two registers of one sensor with a Modbus word and a BACnet object each; their ids.
    std::vector<std::int64_t> seedRegisters() const {
        // Opened without the create flag, so a missing database throws instead of being made
        // empty. The callers run startServer() first.
        SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db",
                            SQLite::OPEN_READWRITE);
        // The running server uses the same file; wait up to 10 seconds for a lock rather than fail
        // at once.
        db.setBusyTimeout(10000);
        db.exec(std::string("INSERT INTO devices (dev_eui, is_tavrin, dev_idx_in_brand) VALUES ('") +
                kDevEui + "', 1, 0)");
        std::vector<std::int64_t> ids;
        const struct {
            const char* key;
            int value;
            int address;
            int instance;
        } kRegs[] = {{"temperature", 21, 100, 0}, {"humidity", 57, 101, 1}};
        for (const auto& reg : kRegs) {
            SQLite::Statement insert(
                db,
                "INSERT INTO regs (dev_eui, codec_key, value_type, value, name) VALUES (?, ?, "
                "1, ?, ?)");
            insert.bind(1, kDevEui);
            insert.bind(2, reg.key);
            insert.bind(3, reg.value);
            insert.bind(4, reg.key);
            insert.exec();
            // Taken before the inserts below, which can move the last row id of this connection.
            // Both tables refer to the register by this id.
            const std::int64_t id = db.getLastInsertRowid();
            ids.push_back(id);
            db.exec("INSERT INTO modbus_regs (reg_id, modbus_reg_addr, factor, numeric_type) VALUES (" +
                    std::to_string(id) + ", " + std::to_string(reg.address) + ", 1, 1)");
            db.exec(
                "INSERT INTO bacnet_regs (reg_id, object_type, object_index_in_device, object_index_global) "
                "VALUES "
                "(" +
                std::to_string(id) + ", 2, " + std::to_string(reg.instance) + ", " +
                std::to_string(reg.instance) + ")");
        }
        return ids;
    }

    // Publishes "bridge/regs/updated" with the packed ids (mosquitto_pub -f).
    void publishRegsUpdated(const std::vector<std::int64_t>& ids) const {
        std::string bytes;
        for (std::int64_t id : ids) {
            for (int i = 0; i < 8; ++i) {
                // Shifting the unsigned copy keeps the bit pattern of the id and avoids shifting a
                // signed value.
                bytes.push_back(static_cast<char>((static_cast<std::uint64_t>(id) >> (8 * i)) & 0xff));
            }
        }
        const auto file = root->path() / "ids.bin";
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before mosquitto_pub opens it.
        std::ofstream(file, std::ios::binary) << bytes;
        // With no ids, -n sends a message of zero length, so the server still receives an update,
        // just one that names no register.
        Shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker->port()) +
              " -q 1 -t bridge/regs/updated " +
              (ids.empty() ? std::string("-n") : "-f " + Quote(file.string())));
    }
    // Works on one snapshot of the log, so lines written meanwhile are missed until the next call.
    // Callers that wait for a number therefore poll it.
    int count(const std::string& needle) const {
        const std::string out = log();
        int n = 0;
        for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) {
            ++n;
        }
        return n;
    }
    // The "bridge/regs/updated" messages the program has received, as libmosquitto logs them.
    int receipts() const {
        const std::string out = log();
        int n = 0;
        for (auto at = out.find("received PUBLISH"); at != std::string::npos;
             at = out.find("received PUBLISH", at + 1)) {
            // The topic is looked for within the same log line, so messages on other topics are
            // not counted. For a last line without its newline the length is cut to the end of the
            // text, and the line counts once the topic has been written.
            if (out.substr(at, out.find('\n', at) - at).find("'bridge/regs/updated'") != std::string::npos) {
                ++n;
            }
        }
        return n;
    }
    // The frames a client got once the program has made `broadcasts` broadcasts in all: each is traced
    // after its frames were queued, and the pong of a later ping leaves behind them.
    std::vector<json> eventsAfter(WsClient& client, int broadcasts) {
        // The global info pushed at the start (ChirpStack found) is no broadcast of the test's.
        EXPECT_TRUE(qim::testing::waitFor([&] {
            return count("[TRACE] [ws] Event sent: ") - count("[TRACE] [ws] Event sent: globalInfo") >=
                   broadcasts;
        }));
        // The ping is sent after the wait, so its pong closes the list: a frame too many is seen
        // as well as a missing one, without sleeping.
        return client.eventsBeforePong("after-" + std::to_string(broadcasts));
    }

    // Until the broker has the program's subscription (made by the first connection), `times` in all.
    void awaitSubscription(int times) {
        ASSERT_TRUE(qim::testing::waitFor(
            [&] { return broker->subscribeCount("kesto-lorawan-webui", "bridge/regs/updated") >= times; }));
    }

    int published_ = 0;
};

// An event without a name shows as "?" and a frame that is no object as its own text, so an
// unexpected frame appears readably in the failed comparison instead of throwing.
std::vector<std::string> Names(const std::vector<json>& events) {
    std::vector<std::string> names;
    for (const auto& event : events) {
        names.push_back(event.is_object() ? event.value("event", "?") : event.dump());
    }
    return names;
}

// Tries the refusals through the websocket client first, then with plain HTTP requests, where
// headers and the HEAD method can be checked. The log is read at the end to show that attempts
// were noticed but no connection was opened.
TEST_F(WebSocketTest, UpgradeWithoutAValidTokenOpensNothing) {
    startServer();
    const std::string token = login();
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        std::optional<std::string> subprotocols;
    };
    // The leading x damages a token that is otherwise valid, so these cases differ from a working
    // login by one character. The last case offers a valid token, but beside a subprotocol other
    // than "bearer", and must be refused all the same.
    const Case kCases[] = {
        {"no token", {}, std::nullopt},
        {"not a bearer", {"Authorization: Basic " + token}, std::nullopt},
        {"bad token", {"Authorization: Bearer x" + token}, std::nullopt},
        {"expired, another key",
         {"Authorization: Bearer " +
          Shell("/usr/bin/python3 -c " +
                Quote("import jwt, time\nnow = int(time.time())\nprint(jwt.encode({'iss': "
                      "'kesto-lorawan-apps-sw', "
                      "'iat': now - 100, 'nbf': now - 100, 'exp': now - 60}, 'z' * 512, algorithm='HS512'), "
                      "end='')"))},
         std::nullopt},
        {"bad token as subprotocol", {}, "bearer,x" + token},
        {"token without the bearer subprotocol", {}, "other," + token},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        WsClient client(wsUrl(), c.headers, c.subprotocols);
        EXPECT_EQ(client.upgrade(), "REFUSED 401");
    }
    // The refusal is an answer like every other: 401 with the cross-origin headers.
    const HttpReply refused = http("GET", "/ws/v1",
                                   {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
    EXPECT_EQ(refused.status, 401);
    ExpectCors(refused);
    // HEAD on the websocket path answers as GET does, with a token and without; no HEAD is upgraded.
    const std::vector<std::string> upgradeHeaders = {"Connection: Upgrade", "Upgrade: websocket",
                                                     "Sec-WebSocket-Version: 13",
                                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
    // These requests ask for no upgrade. The token is judged first: without a valid one the answer
    // is 401, and with one the request gets as far as the missing upgrade, which gives 400.
    const std::pair<std::vector<std::string>, int> kHeadCases[] = {
        {{}, 401},
        {{"Authorization: Bearer " + token}, 400},
        {{"Authorization: Bearer x" + token}, 401},
    };
    for (const auto& [headers, want] : kHeadCases) {
        EXPECT_EQ(http("GET", "/ws/v1", headers).status, want);
        EXPECT_EQ(http("HEAD", "/ws/v1", headers).status, want);
    }
    // The complete set of upgrade headers and a valid token, so the method is what is left to
    // cause the 400.
    std::vector<std::string> headUpgrade = upgradeHeaders;
    headUpgrade.push_back("Authorization: Bearer " + token);
    EXPECT_EQ(http("HEAD", "/ws/v1", headUpgrade).status, 400);
    // The first line proves that the log does record upgrade attempts, which gives the absence of
    // the second its meaning.
    EXPECT_TRUE(logged("New websocket connection requested"));
    EXPECT_EQ(log().find("New websocket connection opened"), std::string::npos);
    // The program still serves.
    EXPECT_EQ(http("HEAD", "/api/v1/ping").status, 200);
}

// Two clients stay connected through four updates, each giving one Modbus and one BACnet
// broadcast, so the totals passed to eventsAfter() are 2, 4, 6 and 8. The updates are two full
// registers, no ids, registers without a BACnet part, and one known id beside an unknown one.
TEST_F(WebSocketTest, HeaderOrSubprotocolCarriesTheTokenAndBothClientsGetEveryFrame) {
    startServer();
    const auto ids = seedRegisters();
    const std::string token = login();
    auto byHeader = connect(token);
    // Nothing follows "OPEN " because this client offered no subprotocol. The other client is
    // answered with "bearer" alone; the token it offered beside it is not sent back.
    ASSERT_EQ(byHeader->upgrade(), "OPEN ");
    auto byProtocol = std::make_unique<WsClient>(wsUrl(), std::vector<std::string>{}, "bearer," + token);
    ASSERT_EQ(byProtocol->upgrade(), "OPEN bearer");
    // One subscription is enough for both clients, since the server makes it for the first
    // connection and not per client.
    awaitSubscription(1);

    publishRegsUpdated(ids);
    // Compared as parsed JSON, so the order of keys within an object is free, while the order of
    // the array must follow the published ids.
    const json modbus = json::parse(R"({"event":"modbusRegisterValue","data":[
        {"address":100,"value":21,"deveui":"70b3d57ed0000b01"},
        {"address":101,"value":57,"deveui":"70b3d57ed0000b01"}]})");
    for (WsClient* client : {byHeader.get(), byProtocol.get()}) {
        const auto events = eventsAfter(*client, 2);
        ASSERT_EQ(Names(events), (std::vector<std::string>{"modbusRegisterValue", "bacnetRegisterValue"}));
        EXPECT_EQ(events[0], modbus);
        const json& bacnet = events[1]["data"];
        ASSERT_EQ(bacnet.size(), 2u) << events[1];
        EXPECT_EQ(bacnet[0]["deveui"], kDevEui);
        EXPECT_EQ(bacnet[0]["objInstance"], 0);
        EXPECT_EQ(bacnet[0]["value"], 21);
        EXPECT_EQ(bacnet[1]["objInstance"], 1);
        EXPECT_EQ(bacnet[1]["value"], 57);
    }
    // No ids: empty arrays, and the BACnet side says so.
    publishRegsUpdated({});
    // The total is 4: two broadcasts from the first update and two for the empty one. An update
    // without ids is still announced to the clients.
    for (WsClient* client : {byHeader.get(), byProtocol.get()}) {
        const auto events = eventsAfter(*client, 4);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0], json::parse(R"({"event":"modbusRegisterValue","data":[]})"));
        EXPECT_EQ(events[1], json::parse(R"({"event":"bacnetRegisterValue","data":[]})"));
    }
    EXPECT_TRUE(logged("[WARN] [ws] No BACnet register IDs provided, returning empty list."));

    // Registers with a Modbus part alone are no missing BACnet registers: had they counted, the first
    // BACnet line would name 2 of them, and the one below would be tallied behind it.
    std::vector<std::int64_t> modbusOnly;
    {
        SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db",
                            SQLite::OPEN_READWRITE);
        db.setBusyTimeout(10000);
        // Rows in regs and modbus_regs but none in bacnet_regs, so the Modbus frame must list 2
        // registers and the BACnet frame 0.
        for (const int address : {102, 103}) {
            db.exec(std::string("INSERT INTO regs (dev_eui, codec_key, value_type, value, name) VALUES ('") +
                    kDevEui + "', 'modbus_only_" + std::to_string(address) + "', 1, 5, 'modbus only')");
            modbusOnly.push_back(db.getLastInsertRowid());
            db.exec("INSERT INTO modbus_regs (reg_id, modbus_reg_addr, factor, numeric_type) VALUES (" +
                    std::to_string(modbusOnly.back()) + ", " + std::to_string(address) + ", 1, 1)");
        }
    }
    publishRegsUpdated(modbusOnly);
    for (WsClient* client : {byHeader.get(), byProtocol.get()}) {
        const auto events = eventsAfter(*client, 6);
        ASSERT_EQ(Names(events), (std::vector<std::string>{"modbusRegisterValue", "bacnetRegisterValue"}));
        EXPECT_EQ(events[0]["data"].size(), 2u);
        EXPECT_EQ(events[1]["data"].size(), 0u);
    }

    // After one closes, the other still receives, and the subscription stays.
    ASSERT_TRUE(byHeader->close());
    ASSERT_TRUE(qim::testing::waitFor(
        [&] { return log().find("Websocket connection closed") != std::string::npos; }));
    // No register has id 999, so both lists shrink to the one known register and both sides warn
    // about 1 missing value. The frames are sent regardless.
    publishRegsUpdated({ids[0], 999});
    const auto events = eventsAfter(*byProtocol, 8);
    ASSERT_EQ(Names(events), (std::vector<std::string>{"modbusRegisterValue", "bacnetRegisterValue"}));
    EXPECT_EQ(events[0]["data"].size(), 1u);
    EXPECT_EQ(events[1]["data"].size(), 1u);
    EXPECT_TRUE(logged("[WARN] [ws] 1 Modbus registers values requested from DB are not available."));
    EXPECT_TRUE(logged("[WARN] [ws] 1 BACnet registers values requested from DB are not available"));
    // Had the two Modbus-only registers been counted as missing, a line with the number 2 would be
    // here.
    EXPECT_EQ(log().find("2 BACnet registers values requested"), std::string::npos);
    // One client is still connected, so the server must not have reached the point where it
    // unsubscribes.
    EXPECT_EQ(log().find("Last user disconnected"), std::string::npos);
}

// Follows the subscription through a full cycle of connect, last client gone and connect again,
// then checks what the server does with frames and aborts coming from clients. With variant 0 an
// update gives a single broadcast, so the totals passed to eventsAfter() grow by one per publish.
TEST_F(WebSocketTest, ReconnectingGivesOneFramePerUpdateAndClientFramesOnlyWarn) {
    setConf("product.variant", 0);  // modbus
    startServer();
    const auto ids = seedRegisters();
    const std::string token = login();
    {
        auto first = connect(token);
        ASSERT_TRUE(first->open());
        awaitSubscription(1);
        ASSERT_TRUE(first->close());
    }
    // Both the server's log line and the broker's record are awaited, so the unsubscribe is
    // complete before the next client connects and cannot cancel the new subscription.
    ASSERT_TRUE(qim::testing::waitFor([&] {
        return log().find("Last user disconnected, unsubscribing from events.") != std::string::npos;
    }));
    ASSERT_TRUE(qim::testing::waitFor(
        [&] { return broker->unsubscribeCount("kesto-lorawan-webui", "bridge/regs/updated") >= 1; }));
    auto again = connect(token);
    ASSERT_TRUE(again->open());
    auto other = connect(token);
    ASSERT_TRUE(other->open());
    // The 2 stands for one subscription of the first client's session and one made when "again"
    // connected; "other" adds none.
    awaitSubscription(2);
    // The two updates differ in size, 2 registers and then 1, so the checks can tell them apart. A
    // subscription or handler left over from the first session would show up as doubled frames.
    publishRegsUpdated(ids);
    publishRegsUpdated({ids[1]});
    for (WsClient* client : {again.get(), other.get()}) {
        const auto events = eventsAfter(*client, 2);
        ASSERT_EQ(Names(events), (std::vector<std::string>{"modbusRegisterValue", "modbusRegisterValue"}));
        EXPECT_EQ(events[0]["data"].size(), 2u);
        EXPECT_EQ(events[1]["data"].size(), 1u);
    }

    // A client's frames are not part of the protocol: a warning, no answer; a ping gets its pong.
    again->command("text {\"hello\": \"" + token + "\"}");
    again->command("binary abc");
    // The binary frame was sent second, so once it is logged the text frame before it has been
    // handled too.
    ASSERT_TRUE(qim::testing::waitFor([&] { return log().find("[Binary]: 3 bytes") != std::string::npos; }));
    EXPECT_EQ(again->eventsBeforePong("still-there"), std::vector<json>{});
    EXPECT_TRUE(qim::testing::waitFor(
        [&] { return count("[WARN] [ws] Unexpected Websocket message received") >= 2; }));
    // The wait above ends at 2 or more; this check makes sure there is no third warning, for
    // instance from the ping.
    EXPECT_EQ(count("[WARN] [ws] Unexpected Websocket message received"), 2);
    // The text around the token adds 13 bytes: 11 for {"hello": " and 2 for the closing quote and
    // brace.
    EXPECT_TRUE(logged("[Text]: " + std::to_string(token.size() + 13) + " bytes"));

    // A dropped connection is an error and a close; the server goes on.
    other.reset();
    ASSERT_TRUE(
        qim::testing::waitFor([&] { return log().find("Websocket error received") != std::string::npos; }));
    publishRegsUpdated({ids[1]});
    // The third broadcast in all, after the two updates above. One client having vanished must not
    // keep the frame from the other.
    EXPECT_EQ(Names(eventsAfter(*again, 3)), (std::vector<std::string>{"modbusRegisterValue"}));
    // The token never reaches the log, also not through the subprotocol.
    auto byProtocol = std::make_unique<WsClient>(wsUrl(), std::vector<std::string>{}, "bearer," + token);
    ASSERT_TRUE(byProtocol->open());
    // Four connections so far: first, again, other and byProtocol.
    ASSERT_TRUE(qim::testing::waitFor([&] { return count("New websocket connection opened") == 4; }));
    byProtocol.reset();
    again.reset();
    // Stopped before the log is searched, so lines written while closing the connections and
    // shutting down are included.
    EXPECT_EQ(stopServer(), 0);
    EXPECT_EQ(log().find(token), std::string::npos);
    // The part after the last dot is the signature of the token. Looking for it alone also finds a
    // token that was logged in part.
    EXPECT_EQ(log().find(token.substr(token.rfind('.') + 1)), std::string::npos);
}

// The register "Minutes since last uplink" (analog input 4 of the sensor) keeps the last uplink's Unix
// time; every road shows the whole minutes since: the websocket's Modbus and BACnet frames and the REST
// register values, as the Modbus and BACnet servers do. The bounds are the minutes at the test's own
// clock before the publish and after the answers.
TEST_F(WebSocketTest, MinutesSinceTheLastUplinkAreMinutesOnEveryRoad) {
    startServer();
    // Called for the devices row of kDevEui, to which the register below belongs; the returned ids
    // are not needed.
    seedRegisters();
    const auto seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // 630 seconds ago, which is 10 whole minutes. The extra 30 seconds keep the value away from a
    // minute boundary, so a short run sees 10 throughout, and a slow one is covered by the bounds.
    const std::int64_t lastSeen = seconds() - 10 * 60 - 30;
    std::int64_t id = 0;
    {
        SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db",
                            SQLite::OPEN_READWRITE);
        db.setBusyTimeout(10000);
        db.exec("INSERT INTO regs (dev_eui, codec_key, is_metadata, value_type, value, name) VALUES ('" +
                std::string(kDevEui) + "', 'minutesSinceLastRx', 1, 1, " + std::to_string(lastSeen) +
                ", 'Minutes since last uplink')");
        id = db.getLastInsertRowid();
        db.exec("INSERT INTO modbus_regs (reg_id, modbus_reg_addr, factor, numeric_type) VALUES (" +
                std::to_string(id) + ", 104, 1, 1)");
        db.exec(
            "INSERT INTO bacnet_regs (reg_id, object_type, object_index_in_device, object_index_global) "
            "VALUES (" +
            std::to_string(id) + ", 0, 1004, 1004)");
    }
    const std::string token = login();
    auto client = connect(token);
    ASSERT_TRUE(client->open());
    awaitSubscription(1);
    // Integer division drops the started minute: 630 / 60 = 10. Taken before the publish, this is
    // the lowest value a correct answer can have, and "after" is the highest.
    const std::int64_t before = (seconds() - lastSeen) / 60;
    publishRegsUpdated({id});
    const auto events = eventsAfter(*client, 2);
    const HttpReply modbus =
        http("GET", std::string("/api/v1/sensors/") + kDevEui + "/modbus/register-values",
             {"Authorization: Bearer " + token});
    const HttpReply bacnet =
        http("GET", std::string("/api/v1/sensors/") + kDevEui + "/bacnet/register-values",
             {"Authorization: Bearer " + token});
    const std::int64_t after = (seconds() - lastSeen) / 60;
    ASSERT_EQ(Names(events), (std::vector<std::string>{"modbusRegisterValue", "bacnetRegisterValue"}));
    // The value of the item of a list with the member's value; null when none.
    const auto valueOf = [](const json& list, const char* member, const json& want) {
        // Accepts a bare array as well as an object that wraps it in "items", so one lookup serves
        // the websocket data and the REST replies.
        const json& items = list.is_object() && list.contains("items") ? list["items"] : list;
        for (const auto& item : items) {
            if (item.value(member, json()) == want) {
                return item.value("value", json());
            }
        }
        return json();
    };
    const std::vector<std::pair<std::string, json>> roads = {
        {"websocket, Modbus", valueOf(events[0]["data"], "address", 104)},
        {"websocket, BACnet", valueOf(events[1]["data"], "objInstance", 1004)},
        {"REST, Modbus", valueOf(json::parse(modbus.body, nullptr, false), "address", 104)},
        {"REST, BACnet", valueOf(json::parse(bacnet.body, nullptr, false), "objInstance", 1004)},
    };
    for (const auto& [road, value] : roads) {
        SCOPED_TRACE(road);
        // A register that was not found is null here, and get<double>() would throw on it. The
        // check stops first and prints all four sources. Comparing as double takes integer and
        // floating-point answers alike.
        ASSERT_TRUE(value.is_number()) << events[0] << events[1] << modbus.body << bacnet.body;
        EXPECT_GE(value.get<double>(), static_cast<double>(before));
        EXPECT_LE(value.get<double>(), static_cast<double>(after));
    }
}

// Starts a fresh server for each setting and compares the names of the frames, their order
// included. No registers are seeded, since the frames are sent for unknown ids too and their
// content is not looked at.
TEST_F(WebSocketTest, ProductVariantDecidesTheRegisterFrames) {
    struct Case {
        const char* name;
        std::optional<int> variant;
        std::vector<std::string> frames;
    };
    const Case kCases[] = {
        {"modbus-bacnet: Modbus first", 2, {"modbusRegisterValue", "bacnetRegisterValue"}},
        {"bacnet", 1, {"bacnetRegisterValue"}},
        {"unset", std::nullopt, {}},
    };
    int subscriptions = 0;  // the broker's log spans the runs
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.variant) {
            setConf("product.variant", *c.variant);
        } else {
            // Keeps the row of the setting and makes its value NULL, so the server finds the key
            // but no variant in it.
            Shell("sqlite3 " + Quote(foundation::constants::ConfDbFolder() + "/configuration.db") +
                  " \"UPDATE settings SET value = NULL WHERE key = 'product.variant'\"");
        }
        startServer();
        auto client = connect(login());
        ASSERT_TRUE(client->open());
        // Each run adds one subscription to the broker's count, so the runs wait for 1, 2 and 3. A
        // fixed 1 would be met by the first run and let later runs publish too early.
        awaitSubscription(++subscriptions);
        publishRegsUpdated({1, 2});
        if (c.frames.empty()) {
            // Nothing to wait for: a second message received means the first one was handled.
            publishRegsUpdated({1});
            // With zero broadcasts expected, the wait in eventsAfter() ends at once. This wait is
            // what gives a wrongly sent frame the time to be queued before the ping.
            ASSERT_TRUE(qim::testing::waitFor([&] { return receipts() >= 2; }));
        }
        EXPECT_EQ(Names(eventsAfter(*client, static_cast<int>(c.frames.size()))), c.frames);
        client.reset();
        // The next round writes the setting again and starts its own server, so this one must have
        // ended properly first.
        ASSERT_EQ(stopServer(), 0);
        server.reset();
    }
}

// A client that reads as fast as it can keeps up with a burst of the largest frames the server sends
// (register values of 8,191 registers, as many ids as one "bridge/regs/updated" message carries):
// none is dropped.
TEST_F(WebSocketTest, AReadingClientKeepsUpWithBurstsOfTheLargestFrames) {
    constexpr int kRegisters = 8191;
    setConf("product.variant", 2);
    startServer();
    std::vector<std::int64_t> ids;
    {
        SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db",
                            SQLite::OPEN_READWRITE);
        db.setBusyTimeout(10000);
        // One transaction for more than 24,000 inserts spares a disk sync per statement. Leaving
        // the block without the commit would roll everything back.
        SQLite::Transaction transaction(db);
        db.exec(std::string("INSERT INTO devices (dev_eui, is_tavrin, dev_idx_in_brand) VALUES ('") +
                kDevEui + "', 1, 0)");
        // The loop number serves as value, Modbus address and BACnet instance, which keeps all of
        // them distinct, from 0 to 8190.
        for (int i = 0; i < kRegisters; ++i) {
            SQLite::Statement insert(
                db,
                "INSERT INTO regs (dev_eui, codec_key, value_type, value, name) VALUES (?, "
                "?, 1, ?, ?)");
            insert.bind(1, kDevEui);
            insert.bind(2, "register_" + std::to_string(i));
            insert.bind(3, i);
            insert.bind(4, "register_" + std::to_string(i));
            insert.exec();
            const std::int64_t id = db.getLastInsertRowid();
            ids.push_back(id);
            db.exec("INSERT INTO modbus_regs (reg_id, modbus_reg_addr, factor, numeric_type) VALUES (" +
                    std::to_string(id) + ", " + std::to_string(i) + ", 1, 1)");
            db.exec(
                "INSERT INTO bacnet_regs (reg_id, object_type, object_index_in_device, object_index_global) "
                "VALUES (" +
                std::to_string(id) + ", 2, " + std::to_string(i) + ", " + std::to_string(i) + ")");
        }
        transaction.commit();
    }
    auto client = connect(login());
    ASSERT_TRUE(client->open());
    awaitSubscription(1);
    constexpr int kBursts = 12;
    for (int i = 0; i < kBursts; ++i) {
        publishRegsUpdated(ids);
    }
    int frames = 0;
    std::size_t largest = 0;
    while (frames < 2 * kBursts) {
        // Nothing within 60 seconds gives an empty result and fails, so a lost frame ends the test
        // instead of hanging it.
        const auto line = client->next(std::chrono::seconds(60));
        ASSERT_TRUE(line) << "got " << frames << " of " << 2 * kBursts << " frames";
        // rfind with position 0 tests whether the line starts with the word. A CLOSED line means
        // the server gave up on this client.
        ASSERT_NE(line->rfind("CLOSED", 0), 0u) << "dropped after " << frames << " frames";
        if (line->rfind("TEXT ", 0) == 0) {
            ++frames;
            // The 5 characters of the "TEXT " prefix are not part of the frame.
            largest = std::max(largest, line->size() - 5);
        }
    }
    EXPECT_EQ(log().find("dropped: it does not read its events"), std::string::npos);
    std::printf(
        "== %d register-value frames of %d registers to a reading client, the largest %.2f MiB: all "
        "received (before the mend: dropped at the first, over the 512 KiB cap)\n",
        frames, kRegisters, static_cast<double>(largest) / (1024 * 1024));
    // Keeps the test meaningful: the largest frame must exceed 524,288 bytes, about 64 bytes for
    // each of the 8,191 registers. Should the frames become more compact than that, this check
    // fails rather than letting the burst pass with small frames.
    EXPECT_GT(largest, 512u * 1024);
}

}  // namespace
}  // namespace qim::panel::testing
