/*
 * Checks which ChirpStack events the service subscribes to and how it writes them to the log. The
 * first test connects a client to the fixture's broker once per stored verbosity and asks the
 * broker which filters that client subscribed. The second calls the event handlers directly with
 * messages built in place and looks for the resulting lines in the captured log, so nothing has to
 * be published. Both go through subscribeWithVerbosity, which needs the bridge started in SetUp
 * because the service is given its uplink service.
 */
#include "apps/core-gate/ChirpStackEventsService.h"

#include <memory>
#include <string>

#include "apps/core-gate/CoreGateGlobalManager.h"
#include "apps/core-gate/tests/CoreGateFixture.h"
#include "foundation/mqtt/ChirpStackMqttManager.h"
#include "gw/gw.pb.h"
#include "testing/WaitFor.h"

namespace qim::app::testing {
namespace {

using qim::testing::waitFor;

// Expected as a group: a case wants either all of these filters or none.
const char* const kDeviceTopics[] = {
    "application/+/device/+/event/join",     "application/+/device/+/event/ack",
    "application/+/device/+/event/txack",    "application/+/device/+/event/status",
    "application/+/device/+/event/location", "application/+/device/+/event/log",
};
const char* const kGatewayTopics[] = {"+/gateway/+/event/up", "+/gateway/+/command/down"};

class EventsService : public CoreGateTest {
protected:
    void SetUp() override {
        CoreGateTest::SetUp();
        // A fatal failure inside a helper only leaves that helper; this macro makes it end the
        // caller too.
        ASSERT_NO_FATAL_FAILURE(startBridge());
    }
    // Stops the client first, then frees the objects from the last built to the first, since each
    // was given a reference to the one before. The client is null here when a test has already
    // released it or the set-up failed early.
    void TearDown() override {
        if (client) {
            client->stop();
        }
        service.reset();
        chirpEvents.reset();
        client.reset();
        CoreGateTest::TearDown();
    }

    // A connected client of its own, then the service's subscriptions, then a marker: once the broker has
    // the marker, it has every subscription the service made before it.
    void subscribeWithVerbosity(int verbosity, const std::string& id) {
        const foundation::MqttSettings settings{"127.0.0.1", broker->port(), 2};
        client = std::make_unique<foundation::MqttManager>(settings, logs->manager, id);
        // The markers matter only as subscriptions the broker can be asked about, so their
        // messages need no handling.
        const auto ignore = [](const char*, const void*, int) {};
        ASSERT_TRUE(client->init() && client->start());
        ASSERT_TRUE(client->subscribe("marker/before", ignore));
        ASSERT_TRUE(waitFor([&] { return broker->subscribeCount(id, "marker/before") > 0; }));
        chirpEvents = std::make_unique<foundation::ChirpStackMqttManager>(logs->manager, *client);
        service = std::make_unique<ChirpStackEventsService>(
            logs->manager, verbosity, core->getBridgeManager().getUplinkService(), *chirpEvents);
        ASSERT_TRUE(service->init());
        ASSERT_TRUE(client->subscribe("marker/after", ignore));
        // Without this wait, a check that a filter is absent could pass merely because its
        // subscription had not arrived yet.
        ASSERT_TRUE(waitFor([&] { return broker->subscribeCount(id, "marker/after") > 0; }));
    }

    std::unique_ptr<foundation::MqttManager> client;
    std::unique_ptr<foundation::ChirpStackMqttManager> chirpEvents;
    std::unique_ptr<ChirpStackEventsService> service;
};

TEST_F(EventsService, TheTrafficVerbosityDecidesWhichEventKindsAreSubscribed) {
    struct Case {
        const char* name;
        int stored;  // "logs.traffic.verbosity" as stored
        bool deviceEvents;
        bool gatewayFrames;
    };
    // A lower number asks for more: 0 brings device events and gateway frames, 1 device events
    // only, 2 and 6 neither. 9 and -1 are expected to leave TrafficVerbosity as 1, hence the same
    // flags as "debug".
    const Case cases[] = {
        {"trace", 0, true, true},
        {"debug", 1, true, false},
        {"info", 2, false, false},
        {"none", 6, false, false},
        {"nine counts as one", 9, true, false},
        {"negative counts as one", -1, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client id each round, because the broker's counts are read per id and those of
        // an earlier round must not show up.
        const std::string id = "events-service-" + std::to_string(n++);
        const int verbosity = CoreGateGlobalManager::TrafficVerbosity(c.stored);
        // The console sink lets traffic lines through at the configured verbosity, as at start.
        logs->manager.setTagVerbosity("traffic", verbosity);
        ASSERT_NO_FATAL_FAILURE(subscribeWithVerbosity(verbosity, id));
        // Whether a filter is subscribed; a reconnect on a loaded machine subscribes everything again.
        const auto subscribed = [&](const char* topic) { return broker->subscribeCount(id, topic) > 0; };
        // Wanted in each case, even "none": the verbosity decides only about the other filters.
        EXPECT_TRUE(subscribed(kUplinkFilter));
        for (const char* topic : kDeviceTopics) {
            EXPECT_EQ(subscribed(topic), c.deviceEvents) << topic;
        }
        for (const char* topic : kGatewayTopics) {
            EXPECT_EQ(subscribed(topic), c.gatewayFrames) << topic;
        }
        // Released inside the loop: the next round assigns a new client first, which would destroy
        // the old one while the service and its event manager still refer to it.
        client->stop();
        service.reset();
        chirpEvents.reset();
        client.reset();
    }
}

TEST_F(EventsService, EventLinesRenderTheirFields) {
    // Both the sink's tag and the service get 0, so that the TRACE lines of the gateway frames are
    // written as well.
    logs->manager.setTagVerbosity("traffic", 0);
    ASSERT_NO_FATAL_FAILURE(subscribeWithVerbosity(0, "events-service-lines"));
    const std::string tag = "[chirp/evts/lora/traffic] ";

    integration::StatusEvent unavailable;
    unavailable.mutable_device_info()->set_dev_eui("70b3d57ed0000a01");
    unavailable.set_margin(-3);
    // With this flag set, the line must say "unavailable" and not show the unset level as 0%.
    unavailable.set_battery_level_unavailable(true);
    service->onStatusEvent(unavailable);
    integration::StatusEvent level;
    level.mutable_device_info()->set_dev_eui("70b3d57ed0000a01");
    level.set_margin(12);
    // 87.5 has an exact float value, so the six decimals in the expected line, 87.500000, involve
    // no rounding.
    level.set_battery_level(87.5F);
    service->onStatusEvent(level);
    gw::UplinkFrame bare;
    // No receive info is set: the gateway shows as n/a and rssi as protobuf's default 0. The
    // payload appears as its size only, here 12B.
    bare.set_phy_payload(std::string(12, '\x00'));
    service->onGatewayUplinkFrame(bare);
    gw::UplinkFrame heard;
    heard.set_phy_payload(std::string(5, '\x01'));
    heard.mutable_rx_info()->set_gateway_id("0016c001ff10a235");
    heard.mutable_rx_info()->set_rssi(-97);
    service->onGatewayUplinkFrame(heard);
    // Has no device info, so the expected line has nothing after "devEui:"; the level and the code
    // appear by their enum names.
    integration::LogEvent log;
    log.set_level(integration::ERROR);
    log.set_code(integration::UPLINK_CODEC);
    log.set_description("codec failed");
    service->onLogEvent(log);
    integration::AckEvent ack;
    ack.mutable_device_info()->set_dev_eui("70b3d57ed0000a02");
    // Rendered as 1, not as "true".
    ack.set_acknowledged(true);
    ack.set_f_cnt_down(42);
    service->onAckEvent(ack);
    gw::DownlinkFrame down;
    down.set_gateway_id("0016c001ff10a235");
    down.set_downlink_id(3141);
    // Two empty items are enough, since the line gives only their count.
    down.add_items();
    down.add_items();
    service->onGatewayDownlinkFrame(down);

    // Device events are written at DEBUG and gateway frames at TRACE, the same split as their
    // subscriptions at verbosity 1 and 0.
    const char* const expected[] = {
        "[DEBUG] [chirp/evts/lora/traffic] Status event devEui:70b3d57ed0000a01, margin:-3dB, "
        "battery:unavailable",
        "[DEBUG] [chirp/evts/lora/traffic] Status event devEui:70b3d57ed0000a01, margin:12dB, "
        "battery:87.500000%",
        "[TRACE] [chirp/evts/lora/traffic] Uplink frame with gatewayId:n/a, phyPayload:12B, rssi:0dBm",
        "[TRACE] [chirp/evts/lora/traffic] Uplink frame with gatewayId:0016c001ff10a235, phyPayload:5B, "
        "rssi:-97dBm",
        "[DEBUG] [chirp/evts/lora/traffic] Log event devEui:, level:ERROR, code:UPLINK_CODEC, "
        "description:codec failed",
        "[DEBUG] [chirp/evts/lora/traffic] Ack event devEui:70b3d57ed0000a02, acknowledged:1, fCntDown:42",
        "[TRACE] [chirp/evts/lora/traffic] Downlink frame with gatewayId:0016c001ff10a235, downlinkId:3141, "
        "item count:2",
    };
    // Each line is looked up by itself, so their order is not checked; a miss prints the whole
    // captured log.
    for (const char* line : expected) {
        EXPECT_TRUE(logs->sink->has(line)) << line << "\n" << logs->sink->all();
    }
}

}  // namespace
}  // namespace qim::app::testing
