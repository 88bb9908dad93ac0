// Bodies a careless or hostile client sends, against the real panel-server: each one is refused with a
// client error and the server goes on answering.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/device_profile.pb.h"
#include "apps/panel-server/tests/PanelServerFixture.h"
#include "testing/bridge/BridgeStack.h"

namespace qim::panel::testing {
namespace {

using nlohmann::json;

// DevEUI of the sensor body in families(). The no-object table also puts it in a PUT path, without
// that test adding the sensor itself.
constexpr const char* kSensor = "70b3d57ed000c001";

// {"a":{"a":...}} or [[...]] of depth levels around a 1.
std::string Nested(std::size_t depth, bool objects) {
    std::string text;
    // Six characters a level, five to open an object and one to close it, plus the digit in the
    // middle: 600,001 for 100,000 objects. Arrays need two a level, so the reservation covers them
    // as well.
    text.reserve(depth * 6 + 1);
    for (std::size_t i = 0; i < depth; ++i) {
        text += objects ? "{\"a\":" : "[";
    }
    text += "1";
    // The closers are appended in one run, so the text is built without recursion however deep it
    // goes: Nested(2, true) gives {"a":{"a":1}} and Nested(2, false) gives [[1]].
    text.append(depth, objects ? '}' : ']');
    return text;
}

// Two hex digits for each byte, so the text is twice as long as the count: Hex(243) has 486
// characters and Hex(500000) has a million.
std::string Hex(std::size_t bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes; ++i) {
        text += "5a";
    }
    return text;
}

// One request and the refusal it must get. code 0: a status-only answer, no body to read. ping: look at
// the server right after it (the wrong-type cases of one route are looked at once, after the last).
struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    // The three defaults belong together: a row of the table that stops after its body expects 400
    // with code 8, and a ping after it. A row names them only where it differs.
    int status = 400;
    int code = 8;
    bool ping = true;
};

// A body that the route accepts as it stands, whose members the table replaces one at a time by values
// of other JSON types. codes: members refused with another code than 8.
struct Family {
    const char* method;
    std::string path;
    json body;
    // Looked up by member name in cases(); a member without an entry counts as 8. The one entry so
    // far is the sensor's profileId, which is refused with code 3.
    std::map<std::string, int> codes;
};

// Values of every JSON type but the member's own; for a number, texts that spell none (a number's own
// text is read as the number, as a web form sends it).
std::vector<json> WrongValues(const json& valid) {
    // These three are wrong for every member, as no family holds a null, an array or an object as
    // a valid value. A family that gains such a member needs them chosen by type too.
    std::vector<json> values = {nullptr, json::array(), json::object()};
    if (valid.is_number_integer()) {
        // For 4242 this adds "x", "4242abc", "" and true, seven wrong values in all. The second
        // starts as a number, so a reader that stops at the first non-digit would let it through.
        values.insert(values.end(), {"x", valid.dump() + "abc", "", true});
    } else if (valid.is_string()) {
        values.insert(values.end(), {5, false});
    } else if (valid.is_boolean()) {
        // The number 1 and the text "true" or "false": a boolean has to be a JSON boolean, without
        // the leniency numbers get.
        values.insert(values.end(), {1, valid.dump()});
    }
    return values;
}

// Googletest makes a new fixture for each test, so SetUp runs again and no test counts on settings
// that another one stored. families() holds bodies that are accepted, cases() the refused ones
// derived from them or written by hand; the tests send both with the login held in auth.
class BadBodiesTest : public PanelServerTest {
protected:
    void SetUp() override {
        PanelServerTest::SetUp();
        const std::string tenantId = standIn->tenants().front().id();
        addGatewayApplication();
        startServer();
        // After the start: the shipped-profile loader removes own-brand profiles it does not ship.
        profileId = standIn->addDeviceProfile(qim::testing::SensorProfile(
            tenantId, "third-co2",
            R"({"uplink": {"fields": [{"name": "co2", "description": "CO2", "data_type": "NUMBER",)"
            R"( "numeric_type": "UINT16", "access_mode": "R", "protocol_specific": {"modbus":)"
            R"( {"register_type": "input"}}}]}})",
            false, "FALSE"));
        // The login goes through the running server, so it comes last. The header is kept whole,
        // name included, as http() takes it; the Python clients need the value alone and cut off
        // the first 15 characters, "Authorization: ".
        auth = {"Authorization: Bearer " + login()};
    }

    // Built anew at each call, because the sensor body carries profileId, which is known only
    // after SetUp. Both BACnet entries use instance 4242, the value the tests look for in the
    // stored settings at their end, and the device-mode one has to stay first for familyBody(),
    // which takes the first match. A braced list of name and value pairs becomes a JSON object.
    std::vector<Family> families() const {
        return {
            {"PUT",
             "/api/v1/bacnet/settings",
             {{"mode", "deviceMode"},
              {"protocol", "bacnetIp"},
              {"gatewayInstance", 4242},
              {"bacnetNetwork", 7},
              {"tavrinTxInstanceBase", 1000},
              {"thirdPartyTxInstanceBase", 2000},
              {"virtualBacnetNetwork", 8},
              {"udpPort", 47808},
              {"macAddress", 77}},
             {}},
            {"PUT",
             "/api/v1/bacnet/settings",
             {{"mode", "objectMode"},
              {"protocol", "bacnetMstp"},
              {"gatewayInstance", 4242},
              {"bacnetNetwork", 7},
              {"baudRate", 38400},
              {"mstpMacAddress", 9}},
             {}},
            {"PUT",
             "/api/v1/modbus/settings",
             {{"id", 3},
              {"protocol", "RTU_RS485"},
              {"baudRate", 19200},
              {"dataBits", 8},
              {"parity", "even"},
              {"stopBits", 1}},
             {}},
            {"PUT",
             "/api/v1/network-config",
             {{"dhcp", false},
              {"ipAddress", "192.168.1.10"},
              {"subnetMask", "255.255.255.0"},
              {"gateway", "192.168.1.1"}},
             {}},
            {"POST",
             "/api/v1/downlinks",
             {{"deveui", kUnknown}, {"payloadRaw", "0a0b"}, {"port", 12}, {"confirmed", true}},
             {}},
            {"POST",
             "/api/v1/sensors",
             {{"deveui", kSensor},
              {"profileId", profileId},
              {"appEui", "70b3d57ed0000000"},
              {"location", "hall"},
              {"appKey", kAppKey}},
             {{"profileId", 3}}},
            {"POST",
             "/api/v1/sensors-profiles",
             {{"name", "third-new"},
              {"type", "thirdParty"},
              {"joinType", "OTAA"},
              {"classType", "A"},
              {"loraWanVersion", "1.0.3"},
              {"jsCodecs", "function decodeUplink(input) { return { data: {} }; }"},
              {"jsonMapping", R"({"config": {"fields": [{"name": "tx_period", "description": "Period",)"
                              R"( "data_type": "NUMBER", "numeric_type": "UINT16", "access_mode": "R/W",)"
                              R"( "protocol_specific": {"modbus": {"register_type": "holding"},)"
                              R"( "bacnet": {"object_type": "analogValue"}}}]}})"},
              {"regionalParameters", "RP002_1_0_3"}},
             {}},
            {"POST", "/api/v1/time", {{"timezone", "Europe/Paris"}, {"localTime", "12:30"}}, {}},
            {"POST", "/api/v1/reboot", {{"reboot", true}}, {}},
            {"POST", "/api/v1/clear-network-msgs", {{"clearAll", true}}, {}},
            {"POST", "/api/v1/product-variant", {{"productVariant", "bacnet"}}, {}},
        };
    }

    std::vector<Case> cases() const {
        // The rows written by hand come first, the generated ones are appended. The payload rows
        // stand on both sides of the limit: 243 bytes are refused with 400, while 242 bytes get as
        // far as the device lookup and its 404.
        std::vector<Case> all = {
            // Text a regex would walk with one level of recursion per character.
            {"30,000-letter zone", "POST", "/api/v1/time", json{{"timezone", std::string(30000, 'a')}}.dump(),
             400, 3},
            {"65-letter zone", "POST", "/api/v1/time", json{{"timezone", std::string(65, 'a')}}.dump(), 400,
             3},
            {"30,000-digit local time", "POST", "/api/v1/time",
             json{{"localTime", std::string(30000, '1')}}.dump(), 400, 3},
            // Trees a recursive copy, dump or destruction would overflow the stack with.
            {"100,000 nested objects as a downlink", "POST", "/api/v1/downlinks", Nested(100000, true)},
            {"100,000 nested arrays as Modbus settings", "PUT", "/api/v1/modbus/settings",
             Nested(100000, false)},
            {"nested member of a downlink", "POST", "/api/v1/downlinks",
             R"({"deveui": )" + Nested(100000, true) + "}"},
            {"nested BACnet settings", "PUT", "/api/v1/bacnet/settings", Nested(100000, true)},
            {"nested network settings", "PUT", "/api/v1/network-config", Nested(100000, false)},
            {"nested time", "POST", "/api/v1/time", Nested(100000, true)},
            {"nested reboot", "POST", "/api/v1/reboot", Nested(100000, true)},
            {"nested clearing", "POST", "/api/v1/clear-network-msgs", Nested(100000, false)},
            {"nested product variant", "POST", "/api/v1/product-variant", Nested(100000, true)},
            {"nested profile update", "PUT", "/api/v1/sensors-profiles/" + profileId, Nested(100000, true)},
            {"65 levels", "PUT", "/api/v1/modbus/settings", Nested(65, true)},
            // Bodies that are JSON but no object.
            {"null profile update", "PUT", "/api/v1/sensors-profiles/" + profileId, "null"},
            {"number as profile update", "PUT", "/api/v1/sensors-profiles/" + profileId, "5"},
            {"number as product variant", "POST", "/api/v1/product-variant", "5"},
            {"null as BACnet settings", "PUT", "/api/v1/bacnet/settings", "null"},
            {"text as Modbus settings", "PUT", "/api/v1/modbus/settings", R"("x")"},
            {"null as network settings", "PUT", "/api/v1/network-config", "null"},
            {"null as a downlink", "POST", "/api/v1/downlinks", "null"},
            // No LoRaWAN frame carries these.
            {"1 MB payloadRaw", "POST", "/api/v1/downlinks",
             json{{"deveui", kUnknown}, {"payloadRaw", Hex(500000)}, {"port", 12}, {"confirmed", true}}
                 .dump()},
            {"243-byte payloadRaw", "POST", "/api/v1/downlinks",
             json{{"deveui", kUnknown}, {"payloadRaw", Hex(243)}, {"port", 12}, {"confirmed", true}}.dump()},
            {"1 MB of non-digits as payloadRaw", "POST", "/api/v1/downlinks",
             json{{"deveui", kUnknown},
                  {"payloadRaw", std::string(1000000, 'z')},
                  {"port", 12},
                  {"confirmed", true}}
                 .dump()},
            // The longest frame passes the reader and reaches the device lookup.
            // The router's path patterns are regexes too.
            {"30,000-letter path", "GET", "/api/v1/sensors/" + std::string(30000, 'a'), "", 414, 0},
            {"30,000-letter path with a body", "PUT", "/api/v1/sensors-profiles/" + std::string(30000, 'a'),
             "{}", 414, 0},
            {"242-byte payloadRaw to an unknown device", "POST", "/api/v1/downlinks",
             json{{"deveui", kUnknown}, {"payloadRaw", Hex(242)}, {"port", 12}, {"confirmed", true}}.dump(),
             404, 0},
        };
        // One case for each member and wrong value. The Modbus body has four integers with seven
        // wrong values each and two texts with five each, which makes 38 cases.
        for (const auto& family : families()) {
            for (const auto& [member, valid] : family.body.items()) {
                // Looked up once for the member, as the expected code depends on which member is
                // wrong and not on the value put into it.
                const auto code = family.codes.find(member);
                for (const auto& wrong : WrongValues(valid)) {
                    // A fresh copy for each value, so that one member is wrong at a time. Were the
                    // changes kept, an earlier wrong member could cause the refusal and hide that
                    // a later one is accepted.
                    json body = family.body;
                    body[member] = wrong;
                    all.push_back(
                        {std::string(family.method) + " " + family.path + " " + member + ": " + wrong.dump(),
                         family.method, family.path, body.dump(), 400,
                         code == family.codes.end() ? 8 : code->second, false});
                }
            }
            // Turns the ping back on for the last case just added. This needs a family with at
            // least one member; an empty body would mark a case of the entry before it instead.
            all.back().ping = true;
        }
        return all;
    }

    // Id of the profile added after the server's start; families() and cases() read it, so neither
    // may be called before SetUp has run.
    std::string profileId;
    // A single header line, passed as it is to http() and read with front() for the Python
    // clients.
    std::vector<std::string> auth;
};

// Two passes in a fixed order: the good bodies first, which also store instance 4242, then the
// refusals. The last check finds 4242 only if none of the wrong BACnet values, among them
// "4242abc" and true, was stored over it.
TEST_F(BadBodiesTest, EachIsRefusedAndTheServerGoesOn) {
    // The bodies the wrong values are put into are good ones: what refuses them is the one member.
    for (const auto& family : families()) {
        // Only the good body is left out. cases() still sends this route its wrong values (null,
        // [], {}, 1 and "true"), none of which is the boolean true.
        if (family.path == "/api/v1/reboot") {
            continue;  // a good one would reboot
        }
        // The parentheses make the path a std::string before the method is put in front; two plain
        // C strings cannot be added.
        SCOPED_TRACE(family.method + (" " + family.path));
        const HttpReply reply = http(family.method, family.path, auth, family.body.dump());
        // Not a check for 200, since a good body may still get another answer: the downlink goes
        // to an unknown device and ends in 404. What counts is that the body itself was not
        // refused.
        EXPECT_NE(reply.status, 400) << reply.body;
        // Without this, a status of 0 or below would pass the check above, although it is no HTTP
        // status.
        EXPECT_GT(reply.status, 0);
    }

    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = http(c.method, c.path, auth, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.code != 0) {
            // With exceptions turned off, a body that is no JSON gives a discarded value. That is
            // no object, so the code compared is 0 and the check fails with the body printed,
            // instead of the test ending in an exception.
            const json error = json::parse(reply.body, nullptr, false);
            EXPECT_EQ(error.is_object() ? error.value("code", 0) : 0, c.code) << reply.body;
        }
        if (c.ping) {
            // An ASSERT, so that the loop stops at the case that brought the server down; the
            // cases after it would fail for that reason alone. The start of the log is printed
            // with it.
            ASSERT_EQ(http("HEAD", "/api/v1/ping").status, 200) << "the server is gone\n"
                                                                << log().substr(0, 4000);
        }
    }
    // The settings refused above left the stored ones as they were.
    EXPECT_EQ(storedConf("bacnet.gateway.device-instance"), "4242");
}

// A web form sends its numbers as texts: every integer member given as its text, or with a fraction (cut
// toward zero), is read as the number; the BACnet settings (addresses, instances, networks, the rate) take
// a text but refuse a fraction, which no station number is.
TEST_F(BadBodiesTest, NumbersAsTextsOrWithFractionsAreRead) {
    for (const auto& family : families()) {
        if (family.path == "/api/v1/reboot") {
            continue;
        }
        for (const bool asText : {true, false}) {
            // A copy for each round, as the second round must start from the integers again and
            // not from the texts of the first.
            json body = family.body;
            bool changed = false;
            for (auto& [member, value] : body.items()) {
                if (value.is_number_integer()) {
                    // 4242 becomes "4242" in the first round and 4242.9 in the second. The
                    // integers of the table are all positive, so cutting toward zero gives back
                    // the original number, where rounding would give 4243.
                    value = asText ? json(value.dump()) : json(value.get<double>() + 0.9);
                    changed = true;
                }
            }
            // Bodies without an integer would be sent unchanged and test nothing. What remains is
            // the two BACnet bodies, the Modbus settings and the downlink.
            if (!changed) {
                continue;
            }
            SCOPED_TRACE(family.method + (" " + family.path) + " " + body.dump());
            const HttpReply reply = http(family.method, family.path, auth, body.dump());
            // Code 3 and not the 8 of a malformed body: here the fraction is refused as a bad
            // value.
            if (!asText && family.path == "/api/v1/bacnet/settings") {
                EXPECT_EQ(reply.status, 400) << reply.body;
                EXPECT_EQ(json::parse(reply.body, nullptr, false).value("code", 0), 3) << reply.body;
                continue;
            }
            EXPECT_NE(reply.status, 400) << reply.body;
            EXPECT_GT(reply.status, 0);
        }
    }
    // The text round comes first and sends "4242" for the instance, the fraction round then sends
    // 4242.9. The stored value shows that the text was read as its number and that the refused
    // fraction changed nothing.
    EXPECT_EQ(storedConf("bacnet.gateway.device-instance"), "4242");
    // Takes the port as JSON, so that the same body can carry a text or a number. The device is
    // unknown on purpose: 404 shows that the body was read in full, 400 that it was not.
    const auto downlink = [&](const json& fPort) {
        return http(
            "POST", "/api/v1/downlinks", auth,
            json{{"deveui", kUnknown}, {"payloadRaw", "0a0b"}, {"port", fPort}, {"confirmed", true}}.dump());
    };
    // Read as port 12, the body reaches the device lookup.
    EXPECT_EQ(downlink("12").status, 404);
    // Blanks around the digits are let through.
    EXPECT_EQ(downlink(" 12 ").status, 404);
    // Cut to 12, as the fractions above.
    EXPECT_EQ(downlink(12.7).status, 404);
    // No digits, digits with letters after them, and nothing at all: three texts that spell no
    // number and get the code of a malformed body.
    for (const json& fPort : {json("x"), json("12abc"), json("")}) {
        SCOPED_TRACE(fPort.dump());
        const HttpReply reply = downlink(fPort);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(json::parse(reply.body, nullptr, false).value("code", 0), 8) << reply.body;
    }
}

// Every route that reads a JSON body refuses a body that is JSON but no object, or no JSON at all, with
// its 400 and the code of a malformed body (8); {} reaches the route's own check of its members. Python's
// http.client sends the whole table on one kept-alive connection: a refusal leaves the connection usable.
TEST_F(BadBodiesTest, BodiesThatAreNoObjectAreRefusedOnEveryJsonRoute) {
    struct Route {
        const char* method;
        std::string path;
        int emptyObjectCode;  // what {} gets
    };
    // The two sensor routes that answer {} with 3 are the exceptions, and the column keeps them
    // apart from the other twelve. {} is refused on the reboot route too, so the table does not
    // restart anything.
    const std::vector<Route> routes = {
        {"POST", "/api/v1/login", 8},
        {"PUT", "/api/v1/users/me/password", 8},
        {"POST", "/api/v1/reboot", 8},
        {"POST", "/api/v1/time", 8},
        {"POST", "/api/v1/product-variant", 8},
        {"PUT", "/api/v1/bacnet/settings", 8},
        {"PUT", "/api/v1/modbus/settings", 8},
        {"PUT", "/api/v1/network-config", 8},
        {"POST", "/api/v1/downlinks", 8},
        {"POST", "/api/v1/clear-network-msgs", 8},
        {"POST", "/api/v1/sensors", 3},
        {"PUT", std::string("/api/v1/sensors/") + kSensor, 3},
        {"POST", "/api/v1/sensors-profiles", 8},
        {"PUT", "/api/v1/sensors-profiles/" + profileId, 8},
    };
    // Five bodies that are no object, then the empty object. With fourteen routes this makes 84
    // requests.
    const std::vector<std::string> bodies = {"1", "null", R"("x")", "[]", "not json {", "{}"};
    json requests = json::array();
    for (const auto& route : routes) {
        // Route outside, body inside: the loop that checks the answers walks in the same order and
        // counts along, so the two have to be changed together.
        for (const auto& body : bodies) {
            // Three texts in braces become a JSON array, which the script unpacks into method,
            // path and body.
            requests.push_back({route.method, route.path, body});
        }
    }
    const auto file = root->path() / "requests.json";
    // The stream is a temporary and is closed at the end of this statement, so the file is
    // complete before Python opens it.
    std::ofstream(file) << requests.dump();
    // One connection for all; one the server closed is counted and opened again, so that every request
    // of the table is answered whatever the connection's fate.
    const std::string python =
        "import http.client, json, sys\n"
        "requests = json.load(open(sys.argv[1]))\n"
        "headers = {'Authorization': sys.argv[3], 'Content-Type': 'application/json'}\n"
        "opened = 0\n"
        "def connect():\n"
        "    global opened\n"
        "    opened += 1\n"
        "    return http.client.HTTPConnection('127.0.0.1', int(sys.argv[2]), timeout=60)\n"
        "c = connect()\n"
        "answers = []\n"
        "for method, path, body in requests:\n"
        "    for attempt in range(2):\n"
        "        try:\n"
        "            c.request(method, path, body=body.encode(), headers=headers)\n"
        "            r = c.getresponse()\n"
        "            answers.append({'status': r.status, 'close': r.getheader('Connection', '').lower() == "
        "'close', 'body': r.read().decode('utf-8', 'replace'), 'again': attempt > 0})\n"
        "            break\n"
        "        except (http.client.HTTPException, ConnectionError):\n"
        "            c.close()\n"
        "            c = connect()\n"
        "    else:\n"
        "        answers.append({'status': -1, 'close': True, 'body': ''})\n"
        "print(json.dumps({'opened': opened, 'answers': answers}))\n";
    // Arguments in the order the script reads them: the table, the port, and the value of the
    // Authorization header without its name. The script reads each answer to its end before the
    // next request, as http.client requires on a kept connection, and a request that fails twice
    // is entered with status -1, so that the answers still match the table one to one.
    const std::string out = Shell("python3 -c " + Quote(python) + " " + Quote(file.string()) + " " +
                                  std::to_string(port) + " " + Quote(auth.front().substr(15)));
    const json result = json::parse(out, nullptr, false);
    // A script that ended early leaves no JSON object; its output is then the only clue, so it is
    // printed.
    ASSERT_TRUE(result.is_object()) << out;
    const json& answers = result["answers"];
    // Has to stop the test, as the loop below indexes the answers without a bounds check.
    ASSERT_EQ(answers.size(), requests.size()) << out;
    std::size_t i = 0;
    for (const auto& route : routes) {
        for (const auto& body : bodies) {
            const json& answer = answers[i++];
            SCOPED_TRACE(route.method + (" " + route.path) + " " + body);
            EXPECT_EQ(answer["status"], 400) << answer["body"];
            const json error = json::parse(answer["body"].get<std::string>(), nullptr, false);
            EXPECT_EQ(error.is_object() ? error.value("code", 0) : 0,
                      body == "{}" ? route.emptyObjectCode : 8)
                << answer["body"];
            // Looks at the Connection header of the answer. A request that was never answered was
            // entered as closed, so it fails here as well.
            EXPECT_FALSE(answer["close"]) << "the refusal closed the connection";
        }
    }
    std::string again;
    // Collects the requests that needed a second connection. They are printed and not counted as
    // failures: the checks above judge the answers, whichever connection they came on.
    for (std::size_t n = 0; n < answers.size(); ++n) {
        if (answers[n].value("again", false)) {
            again += " " + requests[n][0].get<std::string>() + " " + requests[n][1].get<std::string>() + " " +
                     requests[n][2].get<std::string>() + ";";
        }
    }
    std::printf(
        "== %zu requests on one kept-alive connection: %d connection(s) opened in all; sent again on "
        "a new one:%s\n",
        requests.size(), result["opened"].get<int>(), again.empty() ? " none" : again.c_str());
    // A refusal by an exception that escaped the route's handler would leave this text in the log,
    // even where the client got a proper status.
    EXPECT_EQ(log().find("An uncaught"), std::string::npos) << log().substr(0, 4000);
    ASSERT_EQ(http("HEAD", "/api/v1/ping").status, 200);
}

// What a client gets wrong is its own mistake, not the gateway's fault: a missing member, one of the
// wrong type, a value out of range or an unknown id is refused with its status and logs no ERROR line.
// Python's http.client sends the table on one kept-alive connection.
TEST_F(BadBodiesTest, ClientMistakesLogNoError) {
    struct Request {
        const char* name;
        const char* method;
        std::string path;
        json body;  // null: no body
        int status;
    };
    // Takes the body by value, so the good one stays as it is for the next row. A null value
    // removes the member: with(modbus, "stopBits", nullptr) gives the settings without stop bits.
    // A member therefore cannot be set to null this way.
    const auto with = [](json body, const std::string& key, const json& value) {
        if (value.is_null()) {
            body.erase(key);
        } else {
            body[key] = value;
        }
        return body;
    };
    // The first family with this method and path; for the BACnet settings that is the device-mode
    // body. It returns a copy, since the list it comes from is gone after the call, and a JSON
    // null where nothing matches.
    const auto familyBody = [&](const std::string& method, const std::string& path) {
        for (const auto& family : families()) {
            if (family.method == method && family.path == path) {
                return family.body;
            }
        }
        return json();
    };
    // A profile whose mapping has every section: reading a stored mapping that lacks one is logged as
    // the store's fault.
    const std::string fullProfileId = standIn->addDeviceProfile(qim::testing::SensorProfile(
        standIn->tenants().front().id(), "third-full",
        R"({"uplink": {"fields": [{"name": "co2", "description": "CO2", "data_type": "NUMBER",)"
        R"( "numeric_type": "UINT16", "access_mode": "R", "protocol_specific": {"modbus":)"
        R"( {"register_type": "input"}}}]}, "lns_metadata": {"fields": []}, "config": {"fields": []}})",
        false, "FALSE"));
    // The rows below start from this body, so a row that changes one member is refused for that
    // member and not for its profile.
    const json sensor = with(familyBody("POST", "/api/v1/sensors"), "profileId", fullProfileId);
    const json modbus = familyBody("PUT", "/api/v1/modbus/settings");
    const json network = familyBody("PUT", "/api/v1/network-config");
    const json downlink = familyBody("POST", "/api/v1/downlinks");
    const json profile = familyBody("POST", "/api/v1/sensors-profiles");
    const json bacnet = familyBody("PUT", "/api/v1/bacnet/settings");
    // Well formed, unlike "not-a-uuid", so the table tells an unknown id from a malformed one. In
    // the path both get 404; as the profileId of a new sensor the unknown one gets 400.
    const std::string unknownProfile = "00000000-0000-0000-0000-000000000000";
    // The status depends on the route as much as on the mistake: a malformed DevEUI is 404 on the
    // sensor itself but 400 on its register values and device properties. Two rows are no
    // refusals, the Modbus registers of an unknown sensor (200) and the last one (201), which
    // really adds the sensor; they are here because they too must log no ERROR line.
    const std::vector<Request> table = {
        {"sensor without members", "POST", "/api/v1/sensors", json::object(), 400},
        {"sensor without profileId", "POST", "/api/v1/sensors", with(sensor, "profileId", nullptr), 400},
        {"sensor with a number as DevEUI", "POST", "/api/v1/sensors", with(sensor, "deveui", 5), 400},
        {"sensor with a short AppKey", "POST", "/api/v1/sensors", with(sensor, "appKey", "2b7e"), 400},
        {"sensor of an unknown profile", "POST", "/api/v1/sensors", with(sensor, "profileId", unknownProfile),
         400},
        {"unknown sensor", "GET", std::string("/api/v1/sensors/") + kUnknown, nullptr, 404},
        {"update of an unknown sensor", "PUT", std::string("/api/v1/sensors/") + kUnknown,
         with(sensor, "deveui", kUnknown), 404},
        {"Modbus baud rate out of range", "PUT", "/api/v1/modbus/settings", with(modbus, "baudRate", 12345),
         400},
        {"Modbus data bits as text", "PUT", "/api/v1/modbus/settings", with(modbus, "dataBits", "x"), 400},
        {"Modbus unknown parity", "PUT", "/api/v1/modbus/settings", with(modbus, "parity", "often"), 400},
        {"Modbus without stop bits", "PUT", "/api/v1/modbus/settings", with(modbus, "stopBits", nullptr),
         400},
        {"Modbus unknown protocol", "PUT", "/api/v1/modbus/settings", with(modbus, "protocol", "X.25"), 400},
        {"network address out of range", "PUT", "/api/v1/network-config",
         with(network, "ipAddress", "1.2.3.256"), 400},
        {"network without mask", "PUT", "/api/v1/network-config", with(network, "subnetMask", nullptr), 400},
        {"downlink without payload", "POST", "/api/v1/downlinks", with(downlink, "payloadRaw", nullptr), 400},
        {"downlink with non-digits", "POST", "/api/v1/downlinks", with(downlink, "payloadRaw", "zz"), 400},
        {"downlink longer than a frame", "POST", "/api/v1/downlinks", with(downlink, "payloadRaw", Hex(243)),
         400},
        {"downlink with a short DevEUI", "POST", "/api/v1/downlinks", with(downlink, "deveui", "70b3"), 400},
        {"downlink to an unknown sensor", "POST", "/api/v1/downlinks", downlink, 404},
        {"profile without name", "POST", "/api/v1/sensors-profiles", with(profile, "name", nullptr), 400},
        {"profile of unknown regional parameters", "POST", "/api/v1/sensors-profiles",
         with(profile, "regionalParameters", "RP999"), 400},
        {"profile of an unknown LoRaWAN version", "POST", "/api/v1/sensors-profiles",
         with(profile, "loraWanVersion", "9.9"), 400},
        {"profile whose mapping is no JSON", "POST", "/api/v1/sensors-profiles",
         with(profile, "jsonMapping", "{\"uplink\": "), 400},
        {"profile whose mapping field has no type", "POST", "/api/v1/sensors-profiles",
         with(profile, "jsonMapping", R"({"uplink": {"fields": [{"name": "co2"}]}})"), 400},
        {"profile with a number as codec", "POST", "/api/v1/sensors-profiles", with(profile, "jsCodecs", 5),
         400},
        {"unknown product variant", "POST", "/api/v1/product-variant", json{{"productVariant", "lora"}}, 400},
        {"BACnet instance out of range", "PUT", "/api/v1/bacnet/settings",
         with(bacnet, "gatewayInstance", -1), 400},
        {"time zone as a number", "POST", "/api/v1/time", json{{"timezone", 5}}, 400},
        {"deletion of an unknown sensor", "DELETE", std::string("/api/v1/sensors/") + kUnknown, nullptr, 404},
        {"sensor of a malformed DevEUI", "GET", "/api/v1/sensors/0011", nullptr, 404},
        {"update of a malformed DevEUI", "PUT", "/api/v1/sensors/0011", with(sensor, "deveui", "0011"), 404},
        {"deletion of a malformed DevEUI", "DELETE", "/api/v1/sensors/70b3d57ed000zzzz", nullptr, 404},
        {"Modbus registers of a malformed DevEUI", "GET", "/api/v1/sensors/0011/modbus/register-values",
         nullptr, 400},
        {"Modbus registers of an unknown sensor", "GET",
         std::string("/api/v1/sensors/") + kUnknown + "/modbus/register-values", nullptr, 200},
        {"BACnet properties of a malformed DevEUI", "GET", "/api/v1/sensors/0011/bacnet/device-properties",
         nullptr, 400},
        {"BACnet properties of an unknown sensor", "GET",
         std::string("/api/v1/sensors/") + kUnknown + "/bacnet/device-properties", nullptr, 404},
        {"BACnet registers of a malformed DevEUI", "GET", "/api/v1/sensors/0011/bacnet/register-values",
         nullptr, 400},
        {"an unknown profile", "GET", "/api/v1/sensors-profiles/" + unknownProfile, nullptr, 404},
        {"a malformed profile id", "GET", "/api/v1/sensors-profiles/not-a-uuid", nullptr, 404},
        {"update of an unknown profile", "PUT", "/api/v1/sensors-profiles/" + unknownProfile, profile, 404},
        {"update of a malformed profile id", "PUT", "/api/v1/sensors-profiles/not-a-uuid", profile, 404},
        {"deletion of an unknown profile", "DELETE", "/api/v1/sensors-profiles/" + unknownProfile, nullptr,
         404},
        {"deletion of a malformed profile id", "DELETE", "/api/v1/sensors-profiles/not-a-uuid", nullptr, 404},
        {"sensor with configuration keys its profile has no field for", "POST", "/api/v1/sensors",
         with(sensor, "config", json{{"co2", 5}, {"unknown", "x"}}), 201},
    };
    json requests = json::array();
    for (const auto& r : table) {
        // A null body becomes an empty text, which the script sends as no body at all; an empty
        // object stays "{}" and is sent.
        requests.push_back({r.method, r.path, r.body.is_null() ? std::string() : r.body.dump()});
    }
    const auto file = root->path() / "mistakes.json";
    std::ofstream(file) << requests.dump();
    const std::string python =
        "import http.client, json, sys\n"
        "requests = json.load(open(sys.argv[1]))\n"
        "headers = {'Authorization': sys.argv[3], 'Content-Type': 'application/json'}\n"
        "def connect():\n"
        "    return http.client.HTTPConnection('127.0.0.1', int(sys.argv[2]), timeout=60)\n"
        "c = connect()\n"
        "answers = []\n"
        "for method, path, body in requests:\n"
        "    for attempt in range(2):\n"
        "        try:\n"
        "            c.request(method, path, body=body.encode() if body else None, headers=headers)\n"
        "            r = c.getresponse()\n"
        "            answers.append({'status': r.status, 'body': r.read().decode('utf-8', 'replace'), "
        "'again': attempt > 0})\n"
        "            break\n"
        "        except (http.client.HTTPException, ConnectionError):\n"
        "            c.close()\n"
        "            c = connect()\n"
        "    else:\n"
        "        answers.append({'status': -1, 'body': '', 'again': True})\n"
        "print(json.dumps(answers))\n";
    // Marks the end of the log so far, so that only the lines the table causes are searched and
    // not those of the start-up and the login.
    const std::size_t before = log().size();
    const std::string out = Shell("python3 -c " + Quote(python) + " " + Quote(file.string()) + " " +
                                  std::to_string(port) + " " + Quote(auth.front().substr(15)));
    const json answers = json::parse(out, nullptr, false);
    ASSERT_TRUE(answers.is_array()) << out;
    // One answer for each row, in the same order; the loop below pairs them by index.
    ASSERT_EQ(answers.size(), table.size()) << out;
    std::string again;
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(answers[i]["status"], table[i].status) << answers[i]["body"];
        if (answers[i].value("again", false)) {
            again += std::string(" ") + table[i].name + ";";
        }
    }
    // A connection the server dropped is opened again: the front door's own business, shown here.
    std::printf("== %zu client mistakes on one kept-alive connection; sent again on a new one:%s\n",
                table.size(), again.empty() ? " none" : again.c_str());
    ASSERT_EQ(http("HEAD", "/api/v1/ping").status, 200);
    // Left out here, and counted: the HTTP parser's lines of a dropped connection (the front door's own).
    const auto errorsIn = [](const std::string& lines, int& parserLines) {
        std::string errors;
        std::size_t start = 0;
        while (start < lines.size()) {
            // The last line may lack its newline; find() then gives npos and the minimum takes the
            // end of the text. In "ab\ncd" the lines end at 2 and 5, and the next start, 6, ends
            // the loop.
            const auto end = std::min(lines.find('\n', start), lines.size());
            const std::string line = lines.substr(start, end - start);
            if (line.find("[ERROR]") != std::string::npos) {
                // Counted in the caller's variable, which is added to and not reset, so a second
                // call goes on from the first one's count.
                if (line.find("[http/crow]") != std::string::npos) {
                    ++parserLines;
                } else {
                    errors += line + "\n";
                }
            }
            start = end + 1;
        }
        return errors;
    };
    const std::string lines = log().substr(before);
    int parserLines = 0;
    // Compared with an empty text and not just tested, so that a failure shows the ERROR lines
    // themselves.
    EXPECT_EQ(errorsIn(lines, parserLines), "") << lines.substr(0, 8000);
    std::printf("== ERROR lines left out: %d of the HTTP parser\n", parserLines);
    // Each was logged, below ERROR.
    EXPECT_NE(lines.find("[WARN]"), std::string::npos) << lines.substr(0, 8000);

    // A client that repeats its mistakes for 10 s (at most 4000 requests) writes a few lines of each kind,
    // each with the count since the one before.
    const auto floodFile = root->path() / "flood.json";
    // Each row carries its expected status as a fourth element, since the script compares the
    // answers itself and reports only the totals. Five rows expect 404, the last one 400.
    std::ofstream(floodFile)
        << json::array(
               {
                   {"DELETE", std::string("/api/v1/sensors/") + kUnknown, "", 404},
                   {"GET", "/api/v1/sensors/0011", "", 404},
                   {"DELETE", "/api/v1/sensors-profiles/not-a-uuid", "", 404},
                   {"GET", std::string("/api/v1/sensors/") + kUnknown + "/bacnet/device-properties", "", 404},
                   {"GET", "/api/v1/sensors-profiles/" + unknownProfile, "", 404},
                   {"POST", "/api/v1/sensors", with(sensor, "profileId", unknownProfile).dump(), 400},
               })
               .dump();
    // Goes round the six rows until 10 s have passed or 4000 requests are sent, whichever comes
    // first; a full run sends each row 666 or 667 times. There is no second attempt here: a
    // dropped connection ends the script before it prints its totals.
    const std::string flood =
        "import http.client, json, sys, time\n"
        "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=60)\n"
        "h = {'Authorization': sys.argv[2], 'Content-Type': 'application/json'}\n"
        "paths = json.load(open(sys.argv[3]))\n"
        "start = time.monotonic()\n"
        "sent, other = 0, 0\n"
        "while time.monotonic() - start < 10 and sent < 4000:\n"
        "    method, path, body, status = paths[sent % len(paths)]\n"
        "    c.request(method, path, body=body.encode() if body else None, headers=h)\n"
        "    r = c.getresponse()\n"
        "    r.read()\n"
        "    other += r.status != status\n"
        "    sent += 1\n"
        "print(sent, other, time.monotonic() - start)\n";
    const std::size_t floodStart = log().size();
    // The arguments stand in another order than above: the port, the header value, then the file.
    std::istringstream floodOut(Shell("python3 -c " + Quote(flood) + " " + std::to_string(port) + " " +
                                      Quote(auth.front().substr(15)) + " " + Quote(floodFile.string())));
    std::size_t sent = 0;
    // Receives the script's count of unexpected answers. It starts at 1 so that output which ends
    // before this number does not pass for a flood without any; sent starts at 0 for the same
    // reason.
    std::size_t notFound = 1;
    double seconds = 0;
    floodOut >> sent >> notFound >> seconds;
    ASSERT_GT(sent, 0u);
    EXPECT_EQ(notFound, 0u) << "answers other than the mistakes' own";
    ASSERT_EQ(http("HEAD", "/api/v1/ping").status, 200);
    // Read after the ping has been answered, from the mark set before the flood, so the lines of
    // the table above are not counted again.
    const std::string floodLines = log().substr(floodStart);
    EXPECT_EQ(errorsIn(floodLines, parserLines), "") << floodLines.substr(0, 8000);
    std::map<std::string, int> kinds;
    std::size_t start = 0;
    while (start < floodLines.size()) {
        const auto end = std::min(floodLines.find('\n', start), floodLines.size());
        std::string line = floodLines.substr(start, end - start);
        // What stands before the level is cut off, and so is everything from the first " (". Lines
        // that differ only in those parts count as one kind; a line without " (" is its own key as
        // a whole.
        if (const auto at = line.find("[WARN]"); at != std::string::npos) {
            line = line.substr(at);
            ++kinds[line.substr(0, line.find(" ("))];
        }
        start = end + 1;
    }
    // A line at the first mistake of a kind, then one per 10 s: the flood's length decides how many.
    const int bound = 2 + static_cast<int>(seconds / 10);
    // A flood of 4.2 s allows two lines of a kind, one of 10.0 s allows three, as the division is
    // cut to a whole number. The kinds above the bound are gathered here, so that a failure names
    // all of them at once.
    std::string many;
    for (const auto& [kind, count] : kinds) {
        if (count > bound) {
            many += std::to_string(count) + " x " + kind + "\n";
        }
    }
    std::printf("== %zu mistakes in %.1f s: %zu kinds of WARN line\n", sent, seconds, kinds.size());
    EXPECT_EQ(many, "") << floodLines.substr(0, 8000);
    // Without a single WARN line the bound would hold for nothing at all; this makes sure that the
    // mistakes were logged.
    EXPECT_FALSE(kinds.empty());
}

}  // namespace
}  // namespace qim::panel::testing
