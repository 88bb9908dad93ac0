// The real bacnet-gate and core-gate in the server's side of a namespace pair, with the broker and the
// stand-in ChirpStack there too; @bacnet-js/client on the other side; every frame on end0 decoded by
// tshark. Sensors come from the test profiles, made through the bridge core; uplinks are published on
// the broker as ChirpStack publishes them. Needs root. Each case enters namespaces of its own, so CTest
// runs each in its own process.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/device.pb.h"
#include "apps/bacnet-gate/tests/program/GateNetnsRig.h"
#include "testing/TextSearch.h"
#include "testing/WaitFor.h"

namespace qim::bacnetgate::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::qim::testing::Contains;
using ::qim::testing::waitFor;

constexpr const char* kOwn = "70b3d57ed0000001";
constexpr const char* kThird = "a840410000000001";
constexpr const char* kEnqueue = "/api.DeviceService/Enqueue";

// BACnet's own numbers for the object types. The enum is unscoped so that they go as plain
// integers into requests and match strings such as "23:2000", Accumulator 2000.
enum ObjectType : int { AI = 0, AO = 1, AV = 2, BI = 3, BO = 4, BV = 5, DEVICE = 8, ACC = 23, CSV = 40 };
enum Property : int {
    ACTIVE_TEXT = 4,
    ALL = 8,
    INACTIVE_TEXT = 46,
    LOCATION = 58,
    MAX_PRES_VALUE = 65,
    MODEL_NAME = 70,
    OBJECT_LIST = 76,
    OBJECT_NAME = 77,
    PRIORITY_ARRAY = 87,
    PRESENT_VALUE = 85,
    UNITS = 117,
    PROPERTY_LIST = 371,
    SERIAL_NUMBER = 372,
    CURRENT_COMMAND_PRIORITY = 431,
};
// The empty target carries neither net nor adr, so a request with it is for the gateway device
// itself; Routed() gives the target of a device behind it.
const json kGateway = json::object();
// The address is the device instance in two bytes, high byte first, after two zero bytes: 10001 is
// 0x2711, so adr is 0, 0, 39, 17. Higher bits are dropped, so an instance has to stay at or below
// 65535.
json Routed(uint32_t instance) {
    return {{"net", GateNetnsRig::kVirtualNetwork}, {"adr", {0, 0, (instance >> 8) & 0xff, instance & 0xff}}};
}
// The client's texts for the errors the tests expect.
const std::string kUnknownProperty = "BacnetError - Class:2 - Code:32";
// Class 1 says that the object itself is missing, whereas kUnknownProperty says that the object is
// there but lacks the property. Tests compare the whole text.
const std::string kUnknownObject = "BacnetError - Class:1 - Code:31";
const std::string kWriteAccessDenied = "BacnetError - Class:2 - Code:40";
constexpr const char* kWaitsForRegisterObjects =
    "waits for the register objects, the object service and the view modes of bacnet-gate";

// The last lines of a program's output.
std::string Tail(const std::string& text, size_t lines = 150) {
    // An empty text has to leave here: at would be 0, the loop would not run, and substr(1) on an
    // empty string throws.
    if (text.empty()) {
        return text;
    }
    // Goes back newline by newline, lines + 1 times, because the first one found usually ends the
    // text: for "a\nb\n" and one line the hits are at 3 and 1, which leaves "b\n". The test at > 0
    // keeps at - 1 from wrapping round.
    size_t at = text.size();
    for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) {
        at = text.rfind('\n', at - 1);
    }
    return at == std::string::npos ? text : text.substr(at + 1);
}

class GateNetnsTest : public ::testing::Test {
protected:
    // chirpStackAway: the stand-in stopped once the sensors are made, before the programs start.
    void start(GateNetnsRig::Mode mode, const std::map<std::string, int>& settings = {},
               bool chirpStackAway = false) {
        // A failed ASSERT_ leaves only start(), not the test that called it. Each test therefore
        // asks HasFatalFailure() right afterwards; without that it could go on with a null client.
        rig = std::make_unique<GateNetnsRig>(mode);
        ASSERT_EQ(rig->failure(), "");
        for (const auto& [key, value] : settings) {
            ASSERT_TRUE(rig->setSetting(key, value)) << key;
        }
        ownProfile = rig->addProfile(OwnBrandProfile());
        thirdProfile = rig->addProfile(ThirdPartyProfile());
        ASSERT_TRUE(rig->createSensor(kOwn, ownProfile, "Room 12")) << rig->logs();
        ASSERT_TRUE(rig->createSensor(kThird, thirdProfile)) << rig->logs();
        if (chirpStackAway) {
            rig->standIn().stop();
        }
        // The capture starts ahead of the programs, so that the frames the gate sends of its own
        // accord at its start are decoded too.
        ASSERT_TRUE(rig->startCapture()) << rig->failure();
        ASSERT_TRUE(rig->startCoreGate()) << rig->failure();
        ASSERT_TRUE(rig->startGate()) << rig->failure();
        client = std::make_unique<BacnetJsDriver>(rig->pair(), GateNetnsRig::kPort);
        ASSERT_TRUE(client->ok());
    }
    void TearDown() override {
        // This also runs after a start() that stopped half way, so rig may be null or have failed.
        // captureChecked keeps the capture from being ended twice.
        if (rig && !captureChecked && rig->failure().empty()) {
            EXPECT_EQ(rig->stopCaptureAndFindMalformed(), "");
        }
        if (HasFailure() && rig) {
            std::cerr << "---- bacnet-gate (end) ----\n"
                      << Tail(rig->gateOutput()) << "\n---- core-gate (end) ----\n"
                      << Tail(rig->coreGateOutput()) << std::endl;
        }
        // The client was built from the rig's namespace pair, so it goes first.
        client.reset();
        rig.reset();
    }
    // Ends the capture: every frame decodes without error.
    void checkCapture() {
        // Set before the check, so that TearDown() leaves the capture alone even when the check
        // fails.
        captureChecked = true;
        EXPECT_EQ(rig->stopCaptureAndFindMalformed(), "");
    }

    json read(const json& target, int type, uint32_t instance, int property) {
        return client->call({{"op", "read"},
                             {"target", target},
                             {"type", type},
                             {"instance", instance},
                             {"property", property}});
    }
    // The first value read, or null when the read failed.
    json value(const json& target, int type, uint32_t instance, int property) {
        // Null also stands for a successful but empty answer. No test expects null, so a failed
        // read shows up as a failed comparison.
        const json answer = read(target, type, instance, property);
        return answer.value("ok", false) && !answer["result"].empty() ? answer["result"][0]["value"] : json();
    }
    // A read that succeeds gives "answered" and the whole answer, which equals no expected error
    // text and shows in the failure what came back.
    std::string error(const json& target, int type, uint32_t instance, int property) {
        const json answer = read(target, type, instance, property);
        return answer.value("ok", true) ? "answered " + answer.dump() : answer.value("error", "");
    }
    json write(const json& target, int type, uint32_t instance, int property, const json& values,
               int priority = 0) {
        return client->call({{"op", "write"},
                             {"target", target},
                             {"type", type},
                             {"instance", instance},
                             {"property", property},
                             {"values", values},
                             {"priority", priority}});
    }
    // The process number tells subscriptions apart in the notifications. The tests use a different
    // one for each, 7, 21 and 22, so their counts do not mix.
    bool subscribe(const json& target, int type, uint32_t instance, int process) {
        const json answer = client->call({{"op", "subscribe"},
                                          {"target", target},
                                          {"type", type},
                                          {"instance", instance},
                                          {"process", process}});
        return answer.value("ok", false);
    }
    // Reads again until the value fits or the limit passes, since an uplink reaches its object
    // some time after it is published. A failed read gives null and just leads to another try.
    // JSON numbers compare by value, so 1 meets a wanted 1.0.
    bool valueBecomes(const json& target, int type, uint32_t instance, const json& want,
                      std::chrono::milliseconds limit = 20s) {
        return waitFor([&] { return value(target, type, instance, PRESENT_VALUE) == want; }, limit);
    }
    // "type:instance" of every entry of a device's Object_List.
    std::set<std::string> objectList(const json& target, uint32_t device) {
        std::set<std::string> out;
        const json answer = read(target, DEVICE, device, OBJECT_LIST);
        for (const auto& v : answer.value("result", json::array())) {
            out.insert(std::to_string(v["value"]["type"].get<int>()) + ":" +
                       std::to_string(v["value"]["instance"].get<uint32_t>()));
        }
        return out;
    }
    std::vector<int> propertyIds(const json& values) {
        std::vector<int> ids;
        for (const auto& v : values) {
            ids.push_back(v["value"].get<int>());
        }
        return ids;
    }
    // The properties that RPM ALL gives for one object.
    std::vector<int> allProperties(const json& target, int type, uint32_t instance) {
        const json answer =
            client->call({{"op", "rpm"},
                          {"target", target},
                          {"objects", {{{"type", type}, {"instance", instance}, {"properties", {ALL}}}}}});
        std::vector<int> ids;
        // A failed request is recorded as a failure and gives an empty list, so a caller that
        // checks for an absent property should also check for a present one.
        if (!answer.value("ok", false)) {
            ADD_FAILURE() << "RPM ALL of " << type << ":" << instance << ": " << answer.dump();
            return ids;
        }
        for (const auto& p : answer["result"][0]["properties"]) {
            ids.push_back(p["id"].get<int>());
        }
        return ids;
    }
    // A Binary object in one device shows neither Active_Text nor Inactive_Text.
    void expectTextsHidden(const json& target, int type, uint32_t instance) {
        // Three ways to learn of a property have to agree: a direct read, RPM ALL and
        // Property_List. Present_Value is looked for in both lists because an empty list would
        // otherwise pass as one that hides the texts.
        SCOPED_TRACE(std::to_string(type) + ":" + std::to_string(instance));
        EXPECT_EQ(error(target, type, instance, ACTIVE_TEXT), kUnknownProperty);
        EXPECT_EQ(error(target, type, instance, INACTIVE_TEXT), kUnknownProperty);
        const auto all = allProperties(target, type, instance);
        EXPECT_NE(std::find(all.begin(), all.end(), PRESENT_VALUE), all.end());
        for (const int hidden : {ACTIVE_TEXT, INACTIVE_TEXT}) {
            EXPECT_EQ(std::find(all.begin(), all.end(), hidden), all.end()) << hidden;
        }
        const json list = read(target, type, instance, PROPERTY_LIST);
        ASSERT_TRUE(list.value("ok", false)) << list.dump();
        const auto listed = propertyIds(list["result"]);
        EXPECT_NE(std::find(listed.begin(), listed.end(), PRESENT_VALUE), listed.end());
        for (const int hidden : {ACTIVE_TEXT, INACTIVE_TEXT}) {
            EXPECT_EQ(std::find(listed.begin(), listed.end(), hidden), listed.end()) << hidden;
        }
    }
    // Counts all notifications the client reports for the process, so a test takes the number
    // before and after an event and compares.
    int notificationsOf(int process) {
        const json all = client->call({{"op", "notifications"}});
        int n = 0;
        for (const auto& item : all.value("result", json::array())) {
            n += item["process"] == process ? 1 : 0;
        }
        return n;
    }
    // The last Present_Value that a subscription of `process` was told, or null.
    json notifiedValue(int process) {
        const json all = client->call({{"op", "notifications"}});
        // Later items overwrite earlier ones, so the last in the client's list wins. Without a
        // matching item that carries a value, the result stays null.
        json last;
        for (const auto& item : all.value("result", json::array())) {
            if (item["process"] != process) {
                continue;
            }
            for (const auto& v : item["values"]) {
                if (v["property"] == PRESENT_VALUE && !v["value"].empty()) {
                    last = v["value"][0];
                }
            }
        }
        return last;
    }

    std::unique_ptr<GateNetnsRig> rig;
    std::unique_ptr<BacnetJsDriver> client;
    std::string ownProfile;
    std::string thirdProfile;
    bool captureChecked = false;
};

// One object expected in the gateway: found in the Object_List by type and instance, then read for
// its name and, unless units is negative, its units.
struct ObjectCase {
    int type;
    uint32_t instance;
    const char* name;
    int units;  // -1: a type without units
};

// The objects of the two sensors in the gateway device: global index x 1000 + the index per type, the
// accumulator's halves after the sensor's own Analog Inputs.
const std::vector<ObjectCase> kGatewayObjects = {
    {AI, 1000, "Temperature #1", 62},
    {AI, 1001, "Humidity #1", 29},
    {AI, 1002, "RSSI #1", 95},
    {AI, 1003, "Minutes since last uplink #1", 72},
    {AI, 1004, "Energy_HighWord #1", 95},
    {AI, 1005, "Energy_LowWord #1", 95},
    {BI, 1000, "Door open #1", -1},
    {ACC, 1000, "Energy #1", 18},
    {AV, 1000, "Alarm #1", 95},
    {CSV, 1000, "Firmware #1", -1},
    {AO, 1000, "Set point #1", 62},
    {BO, 1000, "Heating #1", -1},
    {BV, 1000, "Eco mode #1", -1},
    {AV, 1001, "Report interval #1", 72},
    {AI, 501000, "CO2 #501", 96},
    {BI, 501000, "Occupied #501", -1},
    {AO, 501000, "Valve #501", 98},
    {BV, 501000, "Enabled #501", -1},
};

// Follows the gateway from its first object list through one uplink to a sensor that comes and
// goes. The first sensor has index 1 and instances from 1000, the later one index 2 and instances
// from 2000.
TEST_F(GateNetnsTest, ObjectModeShowsTheKnownSensorsAndFollowsTheirUplinksAndLife) {
    start(GateNetnsRig::Mode::Object);
    if (HasFatalFailure()) {
        return;
    }
    const auto listed = objectList(kGateway, GateNetnsRig::kGatewayInstance);
    // The size is compared as well as each entry, so an object too many is noticed: 18 sensor
    // objects and two more make 20.
    EXPECT_EQ(listed.size(), kGatewayObjects.size() + 2) << "the objects, the Device and its Network Port";
    for (const auto& c : kGatewayObjects) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listed.count(std::to_string(c.type) + ":" + std::to_string(c.instance)), 1u);
        EXPECT_EQ(value(kGateway, c.type, c.instance, OBJECT_NAME), c.name);
        if (c.units >= 0) {
            EXPECT_EQ(value(kGateway, c.type, c.instance, UNITS), c.units);
        }
    }
    EXPECT_EQ(value(kGateway, ACC, 1000, MAX_PRES_VALUE), 4294967295u);
    for (const int type : {AI, AO, AV, BI, BO, BV, ACC, CSV}) {
        EXPECT_GT(allProperties(kGateway, type, 1000).size(), 5u) << type;
    }
    for (const auto& [type, instance] : std::vector<std::pair<int, uint32_t>>{
             {BI, 1000}, {BO, 1000}, {BV, 1000}, {BI, 501000}, {BV, 501000}}) {
        expectTextsHidden(kGateway, type, instance);
    }

    // An uplink: the values, both halves of the split counter, and the subscriber's notification.
    ASSERT_TRUE(subscribe(kGateway, AI, 1000, 7));
    ASSERT_TRUE(rig->publishUplink(
        kOwn,
        R"({"temperature": 23.5, "humidity": 41, "door": true, "energy": 70000, "firmware": "2.4.1"})"));
    // The temperature is waited for as the sign that the uplink has arrived. The objects checked
    // after the notification are read once each, without waiting.
    EXPECT_TRUE(valueBecomes(kGateway, AI, 1000, 23.5));
    EXPECT_TRUE(waitFor([&] { return notifiedValue(7) == 23.5; })) << client->call({{"op", "notifications"}});
    EXPECT_EQ(value(kGateway, ACC, 1000, PRESENT_VALUE), 70000);
    EXPECT_EQ(value(kGateway, AI, 1004, PRESENT_VALUE), 1);     // 70000 >> 16
    EXPECT_EQ(value(kGateway, AI, 1005, PRESENT_VALUE), 4464);  // 70000 & 0xffff
    EXPECT_EQ(value(kGateway, BI, 1000, PRESENT_VALUE), 1);
    EXPECT_EQ(value(kGateway, CSV, 1000, PRESENT_VALUE), "2.4.1");
    EXPECT_EQ(value(kGateway, AI, 1002, PRESENT_VALUE), -70);
    EXPECT_EQ(value(kGateway, AI, 1003, PRESENT_VALUE), 0) << "minutes since the uplink just heard";

    // A sensor created later appears; deleted, it is gone; no restart in between.
    constexpr const char* kLater = "70b3d57ed0000002";
    ASSERT_TRUE(rig->createSensor(kLater, ownProfile)) << rig->logs();
    EXPECT_TRUE(waitFor([&] { return value(kGateway, AI, 2000, OBJECT_NAME) == "Temperature #2"; }));
    EXPECT_EQ(objectList(kGateway, GateNetnsRig::kGatewayInstance).count("23:2000"), 1u);
    ASSERT_TRUE(rig->deleteSensor(kLater)) << rig->logs();
    // Waits for the unknown-object error itself, so that another failure, such as a missing
    // answer, does not pass for a deletion.
    EXPECT_TRUE(waitFor([&] { return error(kGateway, AI, 2000, OBJECT_NAME) == kUnknownObject; }));
    EXPECT_EQ(objectList(kGateway, GateNetnsRig::kGatewayInstance).count("23:2000"), 0u);
    EXPECT_EQ(value(kGateway, AI, 1000, PRESENT_VALUE), 23.5) << "the other sensors stay";
    checkCapture();
}

// The register is boolean and the object analog, so true has to read as 1.0 and false as 0.0. The
// alarm goes up and down again, so neither a missing update nor a value stuck at 1 can pass.
TEST_F(GateNetnsTest, AnAnalogValueOverABoolRegisterFollowsItsRegister) {
    start(GateNetnsRig::Mode::Object);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(value(kGateway, AV, 1000, PRESENT_VALUE), 0.0);
    ASSERT_TRUE(rig->publishUplink(kOwn, R"({"alarm": true, "temperature": 1})"));
    // The temperature travels in the same uplink and changes each time, which tells an uplink that
    // never arrived from an alarm that did not follow.
    EXPECT_TRUE(valueBecomes(kGateway, AI, 1000, 1.0));
    EXPECT_TRUE(valueBecomes(kGateway, AV, 1000, 1.0)) << value(kGateway, AV, 1000, PRESENT_VALUE);
    ASSERT_TRUE(rig->publishUplink(kOwn, R"({"alarm": false, "temperature": 2})"));
    EXPECT_TRUE(valueBecomes(kGateway, AI, 1000, 2.0));
    EXPECT_TRUE(valueBecomes(kGateway, AV, 1000, 0.0)) << value(kGateway, AV, 1000, PRESENT_VALUE);
    checkCapture();
}

// The value of one field of the decoded object of a queue item, or null.
json QueuedField(const ::qim::testing::StandInCall& call, const std::string& key) {
    // A call of another request type or an object without the key gives null. contains() has to
    // come before at(), which does not accept a missing key.
    const auto* request = call.requestAs<api::EnqueueDeviceQueueItemRequest>();
    if (!request || !request->queue_item().object().fields().contains(key)) {
        return nullptr;
    }
    const auto& v = request->queue_item().object().fields().at(key);
    if (v.has_number_value()) {
        return v.number_value();
    }
    if (v.has_bool_value()) {
        return v.bool_value();
    }
    return v.DebugString();
}

TEST_F(GateNetnsTest, AClientsWritesBecomeStoredValuesAndOneDownlink) {
    start(GateNetnsRig::Mode::Object);
    if (HasFatalFailure()) {
        return;
    }
    // The sensors' first configuration downlinks have gone out at their creation.
    const size_t queued = rig->standIn().queue(kOwn).size();
    rig->standIn().clearJournal();
    const json ok = write(kGateway, AO, 1000, PRESENT_VALUE, {{{"type", 4}, {"value", 21.5}}}, 8);
    ASSERT_TRUE(ok.value("ok", false)) << ok.dump();
    EXPECT_TRUE(waitFor([&] { return rig->storedValue(kOwn, "setpoint") == "21.5"; }))
        << rig->storedValue(kOwn, "setpoint").value_or("none");
    // The bridge's own update follows the write: 21.5 at priority 16, priority 8 relinquished.
    EXPECT_TRUE(waitFor([&] {
        // The list is zero-based: index 15 is priority 16 and index 7 is priority 8, where type 0
        // is BACnet's null, an empty slot. Both are judged in one answer, so a state in between
        // does not pass.
        const json slots = read(kGateway, AO, 1000, PRIORITY_ARRAY);
        return slots.value("ok", false) && slots["result"].size() == 16 &&
               slots["result"][15]["value"] == 21.5 && slots["result"][7]["type"] == 0;
    })) << read(kGateway, AO, 1000, PRIORITY_ARRAY).dump();
    EXPECT_EQ(value(kGateway, AO, 1000, PRESENT_VALUE), 21.5);
    EXPECT_EQ(value(kGateway, AO, 1000, CURRENT_COMMAND_PRIORITY), 16);
    ASSERT_TRUE(waitFor([&] {
        const auto calls = rig->standIn().calls(kEnqueue);
        // A call appears in the journal before it is answered, so completed is waited for before
        // its status is looked at.
        return !calls.empty() && calls.back().completed;
    }));
    const auto calls = rig->standIn().calls(kEnqueue);
    // The client's write at priority 8 and the bridge's own update at 16 have to lead to one
    // downlink, not two.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, grpc::StatusCode::OK);
    EXPECT_EQ(QueuedField(calls[0], "setpoint"), 21.5);
    EXPECT_EQ(rig->standIn().queue(kOwn).size(), queued + 1);

    // ACTIVE to a Binary Value stores 1.
    const json active = write(kGateway, BV, 1000, PRESENT_VALUE, {{{"type", 9}, {"value", 1}}}, 8);
    ASSERT_TRUE(active.value("ok", false)) << active.dump();
    EXPECT_TRUE(waitFor([&] { return rig->storedValue(kOwn, "eco") == "1"; }))
        << rig->storedValue(kOwn, "eco").value_or("none");

    // Priority 6 is the library's own: refused, nothing stored.
    const json six = write(kGateway, AO, 1000, PRESENT_VALUE, {{{"type", 4}, {"value", 25.0}}}, 6);
    EXPECT_EQ(six.value("error", ""), kWriteAccessDenied) << six.dump();
    EXPECT_EQ(rig->storedValue(kOwn, "setpoint"), "21.5");
    checkCapture();
}

TEST_F(GateNetnsTest, AWriteWaitingForChirpStackLeavesOtherClientsServed) {
    start(GateNetnsRig::Mode::Object);
    if (HasFatalFailure()) {
        return;
    }
    BacnetJsDriver other(rig->pair(), GateNetnsRig::kPort + 1);
    ASSERT_TRUE(other.ok());
    const size_t queued = rig->standIn().queue(kOwn).size();
    rig->standIn().clearJournal();
    rig->standIn().injectDelay(kEnqueue, 4s);
    // send() gives back a number to fetch the answer with later. call() would wait for the answer
    // here and hold up the other client's read.
    const int pending = client->send({{"op", "write"},
                                      {"target", kGateway},
                                      {"type", AO},
                                      {"instance", 1000},
                                      {"property", PRESENT_VALUE},
                                      {"values", {{{"type", 4}, {"value", 23.5}}}},
                                      {"priority", 8}});
    // The other client's read is answered while ChirpStack still holds the downlink.
    ASSERT_TRUE(waitFor([&] { return rig->storedValue(kOwn, "setpoint") == "23.5"; }))
        << rig->storedValue(kOwn, "setpoint").value_or("none");
    const json answer = other.call({{"op", "read"},
                                    {"target", kGateway},
                                    {"type", AI},
                                    {"instance", 1000},
                                    {"property", PRESENT_VALUE}});
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    const auto inFlight = rig->standIn().calls(kEnqueue);
    EXPECT_TRUE(std::none_of(inFlight.begin(), inFlight.end(), [](const auto& c) { return c.completed; }))
        << "the read was answered only after ChirpStack's answer";
    EXPECT_TRUE(client->answer(pending, 20s).value("ok", false));
    // The downlink lands after the delay.
    EXPECT_TRUE(waitFor([&] {
        const auto calls = rig->standIn().calls(kEnqueue);
        return !calls.empty() && calls.back().completed && calls.back().status == grpc::StatusCode::OK;
    }));
    const auto calls = rig->standIn().calls(kEnqueue);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(QueuedField(calls.back(), "setpoint"), 23.5);
    EXPECT_EQ(rig->standIn().queue(kOwn).size(), queued + 1);
    checkCapture();
}

TEST_F(GateNetnsTest, AWriteThatChirpStackDoesNotAnswerInTimeIsLoggedAndSentAgain) {
    start(GateNetnsRig::Mode::Object, {{"chirpstack.grpc.timeout-ms", 1500}});
    if (HasFatalFailure()) {
        return;
    }
    rig->standIn().clearJournal();
    rig->standIn().injectDelay(kEnqueue, 3s);
    const json ok = write(kGateway, AO, 1000, PRESENT_VALUE, {{{"type", 4}, {"value", 24.5}}}, 8);
    ASSERT_TRUE(ok.value("ok", false)) << ok.dump();
    EXPECT_TRUE(waitFor([&] { return rig->storedValue(kOwn, "setpoint") == "24.5"; }));
    const std::string logged =
        std::string("Configuration downlink of sensor ") + kOwn +
        " not queued by ChirpStack: its values are kept pending and it is tried again in ";
    EXPECT_TRUE(waitFor([&] { return rig->gateOutput().find(logged) != std::string::npos; }));
    // ChirpStack answers again: the downlink goes out.
    rig->standIn().clearInjections();
    // The journal also holds the attempt that timed out, so the test looks for one call that
    // completed with OK and carries the value, instead of counting calls. The 60 s leave room for
    // the pause between tries.
    EXPECT_TRUE(waitFor(
        [&] {
            const auto calls = rig->standIn().calls(kEnqueue);
            return std::any_of(calls.begin(), calls.end(), [](const auto& c) {
                return c.completed && c.status == grpc::StatusCode::OK && QueuedField(c, "setpoint") == 24.5;
            });
        },
        60s));
    EXPECT_EQ(value(kGateway, AO, 1000, PRESENT_VALUE), 24.5);
    checkCapture();
}

// ChirpStack away at the start, as after a power cut: the stored objects are served at once, core-gate
// stores the uplinks, a write is taken and kept, and its downlink goes out once ChirpStack is back.
TEST_F(GateNetnsTest, ChirpStackAwayAtTheStartLeavesTheStoredObjectsServed) {
    start(GateNetnsRig::Mode::Object, {}, true);
    if (HasFatalFailure()) {
        return;
    }
    const std::string waiting = "[WARN] [chirp] Waiting for ChirpStack: ChirpStack could not be reached at ";
    // The checks below mean something only once the gate has noticed that ChirpStack is away, so
    // the test stops if this line does not come.
    ASSERT_TRUE(rig->gateProcess()->waitForOutput(waiting)) << rig->gateOutput();
    EXPECT_EQ(value(kGateway, AI, 1000, OBJECT_NAME), "Temperature #1");
    ASSERT_TRUE(rig->publishUplink(kOwn, R"({"temperature": 22.5})"));
    EXPECT_TRUE(valueBecomes(kGateway, AI, 1000, 22.5));
    const json ok = write(kGateway, AO, 1000, PRESENT_VALUE, {{{"type", 4}, {"value", 23.5}}}, 8);
    ASSERT_TRUE(ok.value("ok", false)) << ok.dump();
    EXPECT_TRUE(waitFor([&] { return rig->storedValue(kOwn, "setpoint") == "23.5"; }));
    const size_t queued = rig->standIn().queue(kOwn).size();
    rig->standIn().clearJournal();
    ASSERT_TRUE(rig->standIn().start());
    // The lookup's pause grows to 30 s, the channel's to 5 s: well within the wait.
    EXPECT_TRUE(waitFor([&] { return rig->standIn().queue(kOwn).size() == queued + 1; }, 120s));
    const auto calls = rig->standIn().calls(kEnqueue);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(QueuedField(calls[0], "setpoint"), 23.5);
    // Both programs have to get through the outage without a restart: each reports the return, is
    // still running and has logged nothing fatal.
    for (::qim::testing::ChildProcess* program : {rig->gateProcess(), rig->coreGateProcess()}) {
        EXPECT_TRUE(program->waitForOutput("[INFO] [chirp] ChirpStack answers", 120s)) << program->output();
        EXPECT_TRUE(program->running());
        EXPECT_FALSE(Contains(program->output(), "[FATAL]")) << program->output();
    }
    EXPECT_EQ(value(kGateway, AI, 1000, PRESENT_VALUE), 22.5);
    checkCapture();
}

// "device/net/adr" of the I-Ams of one answer.
std::set<std::string> Heard(const json& iAms) {
    std::set<std::string> out;
    for (const auto& m : iAms) {
        std::string adr;
        for (const auto& b : m["adr"]) {
            adr += (adr.empty() ? "" : ".") + std::to_string(b.get<int>());
        }
        out.insert(std::to_string(m["device"].get<uint32_t>()) + "/" + std::to_string(m["net"].get<int>()) +
                   "/" + adr);
    }
    return out;
}

// Follows virtual devices as they are found, read, changed, added, deleted and replaced. The steps
// build on each other: kNext gets instance 10002 only because kLater has freed it, and kLong then
// gets 10003.
TEST_F(GateNetnsTest, DeviceModeShowsEverySensorAsARoutedDevice) {
    start(GateNetnsRig::Mode::Device);
    if (HasFatalFailure()) {
        return;
    }
    const json who = client->call({{"op", "whoIs"}, {"global", true}, {"waitMs", 2000}});
    // The whole sets are compared, so a device too many fails as well as a missing one. The
    // gateway answers without a routed address, the sensors with one.
    EXPECT_EQ(Heard(who["result"]),
              (std::set<std::string>{"10000/0/", "10001/2/0.0.39.17", "20001/2/0.0.78.33"}))
        << who.dump();

    struct DeviceCase {
        uint32_t instance;
        const char* name;
        const char* location;
        std::string model;
        const char* serial;
    };
    const std::vector<DeviceCase> devices = {
        {10001, "QO-TX #1", "Room 12", OwnBrandProfile().name, kOwn},
        {20001, "TP-TX #501", "Unknown", ThirdPartyProfile().name, kThird},
    };
    for (const auto& d : devices) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(value(Routed(d.instance), DEVICE, d.instance, OBJECT_NAME), d.name);
        EXPECT_EQ(value(Routed(d.instance), DEVICE, d.instance, LOCATION), d.location);
        EXPECT_EQ(value(Routed(d.instance), DEVICE, d.instance, MODEL_NAME), d.model);
        EXPECT_EQ(value(Routed(d.instance), DEVICE, d.instance, SERIAL_NUMBER), d.serial);
    }
    // The objects of a virtual device are numbered from 0.
    const auto own = objectList(Routed(10001), 10001);
    for (const char* object : {"0:0", "0:5", "23:0", "1:0", "2:0", "2:1", "3:0", "4:0", "5:0", "40:0"}) {
        EXPECT_EQ(own.count(object), 1u) << object;
    }
    EXPECT_EQ(value(Routed(10001), AI, 0, OBJECT_NAME), "Temperature #1");
    EXPECT_EQ(value(Routed(20001), AI, 0, OBJECT_NAME), "CO2 #501");
    expectTextsHidden(Routed(10001), BI, 0);
    expectTextsHidden(Routed(20001), BV, 0);

    // A tag change and a profile rename show at once.
    ASSERT_TRUE(rig->setLocation(kOwn, "Room 14"));
    EXPECT_TRUE(waitFor([&] { return value(Routed(10001), DEVICE, 10001, LOCATION) == "Room 14"; }));
    ASSERT_TRUE(rig->renameProfile(ownProfile, "QO-MULTI-SENSOR-2"));
    EXPECT_TRUE(
        waitFor([&] { return value(Routed(10001), DEVICE, 10001, MODEL_NAME) == "QO-MULTI-SENSOR-2"; }));

    // A new sensor announces itself.
    constexpr const char* kLater = "70b3d57ed0000002";
    ASSERT_TRUE(rig->createSensor(kLater, ownProfile)) << rig->logs();
    // The test asks for no Who-Is after the creation, so the I-Am has to come unprompted. 10002 is
    // 0x2712, hence 39.18 at the end.
    EXPECT_TRUE(waitFor([&] {
        return Heard(client->call({{"op", "iAms"}})["result"]).count("10002/2/0.0.39.18");
    }));
    // This subscription is left in place when its device is deleted; it is the one that has to
    // stay silent later.
    ASSERT_TRUE(subscribe(Routed(10002), AI, 0, 21));

    // Deleted, its device answers nothing and no freed slot says I-Am.
    ASSERT_TRUE(rig->deleteSensor(kLater));
    EXPECT_TRUE(waitFor([&] { return !read(Routed(10002), DEVICE, 10002, OBJECT_NAME).value("ok", true); }));
    const json after = client->call({{"op", "whoIs"}, {"global", true}, {"waitMs", 2000}});
    EXPECT_EQ(Heard(after["result"]),
              (std::set<std::string>{"10000/0/", "10001/2/0.0.39.17", "20001/2/0.0.78.33"}))
        << after.dump();

    // The next sensor takes the freed slot (and the freed index, so the same instance); the old
    // subscription hears nothing of it, a new one does.
    const int heardBefore = notificationsOf(21);
    constexpr const char* kNext = "70b3d57ed0000003";
    ASSERT_TRUE(rig->createSensor(kNext, ownProfile)) << rig->logs();
    // The instance is 10002 both times and cannot tell the new device from the old one; the serial
    // number can.
    EXPECT_TRUE(waitFor([&] { return value(Routed(10002), DEVICE, 10002, SERIAL_NUMBER) == kNext; }));
    // Ordinary lines reach the console a moment after the work they tell of.
    EXPECT_TRUE(
        waitFor([&] { return Contains(rig->gateOutput(), "Recycling freed virtual device stack index 3"); }));
    // The device comes first, its objects a moment later: the subscription waits for its object.
    EXPECT_TRUE(waitFor([&] { return read(Routed(10002), AI, 0, PRESENT_VALUE).value("ok", false); }));
    ASSERT_TRUE(subscribe(Routed(10002), AI, 0, 22));
    ASSERT_TRUE(rig->publishUplink(kNext, R"({"temperature": 30.5})"));
    // The new subscription's notification is waited for first. The uplink has then taken effect,
    // so the unchanged count for 21 is not just a look taken too early.
    EXPECT_TRUE(waitFor([&] { return notifiedValue(22) == 30.5; }));
    EXPECT_EQ(notificationsOf(21), heardBefore);

    // A location longer than the library keeps, with two-byte characters across the cut.
    std::string location = "Room B ";
    // With 7 bytes in front and "!" at the end this makes 7 + 62 + 1 = 70 bytes.
    for (int i = 0; i < 31; ++i) {
        location += "\xc3\xa9";  // é
    }
    location += "!";
    ASSERT_EQ(location.size(), 70u);
    constexpr const char* kLong = "70b3d57ed0000004";
    ASSERT_TRUE(rig->createSensor(kLong, ownProfile, location)) << rig->logs();
    std::string expected = "Room B ";
    // Of the 31 characters 26 stay: 7 + 52 + 3 for the dots is 62 bytes. A further whole character
    // would make 64, and half of one would not be valid UTF-8.
    for (int i = 0; i < 26; ++i) {
        expected += "\xc3\xa9";
    }
    expected += "...";
    json shown;
    EXPECT_TRUE(waitFor([&] {
        // The value is null until the device exists, so the wait ends with the first text, which
        // is then compared once.
        shown = value(Routed(10003), DEVICE, 10003, LOCATION);
        return shown.is_string();
    }));
    EXPECT_EQ(shown, expected) << "valid UTF-8: no replacement character";
    checkCapture();
    // The frames are searched after checkCapture() has ended the capture; an empty text means that
    // none matched.
    EXPECT_NE(rig->decoded("ip.src == 192.0.2.1 && bacnet.mesgtyp == 1"), "") << "I-Am-Router-To-Network";
}

}  // namespace
}  // namespace qim::bacnetgate::testing
