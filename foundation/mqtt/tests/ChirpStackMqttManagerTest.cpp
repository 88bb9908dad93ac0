/*
 * Checks, through a Mosquitto broker, that ChirpStackMqttManager parses MQTT payloads into
 * protobuf events and hands them to typed handlers. A test subscribes, waits until the broker has
 * the subscription, then has mosquitto_pub send bytes from another process; the event comes back
 * through MqttManager to a Handled collector. That order matters, because a message published
 * before the subscription would not be delivered. Delivery is asynchronous, so the tests poll the
 * collector or the recorded log before comparing values.
 */
#include "foundation/mqtt/ChirpStackMqttManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/mqtt/MqttManager.h"
#include "gw/gw.pb.h"
#include "integration/integration.pb.h"
#include "testing/ChildProcess.h"
#include "testing/MosquittoBroker.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"
#include "testing/WaitFor.h"

using namespace std::chrono_literals;
using qim::foundation::ChirpStackMqttManager;
using qim::foundation::MqttManager;
using qim::foundation::MqttSettings;
using qim::testing::MosquittoBroker;
using qim::testing::RecordingLoggerManager;
using qim::testing::runProgram;
using qim::testing::TempRoot;
using qim::testing::waitFor;

namespace {

// An UplinkEvent written by hand from its field numbers: device_info (3) holding dev_eui (8), and
// f_cnt (7) = 42.
const std::string kUplinkBytes =
    std::string("\x1a\x12\x42\x10", 4) + "0011223344556677" + std::string("\x38\x2a", 2);
// A TxAckEvent: downlink_id (1) = 300, device_info (3) holding dev_eui (8), f_cnt_down (5) = 9.
const std::string kTxAckBytes =
    std::string("\x08\xac\x02\x1a\x12\x42\x10", 7) + "aabbccddeeff0011" + std::string("\x28\x09", 2);
// Field 3 announces 5 bytes but the payload ends after one: no protobuf parser accepts it.
const std::string kGarbageBytes("\x1a\x05\x42", 3);

// Each plus sign in "application/+/device/+/event/up" takes exactly one level, here "7" and
// "0011223344556677"; the latter equals the dev_eui inside kUplinkBytes.
const std::string kUpTopic = "application/7/device/0011223344556677/event/up";

// Collects events for the test to inspect. The mutex is needed because a delivery can append while
// the test thread polls size().
template <typename T>
class Handled {
public:
    std::function<void(const T&)> handler() {
        // Captures the collector by pointer, so every copy of the handler appends to the same
        // list.
        return [this](const T& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        };
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    // Returns a copy, since a reference could dangle when a later event makes the vector grow. An
    // index past the end throws.
    T at(size_t i) const {
        std::lock_guard lock(mutex_);
        return events_.at(i);
    }

private:
    mutable std::mutex mutex_;
    std::vector<T> events_;
};

class ChirpStackMqttFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixed client id is the one waitSubscribed and the tests look up in the broker's
        // subscription counts.
        mqtt = std::make_unique<MqttManager>(MqttSettings{"127.0.0.1", broker.port(), 2}, logs.manager,
                                             "kesto-lorawan-shared");
        ASSERT_TRUE(mqtt->init());
        ASSERT_TRUE(mqtt->start());
        // A successful start does not yet mean a connection, so wait for the event with result 0
        // before any test subscribes.
        ASSERT_TRUE(waitFor(
            [&] { return logs.sink->has("[INFO] [mqtt] MQTT connection event with 127.0.0.1 = 0"); }));
        chirp = std::make_unique<ChirpStackMqttManager>(logs.manager, *mqtt);
        ASSERT_TRUE(chirp->init());
    }

    // Publishes the bytes with mosquitto_pub, from a file so that any byte value survives.
    void publishFile(const std::string& topic, const std::string& bytes) {
        // The counter gives each publication its own file: payload-0, payload-1 and so on.
        auto file = root.path() / ("payload-" + std::to_string(published_++));
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before mosquitto_pub reads them.
        std::ofstream(file, std::ios::binary) << bytes;
        ASSERT_EQ(runProgram({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q",
                              "1", "-t", topic, "-f", file.string()}),
                  0);
    }

    // Waits until the broker has the subscription, so that a publication from outside reaches it.
    void waitSubscribed(const std::string& filter) {
        ASSERT_TRUE(waitFor([&] { return broker.subscribeCount("kesto-lorawan-shared", filter) >= 1; }));
    }

    TempRoot root;
    RecordingLoggerManager logs;
    MosquittoBroker broker;
    // Members are destroyed in reverse order: chirp goes before the mqtt it was given by
    // reference, and mqtt before the broker and the logs.
    std::unique_ptr<MqttManager> mqtt;
    std::unique_ptr<ChirpStackMqttManager> chirp;
    int published_ = 0;
};

TEST_F(ChirpStackMqttFixture, UplinkFromMosquittoPubReachesTypedHandlerAndGarbageIsSkipped) {
    Handled<integration::UplinkEvent> uplinks;
    ASSERT_TRUE(chirp->subscribeToEventTopic<integration::UplinkEvent>("application/+/device/+/event/up",
                                                                       uplinks.handler()));
    waitSubscribed("application/+/device/+/event/up");

    publishFile(kUpTopic, kUplinkBytes);
    ASSERT_TRUE(waitFor([&] { return uplinks.size() == 1; }));
    EXPECT_EQ(uplinks.at(0).device_info().dev_eui(), "0011223344556677");
    EXPECT_EQ(uplinks.at(0).f_cnt(), 42u);

    publishFile(kUpTopic, kGarbageBytes);
    const std::string warn =
        "[WARN] [chirp/mqtt] Failed to parse event from MQTT message payload of topic: " + kUpTopic;
    // A skipped message never reaches the handler, so the log line is the sign that it was
    // processed.
    ASSERT_TRUE(waitFor([&] { return logs.sink->count(warn) == 1; })) << logs.sink->all();

    publishFile(kUpTopic, kUplinkBytes);
    ASSERT_TRUE(waitFor([&] { return uplinks.size() == 2; }));
    EXPECT_EQ(uplinks.at(1).device_info().dev_eui(), "0011223344556677");
    // Still one: the valid payload after the garbage was parsed without another warning.
    EXPECT_EQ(logs.sink->count(warn), 1);
}

TEST_F(ChirpStackMqttFixture, EmptyPayloadIsAnEventWithDefaults) {
    Handled<integration::UplinkEvent> uplinks;
    ASSERT_TRUE(chirp->subscribeToEventTopic<integration::UplinkEvent>("application/+/device/+/event/up",
                                                                       uplinks.handler()));
    waitSubscribed("application/+/device/+/event/up");
    // The -n option sends a zero-length message. In protobuf that is a valid encoding with no
    // field set, so it must reach the handler rather than count as a parse failure.
    ASSERT_EQ(runProgram({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q", "1",
                          "-t", kUpTopic, "-n"}),
              0);
    ASSERT_TRUE(waitFor([&] { return uplinks.size() == 1; }));
    EXPECT_EQ(uplinks.at(0).device_info().dev_eui(), "");
    EXPECT_EQ(uplinks.at(0).f_cnt(), 0u);
}

TEST_F(ChirpStackMqttFixture, TwoHandlersOfOneTopicShareOneBrokerSubscription) {
    Handled<integration::UplinkEvent> first, second;
    const std::string filter = "application/+/device/+/event/up";
    ASSERT_TRUE(chirp->subscribeToEventTopic<integration::UplinkEvent>(filter, first.handler()));
    ASSERT_TRUE(chirp->subscribeToEventTopic<integration::UplinkEvent>(filter, second.handler()));
    waitSubscribed(filter);
    publishFile(kUpTopic, kUplinkBytes);
    publishFile(kUpTopic, kUplinkBytes);
    ASSERT_TRUE(waitFor([&] { return first.size() == 2 && second.size() == 2; }));
    // Exactly one is required here, whereas waitSubscribed is content with one or more.
    EXPECT_EQ(broker.subscribeCount("kesto-lorawan-shared", filter), 1);
}

TEST_F(ChirpStackMqttFixture, TxAckHandlerGetsEventsOfAnyApplicationAndDevice) {
    Handled<integration::TxAckEvent> acks;
    const std::string filter = "application/+/device/+/event/txack";
    ASSERT_TRUE(chirp->subscribeToEventTopic<integration::TxAckEvent>(filter, acks.handler()));
    waitSubscribed(filter);
    // The application level is a number in one topic and a UUID in the other; the filter must take
    // both.
    const std::vector<std::string> topics = {
        "application/42/device/aabbccddeeff0011/event/txack",
        "application/2f6e1c1a-0000-4000-8000-000000000001/device/0000000000000001/event/txack",
    };
    for (const auto& topic : topics) {
        SCOPED_TRACE(topic);
        // The collector keeps its events across the loop, so the old size is also the index of the
        // next event: 0 for the first topic, 1 for the second.
        const size_t before = acks.size();
        publishFile(topic, kTxAckBytes);
        ASSERT_TRUE(waitFor([&] { return acks.size() == before + 1; }));
        const auto ack = acks.at(before);
        // The varint bytes ac 02 give 0x2c + 2 * 128 = 44 + 256 = 300.
        EXPECT_EQ(ack.downlink_id(), 300u);
        EXPECT_EQ(ack.f_cnt_down(), 9u);
        // The second topic names another device, so this value can only come from the payload.
        EXPECT_EQ(ack.device_info().dev_eui(), "aabbccddeeff0011");
    }
}

TEST_F(ChirpStackMqttFixture, GatewayFrameIsDecodedAsItsGatewayMessage) {
    Handled<gw::UplinkFrame> frames;
    const std::string filter = "+/gateway/+/event/up";
    // The template argument selects the message type to parse; the leading plus sign takes the
    // "eu868" level.
    ASSERT_TRUE(chirp->subscribeToEventTopic<gw::UplinkFrame>(filter, frames.handler()));
    waitSubscribed(filter);
    // phy_payload (1) holding three bytes.
    publishFile("eu868/gateway/0102030405060708/event/up", std::string("\x0a\x03\x40\x01\x02", 5));
    ASSERT_TRUE(waitFor([&] { return frames.size() == 1; }));
    EXPECT_EQ(frames.at(0).phy_payload(), std::string("\x40\x01\x02", 3));
}

TEST_F(ChirpStackMqttFixture, SubscriptionOutlivingTheManagerStillHandlesMessagesSafely) {
    Handled<integration::UplinkEvent> uplinks;
    const std::string filter = "application/+/device/+/event/up";
    ASSERT_TRUE(chirp->subscribeToEventTopic<integration::UplinkEvent>(filter, uplinks.handler()));
    waitSubscribed(filter);
    // Only chirp goes; mqtt stays connected and still holds the callback, which therefore must not
    // depend on the destroyed object.
    chirp.reset();  // subscriptions are not removed by the destructor

    // Garbage goes first so that the warning path, which needs a logger, also runs after the
    // destruction.
    publishFile(kUpTopic, kGarbageBytes);
    publishFile(kUpTopic, kUplinkBytes);
    ASSERT_TRUE(waitFor([&] { return uplinks.size() == 1; }));
    // No wait is needed: the uplink was published after the garbage on the same topic, so its
    // arrival means the garbage was already handled.
    EXPECT_TRUE(logs.sink->has(
        "[WARN] [chirp/mqtt] Failed to parse event from MQTT message payload of topic: " + kUpTopic));
}

}  // namespace
