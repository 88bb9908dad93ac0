// The sensors of the real panel-server: listing, reading, creation, update and deletion through the REST
// API, the operator's own downlinks and the Modbus register map export, checked in the stand-in ChirpStack's
// journal, in the bridge database (sqlite3) and on the broker (mosquitto_sub).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/device.pb.h"
#include "apps/panel-server/tests/PanelServerFixture.h"
#include "apps/panel-server/tests/WsClient.h"
#include "foundation/base/Constants.h"
#include "testing/ChildProcess.h"
#include "testing/WaitFor.h"
#include "testing/bridge/BridgeStack.h"

namespace qim::panel::testing {
namespace {

using nlohmann::json;

constexpr const char* kOtherAppKey = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kAppEui = "70b3d57ed0000000";
constexpr const char* kOwnSensor = "70b3d57ed000a001";
constexpr const char* kThirdSensor = "70b3d57ed000b001";

constexpr const char* kList = "/api.DeviceService/List";
constexpr const char* kGet = "/api.DeviceService/Get";
constexpr const char* kEnqueue = "/api.DeviceService/Enqueue";

// One uplink field and one configuration register, both with Modbus words.
const char* const kMapping = R"({
  "uplink": {"fields": [
    {"name": "temperature", "description": "Temperature", "data_type": "NUMBER", "numeric_type": "INT16",
     "access_mode": "R", "unit": "C",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 1, "factor": 10}}}
  ]},
  "lns_metadata": {"fields": [
    {"name": "rssi", "description": "RSSI", "data_type": "NUMBER", "numeric_type": "INT16", "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 10}}}
  ]},
  "config": {"fields": [
    {"name": "tx_period", "description": "Transmission period", "data_type": "NUMBER", "numeric_type": "UINT16",
     "access_mode": "R/W", "default_value": 15,
     "protocol_specific": {"modbus": {"register_type": "holding", "offset": 1}}}
  ]}
})";

// A third-party sensor's fields: no configuration, so no configuration downlink.
const char* const kThirdPartyMapping = R"({
  "uplink": {"fields": [
    {"name": "co2", "description": "CO2", "data_type": "NUMBER", "numeric_type": "UINT16",
     "access_mode": "R", "unit": "ppm", "protocol_specific": {"modbus": {"register_type": "input"}}},
    {"name": "humidity", "description": "Humidity", "data_type": "NUMBER", "numeric_type": "UINT16",
     "access_mode": "R", "unit": "%", "protocol_specific": {"modbus": {"register_type": "input"}}}
  ]}
})";

std::string BridgeDb() { return foundation::constants::BridgeDbFolder() + "/core-gate.db"; }

// One query's output lines, from the sqlite3 shell (a reader of the store nobody here wrote).
std::vector<std::string> Sql(const std::string& query) {
    const std::string out = Shell("sqlite3 " + Quote(BridgeDb()) + " " + Quote(query));
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const auto end = out.find('\n', start);
        lines.push_back(out.substr(start, end - start));
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

json SensorBody(const std::string& devEui, const std::string& profileId, const std::string& appKey,
                const std::string& location, std::optional<int> txPeriod = std::nullopt) {
    json body = {{"deveui", devEui},
                 {"profileId", profileId},
                 {"appEui", kAppEui},
                 {"location", location},
                 {"appKey", appKey}};
    if (txPeriod) {
        body["config"] = {{"tx_period", {{"value", *txPeriod}, {"isMetadata", false}}}};
    }
    return body;
}

class SensorsTest : public PanelServerTest {
protected:
    void SetUp() override {
        PanelServerTest::SetUp();
        tenantId = standIn->tenants().front().id();
        applicationId = addGatewayApplication();
        // Every line the program can write, so that a test can tell that no key is among them.
        setConf("logs.console.verbosity", 0);
        setConf("logs.traffic.verbosity", 0);
        startServer();
        // After the start: the shipped-profile loader removes own-brand profiles it does not ship.
        ownProfile = standIn->addDeviceProfile(
            qim::testing::SensorProfile(tenantId, "own-th", kMapping, true, "FALSE"));
        thirdProfile = standIn->addDeviceProfile(
            qim::testing::SensorProfile(tenantId, "third-co2", kThirdPartyMapping, false, "FALSE"));
        auth = {"Authorization: Bearer " + login()};
    }

    HttpReply create(const json& body) const { return http("POST", "/api/v1/sensors", auth, body.dump()); }
    // The ChirpStack state that global-info names.
    std::string chirpStackStatus() const {
        const json body = Body(http("GET", "/api/v1/global-info", auth));
        return body.contains("chirpStack") ? body["chirpStack"].value("status", "") : std::string();
    }
    // Devices (with keys) straight into the stand-in, named after their DevEUI as the panel names them.
    void seedDevices(const std::string& prefix, int count, const std::string& profileId) const {
        for (int i = 0; i < count; ++i) {
            char eui[17];
            std::snprintf(eui, sizeof(eui), "%s%04x", prefix.c_str(), i);
            api::Device device;
            device.set_dev_eui(eui);
            device.set_name(eui);
            device.set_join_eui(kAppEui);
            device.set_application_id(applicationId);
            device.set_device_profile_id(profileId);
            standIn->addDevice(device);
            standIn->setDeviceKeys(qim::testing::BridgeStack::Keys(eui));
        }
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> listedPages() const {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pages;
        for (const auto& call : standIn->calls(kList)) {
            if (const auto* request = call.requestAs<api::ListDevicesRequest>()) {
                pages.emplace_back(request->limit(), request->offset());
            }
        }
        return pages;
    }

    std::string tenantId;
    std::string applicationId;
    std::string ownProfile;
    std::string thirdProfile;
    std::vector<std::string> auth;
};

TEST_F(SensorsTest, ListingPagesAsTheQueryAsks) {
    seedDevices("70b3d57ed001", 3, thirdProfile);
    struct Case {
        const char* name;
        std::string query;
        std::uint32_t limit;
        std::uint32_t offset;
    };
    const Case kCases[] = {
        {"defaults", "", 100, 0},
        {"limit above 100", "?limit=500", 100, 0},
        {"negative limit", "?limit=-1", 100, 0},
        {"zero limit", "?limit=0", 0, 0},
        {"negative offset", "?offset=-5", 100, 0},
        {"a window", "?limit=2&offset=1", 2, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        standIn->clearJournal();
        const HttpReply reply = http("GET", "/api/v1/sensors" + c.query, auth);
        ASSERT_EQ(reply.status, 200) << reply.body;
        ASSERT_TRUE(Body(reply).is_array()) << reply.body;
        EXPECT_EQ(listedPages(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{c.limit, c.offset}}));
    }
    const json window = Body(http("GET", "/api/v1/sensors?limit=2&offset=1", auth));
    ASSERT_EQ(window.size(), 2u);
    EXPECT_EQ(window[0]["deveui"], "70b3d57ed0010001");
    EXPECT_FALSE(window[0].contains("appKey"));
}

// A page reads again only the devices ChirpStack lists as changed since the last page: one joined and
// heard since is shown as seen without a read, one edited in ChirpStack itself is read and shown as it is
// now.
TEST_F(SensorsTest, APageReadsAgainOnlyTheDevicesThatChanged) {
    seedDevices("70b3d57ed004", 3, thirdProfile);
    const std::string heard = "70b3d57ed0040000";
    const std::string edited = "70b3d57ed0040001";
    standIn->touchDevice(heard);
    const json first = Body(http("GET", "/api/v1/sensors", auth));
    ASSERT_EQ(first.size(), 3u) << first.dump();
    EXPECT_EQ(standIn->callCount(kGet), 3u);

    standIn->clearJournal();
    EXPECT_EQ(Body(http("GET", "/api/v1/sensors", auth)), first);
    EXPECT_EQ(standIn->callCount(kGet), 0u);

    standIn->touchDevice(heard);
    auto device = standIn->device(edited);
    ASSERT_TRUE(device);
    device->set_join_eui("70b3d57ed00000ff");
    (*device->mutable_tags())["LOCATION"] = "moved";
    standIn->changeDevice(*device);
    standIn->clearJournal();
    const json later = Body(http("GET", "/api/v1/sensors", auth));
    ASSERT_EQ(later.size(), 3u) << later.dump();
    const auto gets = standIn->calls(kGet);
    ASSERT_EQ(gets.size(), 1u);
    const auto* request = gets[0].requestAs<api::GetDeviceRequest>();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->dev_eui(), edited);
    EXPECT_EQ(later[0]["deveui"], heard);
    EXPECT_FALSE(later[0]["lastSeenAt"].is_null()) << later.dump();
    EXPECT_TRUE(later[0]["joined"]);
    EXPECT_EQ(later[1]["appEui"], "70b3d57ed00000ff");
    EXPECT_EQ(later[1]["location"], "moved");
    EXPECT_EQ(later[2], first[2]);
}

// A sensor entered with the zero AppEUI takes its JoinEUI at its OTAA join, which ChirpStack makes without
// a new update time: once it is heard, the page shows it joined with that JoinEUI.
TEST_F(SensorsTest, APageShowsTheJoinEuiOfASensorThatJoinedSince) {
    const std::string eui = "70b3d57ed0050000";
    api::Device device;
    device.set_dev_eui(eui);
    device.set_name(eui);
    device.set_application_id(applicationId);
    device.set_device_profile_id(thirdProfile);
    standIn->addDevice(device);
    standIn->setDeviceKeys(qim::testing::BridgeStack::Keys(eui));
    const json before = Body(http("GET", "/api/v1/sensors", auth));
    ASSERT_EQ(before.size(), 1u) << before.dump();
    EXPECT_EQ(before[0]["appEui"], "0000000000000000");
    EXPECT_FALSE(before[0]["joined"]);

    standIn->joinDevice(eui, "70b3d57ed00000ff", "01020304");
    standIn->touchDevice(eui);
    const json after = Body(http("GET", "/api/v1/sensors", auth));
    ASSERT_EQ(after.size(), 1u) << after.dump();
    EXPECT_EQ(after[0]["appEui"], "70b3d57ed00000ff");
    EXPECT_TRUE(after[0]["joined"]);
    EXPECT_FALSE(after[0]["lastSeenAt"].is_null());
}

TEST_F(SensorsTest, RefusalsOfTheSensorRoutes) {
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::optional<std::string> body;
        int status;
        json error;  // null: no body at all
    };
    const json noProfile = {{"deveui", kOwnSensor}, {"appEui", kAppEui}, {"appKey", kAppKey}};
    // A device ChirpStack holds without keys is no sensor of this panel.
    constexpr const char* kKeyless = "70b3d57ed000c001";
    api::Device keyless;
    keyless.set_dev_eui(kKeyless);
    keyless.set_name(kKeyless);
    keyless.set_join_eui(kAppEui);
    keyless.set_application_id(applicationId);
    keyless.set_device_profile_id(thirdProfile);
    standIn->addDevice(keyless);
    const Case kCases[] = {
        {"short DevEUI", "GET", "/api/v1/sensors/0011", std::nullopt, 404, nullptr},
        {"unknown DevEUI", "GET", std::string("/api/v1/sensors/") + kUnknown, std::nullopt, 404, nullptr},
        {"no keys", "GET", std::string("/api/v1/sensors/") + kKeyless, std::nullopt, 404, nullptr},
        {"no profileId",
         "POST",
         "/api/v1/sensors",
         noProfile.dump(),
         400,
         {{"code", 3}, {"source", "profileId"}, {"message", "Invalid or missing sensor profile ID"}}},
        {"unknown profile",
         "POST",
         "/api/v1/sensors",
         SensorBody(kOwnSensor, "0b5e7e6c-aaaa-4bbb-8ccc-000000000000", kAppKey, "").dump(),
         400,
         {{"code", 3}, {"source", "profileId"}, {"message", "Sensor profile with the given ID not found"}}},
        {"not JSON",
         "POST",
         "/api/v1/sensors",
         "deveui=1",
         400,
         {{"code", 8}, {"source", "json"}, {"message", "Invalid sensor data in request body."}}},
        {"PUT not JSON",
         "PUT",
         std::string("/api/v1/sensors/") + kOwnSensor,
         "{oops",
         400,
         {{"code", 8}, {"source", "json"}, {"message", "Invalid sensor data in request body."}}},
        {"delete unknown", "DELETE", std::string("/api/v1/sensors/") + kUnknown, std::nullopt, 404, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = http(c.method, c.path, auth, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.error.is_null()) {
            EXPECT_EQ(reply.body, "");
        } else {
            EXPECT_EQ(Body(reply), c.error);
        }
    }
    EXPECT_EQ(standIn->callCount("/api.DeviceService/Create"), 0u);
}

TEST_F(SensorsTest, CreatedSensorInChirpStackTheStoreAndOnTheBus) {
    qim::testing::ChildProcess sub(
        {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker->port()), "-i",
         "sensors-test-sub", "-t", "bridge/sensors/+", "-v"},
        root->path() / "mosquitto_sub.log");
    ASSERT_TRUE(qim::testing::waitFor(
        [&] { return broker->subscribeCount("sensors-test-sub", "bridge/sensors/+") > 0; }));

    const HttpReply created = create(SensorBody(kOwnSensor, ownProfile, kAppKey, "Hall; north", 20));
    ASSERT_EQ(created.status, 201) << created.body << log();
    EXPECT_EQ(Body(created)["appKey"], kAppKey);
    EXPECT_EQ(Body(created)["config"]["tx_period"]["value"], 20);

    const auto creates = standIn->calls("/api.DeviceService/Create");
    ASSERT_EQ(creates.size(), 1u);
    const auto* device = creates[0].requestAs<api::CreateDeviceRequest>();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->device().dev_eui(), kOwnSensor);
    EXPECT_EQ(device->device().application_id(), applicationId);
    EXPECT_EQ(device->device().device_profile_id(), ownProfile);
    EXPECT_EQ(device->device().tags().at("LOCATION"), "Hall; north");
    const auto keys = standIn->calls("/api.DeviceService/CreateKeys");
    ASSERT_EQ(keys.size(), 1u);
    const auto* keysRequest = keys[0].requestAs<api::CreateDeviceKeysRequest>();
    ASSERT_NE(keysRequest, nullptr);
    EXPECT_EQ(keysRequest->device_keys().nwk_key(), kAppKey);

    EXPECT_EQ(Sql(std::string("SELECT is_tavrin, dev_idx_in_brand FROM devices WHERE dev_eui = '") +
                  kOwnSensor + "'"),
              std::vector<std::string>{"1|0"});
    EXPECT_EQ(Sql(std::string("SELECT codec_key, is_config, value FROM regs WHERE dev_eui = '") + kOwnSensor +
                  "' ORDER BY codec_key"),
              (std::vector<std::string>{"rssi|0|0.0", "temperature|0|0.0", "tx_period|1|20.0"}));
    EXPECT_TRUE(
        sub.waitForOutput(std::string("bridge/sensors/created ") + kOwnSensor, std::chrono::seconds(10)))
        << sub.output();
    const auto enqueued = standIn->calls(kEnqueue);
    ASSERT_EQ(enqueued.size(), 1u);
    EXPECT_EQ(enqueued[0].requestAs<api::EnqueueDeviceQueueItemRequest>()->queue_item().dev_eui(),
              kOwnSensor);

    const std::string path = std::string("/api/v1/sensors/") + kOwnSensor;
    const HttpReply read = http("GET", path, auth);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(Body(read)["location"], "Hall; north");
    EXPECT_EQ(Body(read)["config"]["tx_period"]["value"], 20);
    EXPECT_TRUE(Body(read)["config"].contains("temperature"));

    // A change of location and period; the key the operator holds stays as it is.
    const HttpReply updated =
        http("PUT", path, auth, SensorBody(kOwnSensor, ownProfile, kAppKey, " Roof", 30).dump());
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(Body(updated)["location"], " Roof");
    EXPECT_EQ(Body(updated)["config"]["tx_period"]["value"], 30);
    EXPECT_EQ(standIn->device(kOwnSensor)->tags().at("LOCATION"), " Roof");
    EXPECT_TRUE(
        sub.waitForOutput(std::string("bridge/sensors/updated ") + kOwnSensor, std::chrono::seconds(10)));

    // The sensor's configuration downlinks are in the live log until the sensor goes.
    const auto inLog = [&] {
        const json downlinks = Body(http("GET", "/api/v1/downlinks", auth));
        return std::count_if(downlinks.begin(), downlinks.end(),
                             [](const json& item) { return item.value("deveui", "") == kOwnSensor; });
    };
    ASSERT_TRUE(qim::testing::waitFor([&] { return inLog() > 0; }));
    const HttpReply deleted = http("DELETE", path, auth);
    EXPECT_EQ(deleted.status, 204) << deleted.body;
    EXPECT_EQ(deleted.body, "");
    EXPECT_FALSE(standIn->device(kOwnSensor));
    EXPECT_TRUE(Sql(std::string("SELECT count(*) FROM regs WHERE dev_eui = '") + kOwnSensor + "'") ==
                std::vector<std::string>{"0"});
    EXPECT_TRUE(Sql(std::string("SELECT count(*) FROM devices WHERE dev_eui = '") + kOwnSensor + "'") ==
                std::vector<std::string>{"0"});
    EXPECT_EQ(inLog(), 0);
    EXPECT_TRUE(
        sub.waitForOutput(std::string("bridge/sensors/deleted ") + kOwnSensor, std::chrono::seconds(10)));
    EXPECT_EQ(http("GET", path, auth).status, 404);

    // The key was written to no line, at the most verbose level there is.
    ASSERT_NE(log().find("PUT /sensors id: "), std::string::npos);
    std::string upper = kAppKey;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(log().find(kAppKey), std::string::npos);
    EXPECT_EQ(log().find(upper), std::string::npos);
}

TEST_F(SensorsTest, CreationOutcomesAsAnswers) {
    // A refused first downlink: the sensor exists all the same.
    standIn->injectStatus(kEnqueue, grpc::StatusCode::UNAVAILABLE, "queue down", 1);
    const HttpReply partial = create(SensorBody(kOwnSensor, ownProfile, kAppKey, "", 20));
    EXPECT_EQ(partial.status, 206) << partial.body;
    EXPECT_EQ(Body(partial)["deveui"], kOwnSensor);
    ASSERT_TRUE(standIn->device(kOwnSensor));

    const HttpReply again = create(SensorBody(kOwnSensor, ownProfile, kAppKey, ""));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, "");

    // A PUT naming another sensor than its path changes nothing.
    standIn->clearJournal();
    const HttpReply renamed = http("PUT", std::string("/api/v1/sensors/") + kOwnSensor, auth,
                                   SensorBody(kThirdSensor, ownProfile, kOtherAppKey, "elsewhere").dump());
    EXPECT_EQ(renamed.status, 400);
    EXPECT_EQ(Body(renamed)["source"], "deveui");
    EXPECT_EQ(standIn->callCount("/api.DeviceService/Update"), 0u);
    EXPECT_EQ(standIn->callCount("/api.DeviceService/UpdateKeys"), 0u);
    EXPECT_EQ(standIn->device(kOwnSensor)->tags().at("LOCATION"), "");
    EXPECT_EQ(standIn->deviceKeys(kOwnSensor)->nwk_key(), kAppKey);

    // 500 sensors in the application (this one and 499 more): the limit, before the profile is read.
    seedDevices("70b3d57ed002", 499, thirdProfile);
    standIn->clearJournal();
    const HttpReply full = create(SensorBody(kThirdSensor, thirdProfile, kAppKey, ""));
    EXPECT_EQ(full.status, 400) << full.body;
    EXPECT_EQ(Body(full)["code"], 6);
    EXPECT_EQ(Body(full)["source"], "max_limit_sensors");
    EXPECT_EQ(standIn->callCount("/api.DeviceService/Create"), 0u);
    EXPECT_EQ(log().find(kAppKey), std::string::npos);
}

// A sensor's profile, brand and index never change in place: the bridge rows are those of its profile.
TEST_F(SensorsTest, AProfileNeverChangesInPlace) {
    ASSERT_EQ(create(SensorBody(kOwnSensor, ownProfile, kAppKey, "", 20)).status, 201) << log();
    const std::string path = std::string("/api/v1/sensors/") + kOwnSensor;
    standIn->clearJournal();
    const HttpReply moved =
        http("PUT", path, auth, SensorBody(kOwnSensor, thirdProfile, kAppKey, "elsewhere").dump());
    EXPECT_EQ(moved.status, 400) << moved.body;
    EXPECT_EQ(Body(moved),
              (json{{"code", 3}, {"source", "profileId"}, {"message", "profileId cannot be changed."}}));
    EXPECT_EQ(standIn->callCount("/api.DeviceService/Update"), 0u);
    EXPECT_EQ(standIn->device(kOwnSensor)->device_profile_id(), ownProfile);
    EXPECT_EQ(standIn->device(kOwnSensor)->tags().at("LOCATION"), "");
    EXPECT_EQ(Sql(std::string("SELECT is_tavrin, dev_idx_in_brand FROM devices WHERE dev_eui = '") +
                  kOwnSensor + "'"),
              std::vector<std::string>{"1|0"});
    // Its own profile, written in capitals, is the same profile.
    std::string upper = ownProfile;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const HttpReply same = http("PUT", path, auth, SensorBody(kOwnSensor, upper, kAppKey, "Roof").dump());
    EXPECT_EQ(same.status, 200) << same.body;
    EXPECT_EQ(standIn->device(kOwnSensor)->tags().at("LOCATION"), "Roof");
}

// A deletion that removed the ChirpStack device but not the bridge rows is finished by a retry: 204, and
// the live log forgets the sensor.
TEST_F(SensorsTest, ARetryFinishesAHalfFailedDeletion) {
    ASSERT_EQ(create(SensorBody(kOwnSensor, ownProfile, kAppKey, "", 20)).status, 201) << log();
    const auto inLog = [&] {
        const json downlinks = Body(http("GET", "/api/v1/downlinks", auth));
        return std::count_if(downlinks.begin(), downlinks.end(),
                             [](const json& item) { return item.value("deveui", "") == kOwnSensor; });
    };
    ASSERT_TRUE(qim::testing::waitFor([&] { return inLog() > 0; }));
    const std::string path = std::string("/api/v1/sensors/") + kOwnSensor;
    const std::string rows = std::string("SELECT count(*) FROM devices WHERE dev_eui = '") + kOwnSensor + "'";
    Sql("CREATE TRIGGER keep_devices BEFORE DELETE ON devices BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    const HttpReply halfway = http("DELETE", path, auth);
    EXPECT_EQ(halfway.status, 503) << halfway.body;
    EXPECT_EQ(Body(halfway).value("message", ""),
              "Failed to delete sensor now: its deletion stopped half way and is finished in the background "
              "once ChirpStack and the register store allow it");
    EXPECT_FALSE(standIn->device(kOwnSensor));
    EXPECT_EQ(Sql(rows), std::vector<std::string>{"1"});
    Sql("DROP TRIGGER keep_devices;");

    const HttpReply retry = http("DELETE", path, auth);
    EXPECT_EQ(retry.status, 204) << retry.body;
    EXPECT_EQ(Sql(rows), std::vector<std::string>{"0"});
    EXPECT_EQ(inLog(), 0);
    EXPECT_EQ(http("DELETE", path, auth).status, 404);
}

TEST_F(SensorsTest, ConfigsToAddAttachesOnlyTheNamedRegisters) {
    ASSERT_EQ(create(SensorBody(kOwnSensor, ownProfile, kAppKey, "", 25)).status, 201) << log();
    const json plain = Body(http("GET", "/api/v1/sensors", auth));
    ASSERT_EQ(plain.size(), 1u) << plain.dump();
    EXPECT_FALSE(plain[0].contains("config"));
    const json withPeriod = Body(http("GET", "/api/v1/sensors?configsToAdd=tx_period", auth));
    ASSERT_EQ(withPeriod.size(), 1u);
    const json& config = withPeriod[0]["config"];
    ASSERT_EQ(config.size(), 1u) << withPeriod.dump();
    EXPECT_EQ(config["tx_period"]["value"], 25);
    EXPECT_EQ(config["tx_period"]["isMetadata"], false);
}

// Every page of a whole listing starts after what ChirpStack listed, also when a device of an earlier
// page cannot be read: the sensors after it still come.
TEST_F(SensorsTest, WholeListingPagesOnAfterAnUnreadableDevice) {
    seedDevices("70b3d57ed003", 248, thirdProfile);
    for (const char* eui : {"f0b3d57ed0000001", "f0b3d57ed0000002"}) {
        ASSERT_EQ(create(SensorBody(eui, thirdProfile, kAppKey, std::string("late ") + eui)).status, 201)
            << log();
    }
    standIn->injectStatusFor(kGet, "70b3d57ed0030004", grpc::StatusCode::INTERNAL, "broken");
    standIn->clearJournal();
    const HttpReply reply =
        http("GET", "/api/v1/modbus/register-values/export/csv?profileType=thirdParty", auth);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(listedPages(),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{100, 0}, {100, 100}, {100, 200}}));
    EXPECT_EQ(standIn->callCount(kGet), 250u);
    EXPECT_NE(reply.body.find("late f0b3d57ed0000001;"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("late f0b3d57ed0000002;"), std::string::npos) << reply.body;
}

// An operator's downlink reaches an open websocket as one "downlink" frame with the id of the answer,
// once the live log has taken it in and read the device's queue back; GET /api/v1/downlinks lists it once.
TEST_F(SensorsTest, AnOperatorDownlinkReachesAWebsocketOnce) {
    ASSERT_EQ(create(SensorBody(kThirdSensor, thirdProfile, kAppKey, "")).status, 201) << log();
    WsClient client("ws://127.0.0.1:" + std::to_string(port) + "/ws/v1", {auth.front()});
    ASSERT_TRUE(client.open()) << client.upgrade();
    ASSERT_TRUE(client.eventsBeforePong("open").empty());
    standIn->clearJournal();
    const HttpReply reply = http(
        "POST", "/api/v1/downlinks", auth,
        json{{"deveui", kThirdSensor}, {"payloadRaw", "0a0b"}, {"port", 12}, {"confirmed", false}}.dump());
    ASSERT_EQ(reply.status, 201) << reply.body;
    const std::string id = Body(reply).value("id", "");
    // The queue is read about a second after the notice; room for a second read, if any.
    ASSERT_TRUE(
        qim::testing::waitFor([&] { return standIn->callCount("/api.DeviceService/GetQueue") >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto frames = client.eventsBeforePong("after");
    ASSERT_EQ(frames.size(), 1u) << json(frames);
    EXPECT_EQ(frames[0].value("event", ""), "downlink");
    EXPECT_EQ(frames[0]["data"]["id"], id);
    EXPECT_EQ(frames[0]["data"]["status"], "queued");
    const json listed = Body(http("GET", "/api/v1/downlinks", auth));
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [&](const json& item) { return item["id"] == id; }),
              1);
}

TEST_F(SensorsTest, OperatorDownlinks) {
    ASSERT_EQ(create(SensorBody(kThirdSensor, thirdProfile, kAppKey, "")).status, 201) << log();
    ASSERT_EQ(create(SensorBody(kOwnSensor, ownProfile, kAppKey, "", 15)).status, 201) << log();
    const json downlink = {
        {"deveui", kThirdSensor}, {"payloadRaw", "0a0bff"}, {"port", 12}, {"confirmed", true}};
    std::set<std::string> ids;
    // The second is queued behind the first.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        standIn->clearJournal();
        const HttpReply reply = http("POST", "/api/v1/downlinks", auth, downlink.dump());
        ASSERT_EQ(reply.status, 201) << reply.body;
        EXPECT_EQ(Body(reply)["status"], "queued");
        EXPECT_EQ(Body(reply)["deveui"], kThirdSensor);
        ids.insert(Body(reply).value("id", ""));
        const auto calls = standIn->calls(kEnqueue);
        ASSERT_EQ(calls.size(), 1u);
        api::DeviceQueueItem want;
        want.set_dev_eui(kThirdSensor);
        want.set_f_port(12);
        want.set_confirmed(true);
        want.set_data(std::string("\x0a\x0b\xff", 3));
        EXPECT_EQ(calls[0].requestAs<api::EnqueueDeviceQueueItemRequest>()->queue_item().SerializeAsString(),
                  want.SerializeAsString());
    }
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids.count(""), 0u);
    EXPECT_EQ(standIn->queue(kThirdSensor).size(), 2u);

    struct Case {
        const char* name;
        json body;
        int status;
        json error;
    };
    const Case kCases[] = {
        {"own brand",
         {{"deveui", kOwnSensor}, {"payloadRaw", "01"}, {"port", 12}, {"confirmed", false}},
         400,
         {{"code", 6},
          {"source", "devEui"},
          {"message", "Downlinks can only be sent to devices with a third-party sensor profile"}}},
        {"unknown",
         {{"deveui", kUnknown}, {"payloadRaw", "01"}, {"port", 12}, {"confirmed", false}},
         404,
         nullptr},
        {"no payloadRaw",
         {{"deveui", kThirdSensor}, {"port", 12}, {"confirmed", false}},
         400,
         {{"code", 3}, {"source", "payloadRaw"}, {"message", "The payloadRaw field is required"}}},
        {"no port",
         {{"deveui", kThirdSensor}, {"payloadRaw", "01"}, {"confirmed", false}},
         400,
         {{"code", 8}, {"source", "json"}, {"message", "The sent downlink object is not valid"}}},
    };
    standIn->clearJournal();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = http("POST", "/api/v1/downlinks", auth, c.body.dump());
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.error.is_null()) {
            EXPECT_EQ(reply.body, "");
        } else {
            EXPECT_EQ(Body(reply), c.error);
        }
    }
    EXPECT_EQ(standIn->callCount(kEnqueue), 0u);
}

TEST_F(SensorsTest, ModbusRegisterMapExport) {
    const std::string path = "/api/v1/modbus/register-values/export/csv?profileType=";
    ASSERT_EQ(create(SensorBody(kThirdSensor, thirdProfile, kAppKey, "Lab")).status, 201) << log();
    ASSERT_EQ(create(SensorBody(kOwnSensor, ownProfile, kAppKey, "Hall", 20)).status, 201) << log();

    const HttpReply third = http("GET", path + "thirdParty", auth);
    ASSERT_EQ(third.status, 200) << third.body;
    EXPECT_EQ(third.header("content-type"), "text/csv");
    EXPECT_NE(third.header("content-disposition").find("modbus_registers_export.csv"), std::string::npos);
    ASSERT_EQ(third.body.rfind("\xEF\xBB\xBF", 0), 0u);
    // One row per register of the sensor, at the addresses the store gave them.
    std::vector<std::string> rows;
    for (const auto& addr : Sql(std::string("SELECT m.modbus_reg_addr FROM modbus_regs m JOIN regs r ON "
                                            "r.id = m.reg_id WHERE r.dev_eui = '") +
                                kThirdSensor + "' ORDER BY m.modbus_reg_addr")) {
        rows.push_back("Lab;" + addr + ";");
    }
    ASSERT_FALSE(rows.empty());
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = third.body.find('\n', at)) != std::string::npos; ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, rows.size() + 1) << third.body;
    for (const auto& row : rows) {
        EXPECT_NE(third.body.find("\n" + row), std::string::npos) << row << "\n" << third.body;
    }
    EXPECT_EQ(third.body.find("Hall;"), std::string::npos);
    const HttpReply own = http("GET", path + "tavrin", auth);
    ASSERT_EQ(own.status, 200);
    EXPECT_NE(own.body.find("\nHall;"), std::string::npos) << own.body;
    EXPECT_NE(own.body.find(";20;"), std::string::npos) << own.body;  // tx_period as stored

    const HttpReply upper = http("GET", path + "THIRDPARTY", auth);
    EXPECT_EQ(upper.status, 400);
    EXPECT_EQ(Body(upper)["code"], 3);
    EXPECT_EQ(Body(upper)["source"], "profileType");

    // ChirpStack's absence, said with what failed.
    standIn->injectStatus(kList, grpc::StatusCode::UNAVAILABLE, "down");
    const HttpReply down = http("GET", path + "thirdParty", auth);
    EXPECT_EQ(down.status, 503) << down.body;
    EXPECT_EQ(down.header("retry-after"), "5");
    EXPECT_EQ(
        Body(down)["message"],
        "Failed to retrieve the sensor list (ChirpStack is unreachable: the gateway tries again until it "
        "answers)");
}

// Configuration fields of every kind: a number with limits and a factor, a boolean, a 32-bit counter; and
// the last-uplink register.
const char* const kConfigMapping = R"({
  "uplink": {"fields": [
    {"name": "temperature", "description": "Temperature", "data_type": "NUMBER", "numeric_type": "INT16",
     "access_mode": "R", "protocol_specific": {"modbus": {"register_type": "input"}}}
  ]},
  "lns_metadata": {"fields": [
    {"name": "minutesSinceLastRx", "description": "Minutes since last uplink", "data_type": "NUMBER",
     "numeric_type": "UINT16", "access_mode": "R", "protocol_specific": {"modbus": {"register_type": "input"}}}
  ]},
  "config": {"fields": [
    {"name": "setpoint", "description": "Set point", "data_type": "NUMBER", "numeric_type": "INT16",
     "access_mode": "R/W", "default_value": 21, "min_value": 5, "max_value": 30,
     "protocol_specific": {"modbus": {"register_type": "holding", "factor": 10}}},
    {"name": "heating", "description": "Heating", "data_type": "BOOL", "access_mode": "R/W",
     "default_value": true, "protocol_specific": {"modbus": {"register_type": "holding"}}},
    {"name": "counter", "description": "Counter", "data_type": "NUMBER", "numeric_type": "UINT32",
     "access_mode": "R/W", "default_value": 10, "protocol_specific": {"modbus": {"register_type": "holding"}}}
  ]}
})";

// The configuration values of a downlink's object, as JSON.
json DownlinkObject(const qim::testing::StandInCall& call) {
    const auto* request = call.requestAs<api::EnqueueDeviceQueueItemRequest>();
    json object = json::object();
    if (request == nullptr) {
        return object;
    }
    for (const auto& [key, value] : request->queue_item().object().fields()) {
        if (value.has_bool_value()) {
            object[key] = value.bool_value();
        } else {
            object[key] = value.number_value();
        }
    }
    return object;
}

// What the operator sends in "config" is applied (stored, answered and sent to the sensor) or refused
// with 400 naming the key, by POST and by PUT alike.
TEST_F(SensorsTest, ConfigValuesAreAppliedOrRefused) {
    const std::string profile = standIn->addDeviceProfile(
        qim::testing::SensorProfile(tenantId, "own-config", kConfigMapping, true, "FALSE"));
    const json defaults = json::parse(R"({"setpoint": 21, "heating": true, "counter": 10})");
    struct Case {
        const char* name;
        const char* config;
        const char* changed;  // the values besides the defaults, when applied
        const char* refused;  // the key the 400 names, when refused
    };
    const Case kCases[] = {
        {"a number in the member form", R"({"setpoint": {"value": 24, "isMetadata": false}})",
         R"({"setpoint": 24})", nullptr},
        {"a bare number", R"({"setpoint": 24})", R"({"setpoint": 24})", nullptr},
        {"isMetadata missing", R"({"setpoint": {"value": 25}})", R"({"setpoint": 25})", nullptr},
        {"a boolean", R"({"heating": false})", R"({"heating": false})", nullptr},
        {"a 32-bit field", R"({"counter": 70000})", R"({"counter": 70000})", nullptr},
        {"an unknown key", R"({"foo": 1, "setpoint": 22})", R"({"setpoint": 22})", nullptr},
        {"out of range", R"({"counter": 7, "setpoint": 40})", nullptr, "setpoint"},
        {"not a number", R"({"setpoint": {"value": "hot", "isMetadata": false}})", nullptr, "setpoint"},
        {"a boolean for a number", R"({"setpoint": true})", nullptr, "setpoint"},
    };
    int next = 0;
    const auto nextEui = [&next] {
        char eui[17];
        std::snprintf(eui, sizeof(eui), "70b3d57ed00c%04x", next++);
        return std::string(eui);
    };
    const auto stored = [](const std::string& eui) {
        json values = json::object();
        for (const auto& row :
             Sql("SELECT codec_key, value FROM regs WHERE is_config = 1 AND dev_eui = '" + eui + "'")) {
            const auto bar = row.find('|');
            values[row.substr(0, bar)] = json::parse(row.substr(bar + 1));
        }
        return values;
    };
    // Booleans are stored as 0 and 1.
    const auto asStored = [](json values) {
        values["heating"] = values["heating"].get<bool>() ? 1 : 0;
        return values;
    };
    for (const std::string method : {"POST", "PUT"}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(method + ": " + c.name);
            const std::string eui = nextEui();
            json body = SensorBody(eui, profile, kAppKey, "");
            if (method == "PUT") {
                ASSERT_EQ(create(body).status, 201) << log();
            }
            body["config"] = json::parse(c.config);
            standIn->clearJournal();
            const HttpReply reply =
                method == "POST" ? create(body) : http("PUT", "/api/v1/sensors/" + eui, auth, body.dump());
            json want = defaults;
            if (c.refused != nullptr) {
                EXPECT_EQ(reply.status, 400) << reply.body;
                EXPECT_EQ(Body(reply).value("code", 0), 3) << reply.body;
                EXPECT_EQ(Body(reply).value("source", ""), c.refused) << reply.body;
                EXPECT_EQ(standIn->callCount(kEnqueue), 0u);
                EXPECT_EQ(standIn->callCount("/api.DeviceService/Create"), 0u);
                EXPECT_EQ(standIn->callCount("/api.DeviceService/Update"), 0u);
                EXPECT_EQ(stored(eui), method == "POST" ? json::object() : asStored(want));
                continue;
            }
            want.update(json::parse(c.changed));
            EXPECT_EQ(reply.status, method == "POST" ? 201 : 200) << reply.body;
            const json answer = Body(reply);
            for (const auto& [key, value] : want.items()) {
                EXPECT_EQ(answer["config"][key]["value"], value) << key << ": " << reply.body;
            }
            EXPECT_FALSE(answer["config"].contains("foo"));
            EXPECT_EQ(stored(eui), asStored(want));
            const auto enqueued = standIn->calls(kEnqueue);
            ASSERT_FALSE(enqueued.empty());
            EXPECT_EQ(DownlinkObject(enqueued.back()), want);
        }
    }
}

// The last-uplink register is shown as the minutes since that uplink, not as the time it is stored as.
TEST_F(SensorsTest, ASensorShowsTheMinutesSinceItsLastUplink) {
    const std::string profile = standIn->addDeviceProfile(
        qim::testing::SensorProfile(tenantId, "own-config", kConfigMapping, true, "FALSE"));
    ASSERT_EQ(create(SensorBody(kOwnSensor, profile, kAppKey, "")).status, 201) << log();
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto threeDays = std::int64_t{3} * 24 * 3600;
    Sql("UPDATE regs SET value = " + std::to_string(now - threeDays) +
        " WHERE codec_key = 'minutesSinceLastRx'");
    const json config = Body(http("GET", std::string("/api/v1/sensors/") + kOwnSensor, auth))["config"];
    ASSERT_TRUE(config.contains("minutesSinceLastRx")) << config.dump();
    const double minutes = config["minutesSinceLastRx"]["value"].get<double>();
    EXPECT_GE(minutes, 3 * 24 * 60);
    EXPECT_LT(minutes, 3 * 24 * 60 + 60);  // the test takes far less than an hour
    EXPECT_EQ(config["minutesSinceLastRx"]["isMetadata"], true);
}

// A stop between one sensor's two ChirpStack calls (the device and its keys) leaves no device without
// keys once the program is started again: a creation stopped there is undone, a deletion finished. (A
// third-party profile: the start removes the maker's profiles it does not ship.)
TEST_F(SensorsTest, AStopBetweenASensorsTwoCallsIsMendedAtTheNextStart) {
    struct Point {
        const char* name;
        const char* method;  // the stop comes once ChirpStack has served it
        bool deletion;
        const char* devEui;
    };
    const Point kPoints[] = {
        {"a creation, after its device", "/api.DeviceService/Create", false, "70b3d57ed00d0001"},
        {"a deletion, after its keys", "/api.DeviceService/DeleteKeys", true, "70b3d57ed00d0002"},
    };
    for (const auto& p : kPoints) {
        SCOPED_TRACE(p.name);
        const std::string path = std::string("/api/v1/sensors/") + p.devEui;
        const std::string rows =
            std::string("SELECT count(*) FROM devices WHERE dev_eui = '") + p.devEui + "'";
        if (p.deletion) {
            ASSERT_EQ(create(SensorBody(p.devEui, thirdProfile, kAppKey, "")).status, 201) << log();
        }
        standIn->onServed(p.method, [this](const qim::testing::StandInCall&) { server->signal(SIGKILL); });
        const HttpReply cut =
            p.deletion ? http("DELETE", path, auth) : create(SensorBody(p.devEui, thirdProfile, kAppKey, ""));
        EXPECT_EQ(cut.status, -1) << cut.body;
        server->exitCode();
        standIn->clearInjections();
        // What the stop left: a device without keys.
        ASSERT_TRUE(standIn->device(p.devEui));
        ASSERT_FALSE(standIn->deviceKeys(p.devEui));

        startServer();
        auth = {"Authorization: Bearer " + login()};
        EXPECT_FALSE(standIn->device(p.devEui));
        EXPECT_EQ(Sql(rows), std::vector<std::string>{"0"});
        EXPECT_EQ(http("GET", path, auth).status, 404);
        EXPECT_TRUE(logged(std::string(p.deletion ? "The deletion of device " : "The creation of device ") +
                           p.devEui))
            << log();
        // The sensor can be made again, whole.
        ASSERT_EQ(create(SensorBody(p.devEui, thirdProfile, kAppKey, "")).status, 201) << log();
        ASSERT_TRUE(standIn->deviceKeys(p.devEui));
        EXPECT_EQ(standIn->deviceKeys(p.devEui)->nwk_key(), kAppKey);
    }
    // Every change ended: the journal is empty.
    const std::string journal = foundation::constants::BridgeDbFolder() + "/device-changes";
    EXPECT_TRUE(!std::filesystem::exists(journal) || std::filesystem::is_empty(journal));
}

// ChirpStack gone once it was found: the request that meets its absence and those after it are answered 503
// with the reason and when to ask again (never 400, as if the request were wrong), global-info says so,
// and the routes are served again by themselves once it answers.
TEST_F(SensorsTest, ChirpStackLostAfterItWasFoundIsToldThenServedAgain) {
    ASSERT_EQ(create(SensorBody(kThirdSensor, thirdProfile, kAppKey, "")).status, 201) << log();
    const std::string path = std::string("/api/v1/sensors/") + kThirdSensor;
    standIn->stop();
    const HttpReply answers[] = {
        create(SensorBody(kOwnSensor, ownProfile, kAppKey, "")),
        http("PUT", path, auth, SensorBody(kThirdSensor, thirdProfile, kAppKey, "moved").dump()),
        http("GET", "/api/v1/sensors", auth),
        http("GET", path, auth),
    };
    for (const auto& reply : answers) {
        EXPECT_EQ(reply.status, 503) << reply.body;
        EXPECT_EQ(reply.header("retry-after"), "5");
        EXPECT_EQ(Body(reply).value("message", "").rfind("ChirpStack is unreachable", 0), 0u) << reply.body;
    }
    EXPECT_EQ(chirpStackStatus(), "unreachable");

    ASSERT_TRUE(standIn->start());
    EXPECT_TRUE(qim::testing::waitFor([&] {
        if (http("GET", "/api/v1/sensors", auth).status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
    })) << log();
    EXPECT_EQ(chirpStackStatus(), "ready");
    EXPECT_EQ(http("PUT", path, auth, SensorBody(kThirdSensor, thirdProfile, kAppKey, "moved").dump()).status,
              200);
}

// A profile that ChirpStack fails to read is the gateway's fault, said so (500), never the request's:
// only a profile ChirpStack does not have is refused as the client's mistake; ChirpStack stays "ready".
TEST_F(SensorsTest, AProfileThatChirpStackFailsToReadIsNoClientMistake) {
    constexpr const char* kProfileGet = "/api.DeviceProfileService/Get";
    ASSERT_EQ(create(SensorBody(kThirdSensor, thirdProfile, kAppKey, "")).status, 201) << log();
    const std::string path = std::string("/api/v1/sensors/") + kThirdSensor;
    struct Case {
        const char* name;
        grpc::StatusCode code;
        int status;
        json error;
    };
    const Case kCases[] = {
        {"INTERNAL",
         grpc::StatusCode::INTERNAL,
         500,
         {{"code", 500}, {"message", "ChirpStack failed to read the sensor profile"}}},
        {"NOT_FOUND",
         grpc::StatusCode::NOT_FOUND,
         400,
         {{"code", 3}, {"source", "profileId"}, {"message", "Sensor profile with the given ID not found"}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        standIn->injectStatusFor(kProfileGet, thirdProfile, c.code, "refused");
        const HttpReply answers[] = {
            create(SensorBody("70b3d57ed000b002", thirdProfile, kAppKey, "")),
            http("PUT", path, auth, SensorBody(kThirdSensor, thirdProfile, kAppKey, "moved").dump()),
        };
        for (const auto& reply : answers) {
            EXPECT_EQ(reply.status, c.status) << reply.body;
            EXPECT_EQ(Body(reply), c.error);
            EXPECT_EQ(reply.header("retry-after"), "");
        }
        standIn->clearInjections();
        EXPECT_EQ(chirpStackStatus(), "ready");
    }
    EXPECT_EQ(standIn->callCount("/api.DeviceService/Create"), 1u);
    EXPECT_EQ(standIn->callCount("/api.DeviceService/Update"), 0u);
    EXPECT_EQ(Body(http("GET", path, auth)).value("location", "?"), "");
}

// A profile ID not in the form of one is the request's mistake, refused before ChirpStack is asked.
TEST_F(SensorsTest, AProfileIdNotInTheFormOfOneIsRefusedWithoutAskingChirpStack) {
    ASSERT_EQ(create(SensorBody(kThirdSensor, thirdProfile, kAppKey, "")).status, 201) << log();
    const std::size_t profileReads = standIn->callCount("/api.DeviceProfileService/Get");
    const std::string path = std::string("/api/v1/sensors/") + kThirdSensor;
    const json refusal = {
        {"code", 3}, {"source", "profileId"}, {"message", "Invalid or missing sensor profile ID"}};
    for (const char* id : {"x", "0b5e7e6c-aaaa-4bbb-8ccc", "0b5e7e6c-aaaa-4bbb-8ccc-00000000000g"}) {
        SCOPED_TRACE(id);
        const HttpReply answers[] = {
            create(SensorBody("70b3d57ed000b002", id, kAppKey, "")),
            http("PUT", path, auth, SensorBody(kThirdSensor, id, kAppKey, "moved").dump()),
        };
        for (const auto& reply : answers) {
            EXPECT_EQ(reply.status, 400) << reply.body;
            EXPECT_EQ(Body(reply), refusal);
        }
    }
    EXPECT_EQ(standIn->callCount("/api.DeviceProfileService/Get"), profileReads);
    EXPECT_EQ(standIn->callCount("/api.DeviceService/Create"), 1u);
    EXPECT_EQ(standIn->callCount("/api.DeviceService/Update"), 0u);
    EXPECT_EQ(Body(http("GET", path, auth)).value("location", "?"), "");
}

// ChirpStack hung once it was found: the request that meets it is answered 503 with the reason and when to
// ask again after its one call that waited out the deadline, global-info says ChirpStack is unreachable, and
// the routes are served again by themselves once it answers.
TEST_F(SensorsTest, AHungChirpStackIsToldThenServedAgain) {
    ASSERT_EQ(create(SensorBody(kThirdSensor, thirdProfile, kAppKey, "")).status, 201) << log();
    stopServer();
    setConf("chirpstack.grpc.timeout-ms", 1000);
    startServer();
    auth = {"Authorization: Bearer " + login()};
    const std::string path = std::string("/api/v1/sensors/") + kThirdSensor;
    const json moved = SensorBody(kThirdSensor, thirdProfile, kAppKey, "moved");
    // The calls of a request, not those of the probe of the tenant and application.
    const auto sensorCalls = [&](std::size_t from) {
        std::vector<std::string> methods;
        const auto journal = standIn->journal();
        for (std::size_t i = from; i < journal.size(); ++i) {
            if (journal[i].method.rfind("/api.Device", 0) == 0) {
                methods.push_back(journal[i].method);
            }
        }
        return methods;
    };
    // Each call waits until its caller gives up.
    for (const char* method :
         {"/api.TenantService/List", "/api.ApplicationService/List", "/api.DeviceProfileService/Get",
          "/api.DeviceProfileService/List", "/api.DeviceService/Get", "/api.DeviceService/GetKeys",
          "/api.DeviceService/List", "/api.DeviceService/Update", "/api.DeviceService/UpdateKeys"}) {
        standIn->injectDelay(method, std::chrono::minutes(10));
    }
    std::size_t from = standIn->journal().size();
    const HttpReply answers[] = {
        http("PUT", path, auth, moved.dump()),
        http("GET", "/api/v1/sensors", auth),
    };
    for (const auto& reply : answers) {
        EXPECT_EQ(reply.status, 503) << reply.body;
        EXPECT_EQ(reply.header("retry-after"), "5");
        EXPECT_EQ(Body(reply).value("message", "").rfind("ChirpStack is unreachable", 0), 0u) << reply.body;
    }
    // The edit waited out one deadline; the listing after it was refused without a call.
    EXPECT_EQ(sensorCalls(from), std::vector<std::string>{"/api.DeviceProfileService/Get"});
    EXPECT_TRUE(qim::testing::waitFor([&] { return chirpStackStatus() == "unreachable"; })) << log();
    from = standIn->journal().size();
    EXPECT_EQ(http("GET", path, auth).status, 503);
    EXPECT_EQ(sensorCalls(from), std::vector<std::string>{});

    standIn->clearInjections();
    EXPECT_TRUE(qim::testing::waitFor([&] {
        if (http("GET", "/api/v1/sensors", auth).status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
    })) << log();
    EXPECT_EQ(chirpStackStatus(), "ready");
    EXPECT_EQ(http("PUT", path, auth, moved.dump()).status, 200);
    EXPECT_EQ(Body(http("GET", path, auth)).value("location", ""), "moved");
}

// A single change that ends half way, by a stop after its keys or by ChirpStack refusing its second call
// and the give-back of the first, is mended while the program runs, once ChirpStack lets it: a sensor
// whole with its rows, or no device and no rows.
TEST_F(SensorsTest, ASingleChangeLeftHalfWayIsMendedWhileTheProgramRuns) {
    constexpr const char* kCreateKeys = "/api.DeviceService/CreateKeys";
    constexpr const char* kGetKeys = "/api.DeviceService/GetKeys";
    constexpr const char* kDelete = "/api.DeviceService/Delete";
    struct Case {
        const char* name;
        const char* devEui;
        bool deletion;  // the change is a DELETE of a sensor made first, else a POST
        bool stop;      // the program is stopped once ChirpStack has served CreateKeys
        std::vector<std::pair<const char*, int>> refused;  // method and times, INTERNAL
        bool whole;                                        // the end: the sensor whole, or nothing of it
    };
    const Case kCases[] = {
        {"a creation stopped after its keys", "70b3d57ed00e0001", false, true, {}, true},
        {"a creation whose keys and their give-back are refused",
         "70b3d57ed00e0002",
         false,
         false,
         {{kCreateKeys, 1}, {kDelete, 3}},
         false},
        {"a deletion whose device and the keys' give-back are refused",
         "70b3d57ed00e0003",
         true,
         false,
         {{kDelete, 3}, {kCreateKeys, 1}},
         false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/api/v1/sensors/") + c.devEui;
        const auto rows = [&](const char* table) {
            return Sql(std::string("SELECT count(*) FROM ") + table + " WHERE dev_eui = '" + c.devEui + "'")
                .front();
        };
        if (c.deletion) {
            ASSERT_EQ(create(SensorBody(c.devEui, thirdProfile, kAppKey, "")).status, 201) << log();
        }
        for (const auto& [method, times] : c.refused) {
            standIn->injectStatus(method, grpc::StatusCode::INTERNAL, "refused", times);
        }
        if (c.stop) {
            standIn->onServed(kCreateKeys,
                              [this](const qim::testing::StandInCall&) { server->signal(SIGKILL); });
        }
        const HttpReply answer =
            c.deletion ? http("DELETE", path, auth) : create(SensorBody(c.devEui, thirdProfile, kAppKey, ""));
        if (c.stop) {
            EXPECT_EQ(answer.status, -1) << answer.body;
            server->exitCode();
            standIn->clearInjections();
            ASSERT_TRUE(standIn->deviceKeys(c.devEui));
            EXPECT_EQ(rows("devices"), "0");
            // The start cannot tell what the stop left, nor the first tries after it.
            standIn->injectStatusFor(kGetKeys, c.devEui, grpc::StatusCode::INTERNAL, "refused", 3);
            startServer();
            auth = {"Authorization: Bearer " + login()};
        } else {
            // A deletion left half way is finished in the background, and its answer says so.
            EXPECT_EQ(answer.status, c.deletion ? 503 : 500) << answer.body;
            // What the refusals left: a device without keys.
            ASSERT_TRUE(standIn->device(c.devEui));
            EXPECT_FALSE(standIn->deviceKeys(c.devEui));
        }
        // No restart from here: the program's own pauses bring the mend.
        if (c.whole) {
            ASSERT_TRUE(qim::testing::waitFor([&] { return rows("devices") == "1"; })) << log();
            EXPECT_NE(rows("regs"), "0");
            ASSERT_TRUE(standIn->deviceKeys(c.devEui));
            const HttpReply got = http("GET", path, auth);
            ASSERT_EQ(got.status, 200) << got.body;
            EXPECT_TRUE(Body(got)["config"].contains("co2")) << got.body;
        } else {
            ASSERT_TRUE(qim::testing::waitFor([&] { return !standIn->device(c.devEui); })) << log();
            ASSERT_TRUE(qim::testing::waitFor([&] { return rows("devices") == "0"; })) << log();
            EXPECT_EQ(rows("regs"), "0");
            EXPECT_EQ(http("GET", path, auth).status, 404);
        }
        standIn->clearInjections();
    }
    const std::string journal = foundation::constants::BridgeDbFolder() + "/device-changes";
    EXPECT_TRUE(qim::testing::waitFor(
        [&] { return !std::filesystem::exists(journal) || std::filesystem::is_empty(journal); }));
}

// A deletion that ChirpStack stops answering half way is answered 503 saying that it is finished in the
// background, and it is, with no request, once ChirpStack answers: whether ChirpStack went silent before
// anything was deleted (the sensor whole) or once it had taken the keys and not given them back.
TEST_F(SensorsTest, ADeletionCutInHalfIsFinishedInTheBackground) {
    constexpr const char* kDelete = "/api.DeviceService/Delete";
    struct Case {
        const char* name;
        const char* devEui;
        std::vector<std::pair<const char*, int>> silent;  // method and times, UNAVAILABLE
    };
    const Case kCases[] = {
        {"silent at its first call", "70b3d57ed00f0001", {{"/api.DeviceService/GetKeys", 1}}},
        {"silent once the keys are gone",
         "70b3d57ed00f0002",
         {{kDelete, 1}, {"/api.DeviceService/CreateKeys", 1}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(create(SensorBody(c.devEui, thirdProfile, kAppKey, "")).status, 201) << log();
        for (const auto& [method, times] : c.silent) {
            standIn->injectStatusFor(method, c.devEui, grpc::StatusCode::UNAVAILABLE, "down", times);
        }
        const std::string path = std::string("/api/v1/sensors/") + c.devEui;
        const HttpReply answer = http("DELETE", path, auth);
        EXPECT_EQ(answer.status, 503) << answer.body;
        EXPECT_EQ(
            Body(answer)
                .value("message", "")
                .rfind(
                    "Failed to delete sensor now: its deletion stopped half way and is finished in the "
                    "background once ChirpStack and the register store allow it (ChirpStack is unreachable",
                    0),
            0u)
            << answer.body;
        EXPECT_EQ(answer.header("retry-after"), "5");
        const std::string rows =
            std::string("SELECT count(*) FROM devices WHERE dev_eui = '") + c.devEui + "'";
        ASSERT_TRUE(qim::testing::waitFor([&] { return !standIn->device(c.devEui); })) << log();
        ASSERT_TRUE(qim::testing::waitFor([&] { return Sql(rows) == std::vector<std::string>{"0"}; }))
            << log();
        ASSERT_TRUE(qim::testing::waitFor([&] { return chirpStackStatus() == "ready"; })) << log();
        EXPECT_EQ(http("GET", path, auth).status, 404);
        standIn->clearInjections();
    }
}

// A device ChirpStack holds without keys (a stop before the journal existed, a change made by hand) does
// not fail its brand's export: it is exported without its AppKey, the others as they are.
TEST_F(SensorsTest, AnExportShowsASensorWithoutKeysAsBroken) {
    ASSERT_EQ(create(SensorBody(kOwnSensor, ownProfile, kAppKey, "whole", 20)).status, 201) << log();
    const std::string keyless = "70b3d57ed000a002";
    api::Device device;
    device.set_dev_eui(keyless);
    device.set_name(keyless);
    device.set_join_eui(kAppEui);
    device.set_application_id(applicationId);
    device.set_device_profile_id(ownProfile);
    (*device.mutable_tags())["LOCATION"] = "broken";
    standIn->addDevice(device);
    const HttpReply reply = http("GET", "/api/v1/sensors/export/csv?profileType=tavrin", auth);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto line = [&](const std::string& eui) {
        const auto at = reply.body.find(eui);
        return at == std::string::npos ? std::string()
                                       : reply.body.substr(at, reply.body.find('\n', at) - at);
    };
    EXPECT_NE(line(kOwnSensor).find(kAppKey), std::string::npos) << reply.body;
    ASSERT_FALSE(line(keyless).empty()) << reply.body;
    EXPECT_NE(line(keyless).find("broken"), std::string::npos) << reply.body;
    EXPECT_EQ(line(keyless).find(kAppKey), std::string::npos) << reply.body;
    EXPECT_TRUE(logged(std::string("Sensor ") + keyless + " has no keys in ChirpStack"));
}

// The Enqueue calls ChirpStack took since the journal was cleared.
std::size_t TakenEnqueues(const qim::testing::ChirpStackStandIn& standIn) {
    std::size_t taken = 0;
    for (const auto& call : standIn.calls(kEnqueue)) {
        taken += call.completed && call.status == grpc::StatusCode::OK ? 1 : 0;
    }
    return taken;
}

// A configuration change whose downlink ChirpStack refuses is stored and kept pending: the answer says so
// (202), GET /sensors/:devEui and GET /downlinks show it, and it goes to the sensor once, by itself, as
// soon as ChirpStack takes it.
TEST_F(SensorsTest, AChangeWhoseDownlinkChirpStackRefusesIsKeptPendingAndSentOnce) {
    const std::string path = std::string("/api/v1/sensors/") + kOwnSensor;
    ASSERT_EQ(create(SensorBody(kOwnSensor, ownProfile, kAppKey, "hall", 15)).status, 201) << log();
    const std::size_t queued = standIn->queue(kOwnSensor).size();
    // The sensor's answer once the routes are served again (a refusal makes panel-server look again).
    const auto read = [&] {
        json body;
        EXPECT_TRUE(qim::testing::waitFor([&] {
            const HttpReply reply = http("GET", path, auth);
            body = Body(reply);
            return reply.status == 200;
        }));
        return body;
    };
    const auto downlinks = [&] {
        json body;
        EXPECT_TRUE(qim::testing::waitFor([&] {
            const HttpReply reply = http("GET", std::string("/api/v1/downlinks?deveui=") + kOwnSensor, auth);
            body = Body(reply);
            return reply.status == 200;
        }));
        return body;
    };
    EXPECT_EQ(read().value("configDownlinkPending", true), false);

    // Refused once: the value is stored and the answer says that its downlink waits.
    standIn->clearJournal();
    standIn->injectStatus(kEnqueue, grpc::StatusCode::UNAVAILABLE, "queue down", 1);
    const HttpReply once =
        http("PUT", path, auth, SensorBody(kOwnSensor, ownProfile, kAppKey, "hall", 30).dump());
    EXPECT_EQ(once.status, 202) << once.body;
    EXPECT_EQ(Body(once).value("configDownlinkPending", false), true) << once.body;
    EXPECT_EQ(Body(once)["config"]["tx_period"]["value"], 30) << once.body;
    ASSERT_TRUE(qim::testing::waitFor([&] { return standIn->queue(kOwnSensor).size() == queued + 1; }))
        << log();
    EXPECT_EQ(standIn->queue(kOwnSensor).back().object().fields().at("tx_period").number_value(), 30.0);
    ASSERT_TRUE(qim::testing::waitFor([&] { return !read().value("configDownlinkPending", true); }));
    const json sent = read();
    EXPECT_EQ(sent["config"]["tx_period"].value("latestDownlinkUuid", ""),
              standIn->queue(kOwnSensor).back().id());
    EXPECT_EQ(TakenEnqueues(*standIn), 1u);
    EXPECT_EQ(standIn->callCount(kEnqueue), 2u);

    // Refused for as long as ChirpStack refuses: pending in both routes, then sent once.
    standIn->clearJournal();
    standIn->injectStatus(kEnqueue, grpc::StatusCode::UNAVAILABLE, "queue down");
    const HttpReply refused =
        http("PUT", path, auth, SensorBody(kOwnSensor, ownProfile, kAppKey, "hall", 40).dump());
    EXPECT_EQ(refused.status, 202) << refused.body;
    EXPECT_EQ(read().value("configDownlinkPending", false), true);
    const json listed = downlinks();
    ASSERT_TRUE(listed.is_array() && !listed.empty()) << listed.dump();
    EXPECT_EQ(listed[0].value("status", ""), "pending") << listed.dump();
    EXPECT_EQ(listed[0].value("deveui", ""), kOwnSensor) << listed.dump();
    EXPECT_FALSE(listed[0].contains("id")) << listed.dump();
    EXPECT_NE(listed[0].value("payloadJson", json()).dump().find("tx_period"), std::string::npos)
        << listed.dump();
    EXPECT_EQ(standIn->queue(kOwnSensor).size(), queued + 1);
    standIn->clearInjections();
    ASSERT_TRUE(qim::testing::waitFor([&] { return standIn->queue(kOwnSensor).size() == queued + 2; }))
        << log();
    EXPECT_EQ(standIn->queue(kOwnSensor).back().object().fields().at("tx_period").number_value(), 40.0);
    ASSERT_TRUE(qim::testing::waitFor([&] { return !read().value("configDownlinkPending", true); }));
    for (const auto& item : downlinks()) {
        EXPECT_NE(item.value("status", ""), "pending") << item.dump();
    }
    EXPECT_EQ(TakenEnqueues(*standIn), 1u);
}

// A downlink only for a configuration value that differs from the stored one: a form saved as it is, or
// saved without configuration, sends nothing.
TEST_F(SensorsTest, OnlyAChangedConfigurationValueSendsADownlink) {
    const std::string path = std::string("/api/v1/sensors/") + kOwnSensor;
    ASSERT_EQ(create(SensorBody(kOwnSensor, ownProfile, kAppKey, "hall", 15)).status, 201) << log();
    struct Case {
        const char* name;
        std::optional<int> txPeriod;
        std::size_t enqueued;
    };
    const Case kCases[] = {
        {"the stored value", 15, 0},
        {"a changed value", 25, 1},
        {"the changed value again", 25, 0},
        {"no configuration", std::nullopt, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        standIn->clearJournal();
        const HttpReply reply =
            http("PUT", path, auth, SensorBody(kOwnSensor, ownProfile, kAppKey, "hall", c.txPeriod).dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(Body(reply).value("configDownlinkPending", true), false) << reply.body;
        EXPECT_EQ(standIn->callCount(kEnqueue), c.enqueued);
        EXPECT_EQ(Sql(std::string("SELECT value FROM regs WHERE codec_key = 'tx_period' AND dev_eui = '") +
                      kOwnSensor + "'"),
                  std::vector<std::string>{c.txPeriod.value_or(25) == 15 ? "15.0" : "25.0"});
    }
}

TEST_F(PanelServerTest, ModbusRegisterMapExportOfABrandWithoutProfiles) {
    startServer();
    const HttpReply reply = http("GET", "/api/v1/modbus/register-values/export/csv?profileType=thirdParty",
                                 {"Authorization: Bearer " + login()});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "text/csv");
    EXPECT_NE(reply.header("content-disposition").find("modbus_registers_export.csv"), std::string::npos);
    ASSERT_EQ(reply.body.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_EQ(std::count(reply.body.begin(), reply.body.end(), '\n'), 1) << reply.body;
}

}  // namespace
}  // namespace qim::panel::testing
