// The Modbus register values panel-server shows for a sensor that the bridge core created and that one
// uplink published on the broker has filled, as on the appliance: core-gate stores the uplink in the
// register store that panel-server reads.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apps/panel-server/tests/PanelServerFixture.h"
#include "integration/integration.pb.h"
#include "testing/ChildProcess.h"
#include "testing/WaitFor.h"
#include "testing/bridge/BridgeStack.h"

namespace qim::panel::testing {
namespace {

using nlohmann::json;

// Creates a sensor through the bridge, reads its Modbus register values over HTTP, then publishes
// one uplink event and polls the same path until the words match. The steps build on each other:
// the sensor must exist before the server is asked for it, and core-gate must hold its MQTT
// subscription before the publish. The mapping ties both ends together, since its field names
// match the keys of the uplink and its descriptions are the row names in the reply.
constexpr const char* kUplinkSensor = "70b3d57ed00000f1";

// Four fields, hence the four rows expected below. The uplink fills temperature, open and rssi; it
// carries no tx_period, so the 15 expected for that row is its default_value.
const char* const kUplinkMapping = R"({
  "uplink": {"fields": [
    {"name": "temperature", "description": "Temperature", "data_type": "NUMBER", "numeric_type": "INT16",
     "access_mode": "R", "unit": "C",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 1, "factor": 10}}},
    {"name": "open", "description": "Door open", "data_type": "BOOL", "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 2}}}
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

// Name -> served word of the rows of one reply (null when the reply is not a list).
json WordsByName(const HttpReply& reply) {
    // With exceptions off, a body that is not JSON gives a discarded value, which is no array and
    // so ends as null. Null has size 0 and equals no object, so the checks of the test fail on it
    // with the body or words printed.
    const json rows = json::parse(reply.body, nullptr, false);
    if (!rows.is_array()) {
        return nullptr;
    }
    json words = json::object();
    for (const auto& row : rows) {
        // A row without a value becomes -1, which matches no expected word. Rows that share a name
        // collapse into one entry, so a duplicate in place of another row shows up in the size
        // check.
        words[row.value("name", "")] = row.value("value", -1);
    }
    return words;
}

TEST_F(PanelServerTest, ModbusRegisterValuesOfASensorFedOneUplink) {
    qim::testing::BridgeStack bridge(logs->manager, {standIn->target(), kChirpToken, broker->port(),
                                                     "panel-server-test-bridge", std::nullopt});
    ASSERT_TRUE(bridge.start()) << logs->sink->all();
    const std::string profile = standIn->addDeviceProfile(qim::testing::SensorProfile(
        bridge.chirp->getTenantId(), "door-sensor", kUplinkMapping, true, "FALSE"));
    ASSERT_EQ(bridge.createSensor(*standIn, kUplinkSensor, profile), bridge::core::BridgeStatus::Success)
        << logs->sink->all();

    startServer();
    const std::vector<std::string> auth{"Authorization: Bearer " + login()};
    const std::string path = std::string("/api/v1/sensors/") + kUplinkSensor + "/modbus/register-values";
    const HttpReply before = http("GET", path, auth);
    ASSERT_EQ(before.status, 200) << before.body;
    // Read before core-gate is started: the rows must be listed although no uplink has been stored
    // yet.
    ASSERT_EQ(WordsByName(before).size(), 4u) << before.body;

    qim::testing::ChildProcess coreGate({CORE_GATE_BIN}, root->path() / "core-gate.log");
    ASSERT_TRUE(coreGate.started());
    // The broker passes an event only to clients that are subscribed when it arrives, so
    // publishing earlier could lose the one uplink this test sends.
    ASSERT_TRUE(qim::testing::waitFor([&] {
        return broker->subscribeCount("kesto-lorawan-shared", "application/+/device/+/event/up") > 0;
    })) << coreGate.output();

    integration::UplinkEvent event;
    event.mutable_device_info()->set_dev_eui(kUplinkSensor);
    event.mutable_device_info()->set_application_id(bridge.chirp->getApplicationId());
    event.set_f_port(2);
    event.add_rx_info()->set_rssi(-71);
    // The keys here are the mapping's field names, not its descriptions.
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(R"({"temperature": 21.5, "open": true})",
                                                            event.mutable_object())
                    .ok());
    // The event travels as binary protobuf, which may contain zero bytes, so the size is handed
    // over along with the pointer.
    const std::string payload = event.SerializeAsString();
    ASSERT_TRUE(bridge.mqtt->publish(
        "application/" + event.device_info().application_id() + "/device/" + kUplinkSensor + "/event/up",
        payload.data(), static_cast<int>(payload.size()), 1));

    // Factor 10 turns 21.5 into 215, true becomes 1, and the negative RSSI is shown as its
    // unsigned 16-bit word: 65536 - 71 = 65465.
    const json want = {{"Temperature", 215}, {"Door open", 1}, {"RSSI", 65465}, {"Transmission period", 15}};
    json words;
    // The uplink is stored asynchronously, so the reply is polled. The whole object is compared,
    // so a missing or additional row fails too, and words lives outside the lambda to print the
    // last reply seen.
    EXPECT_TRUE(qim::testing::waitFor([&] {
        words = WordsByName(http("GET", path, auth));
        return words == want;
    })) << words.dump()
        << "\n"
        << coreGate.output();
}

}  // namespace
}  // namespace qim::panel::testing
