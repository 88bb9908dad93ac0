/*
 * Checks the MQTT traffic of BridgeEventManager in both directions: the exact bytes it publishes
 * and what its subscribers get from raw bytes. The fixture runs two clients on one local broker,
 * one carrying the manager and one recording everything under "bridge/" and sending hand-made
 * payloads, so an encoder and decoder that share a mistake cannot hide it from each other.
 * Messages arrive asynchronously, so a test waits for a count before it reads recorded data. The
 * last test builds its own clients because its broker must stop, restart and keep sessions.
 */
#include "bridge/core/BridgeEventManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/device.pb.h"
#include "bridge/core/tests/BridgeCoreFixture.h"
#include "foundation/mqtt/MqttManager.h"
#include "testing/MosquittoBroker.h"
#include "testing/RecordingLogger.h"
#include "testing/WaitFor.h"

namespace qim::bridge::core::testing {
namespace {

using qim::testing::waitFor;

// Builds the string byte by byte, so zeros stay in it: Bytes({1, 0}) has size 2, where a string
// made from a plain literal would end at the first zero. Values above 127 keep their bit pattern
// in the cast to char.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// The bus of one program and a second client that sees (and sends) raw bytes.
class BridgeEventManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const foundation::MqttSettings settings{"127.0.0.1", broker.port(), 2};
        // The client name is also the key under which sendRaw and the unsubscribe test ask the
        // broker for this client's subscriptions, so the strings must stay equal.
        mqtt = std::make_unique<foundation::MqttManager>(settings, logs.manager, "evts-under-test");
        raw = std::make_unique<foundation::MqttManager>(settings, logs.manager, "evts-raw");
        events = std::make_unique<BridgeEventManager>(logs.manager, *mqtt);
        ASSERT_TRUE(mqtt->init() && mqtt->start());
        ASSERT_TRUE(raw->init() && raw->start());
        // Both clients log to the same sink, so two connection lines are expected, one per client.
        ASSERT_TRUE(waitFor([&] { return logs.sink->count(kMqttConnected) >= 2; }));
        ASSERT_TRUE(
            raw->subscribe("bridge/#", [this](const char* t, const void* p, int n) { bus.record(t, p, n); }));
        // The broker must know this subscription before a test publishes, because a message that
        // is not retained is not delivered to a later subscriber.
        ASSERT_TRUE(waitFor([&] { return broker.subscribeCount("evts-raw", "bridge/#") > 0; }));
    }
    // The clients stop before the members are destroyed: bus is declared last and so goes first,
    // while the raw client's callback writes into it.
    void TearDown() override {
        raw->stop();
        mqtt->stop();
        if (HasFailure()) {
            std::cerr << logs.sink->all() << std::endl;
        }
    }
    // Sends bytes as another program would, after the subscription of the bus under test is in place.
    void sendRaw(const std::string& topic, const std::string& bytes) {
        // The topic must be subscribed through the manager first, otherwise this wait runs out. A
        // failed ASSERT here leaves only this helper; the calling test goes on, marked as failed.
        ASSERT_TRUE(waitFor([&] { return broker.subscribeCount("evts-under-test", topic) > 0; }));
        // The length is passed explicitly, so payloads with zero bytes and empty ones go out
        // unchanged.
        ASSERT_TRUE(raw->publish(topic, bytes.data(), static_cast<int>(bytes.size())));
    }

    qim::testing::RecordingLoggerManager logs;
    qim::testing::MosquittoBroker broker;
    std::unique_ptr<foundation::MqttManager> mqtt;
    std::unique_ptr<foundation::MqttManager> raw;
    // Built on *mqtt, therefore declared after it and destroyed before it.
    std::unique_ptr<BridgeEventManager> events;
    BusRecorder bus;
};

TEST_F(BridgeEventManagerTest, EveryTopicCarriesItsExactBytes) {
    api::DeviceQueueItem item;
    item.set_id("q1");
    item.set_dev_eui("0102");
    item.set_confirmed(true);
    item.set_f_port(1);
    (*item.mutable_object()->mutable_fields())["tx"].set_number_value(2.0);

    struct Case {
        std::string name;
        std::function<bool()> publish;
        std::string topic;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"lora rx", [&] { return events->publishLoraRxEvent(); }, "bridge/lora/rx", ""},
        {"com rx", [&] { return events->publishComRxEvent(); }, "bridge/com/rx", ""},
        {"com tx", [&] { return events->publishComTxEvent(); }, "bridge/com/tx", ""},
        {"ids 1 and 258",
         [&] {
             // An id takes eight bytes, the lowest first: 258 = 1 * 256 + 2 becomes 2, 1 and six
             // zeros. Negative ids use two's complement, so -2 in the next case starts with 0xFE
             // and continues with 0xFF.
             return events->publishRegistersUpdate({1, 258});
         },
         "bridge/regs/updated", Bytes({1, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0})},
        {"negative id", [&] { return events->publishRegistersUpdate({-2}); }, "bridge/regs/updated",
         Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"profile id", [&] { return events->publishProfileUpdatedEvent("p-1"); }, "bridge/profile/updated",
         "p-1"},
        {"one sensor", [&] { return events->publishSensorsCreatedEvent({"0011223344556677"}); },
         "bridge/sensors/created", "0011223344556677"},
        {"two sensors",
         [&] {
             // Names are joined by one comma without a space, 16 + 1 + 16 = 33 bytes. An empty
             // list is still published, as an empty payload.
             return events->publishSensorsUpdatedEvent({"0011223344556677", "8899aabbccddeeff"});
         },
         "bridge/sensors/updated", "0011223344556677,8899aabbccddeeff"},
        {"no sensor", [&] { return events->publishSensorsDeletedEvent({}); }, "bridge/sensors/deleted", ""},
        // id "q1", dev_eui "0102", confirmed, f_port 1, object {"tx": 2.0}
        {"queued downlink", [&] { return events->publishDownlinkQueuedEvent(item); },
         "bridge/downlink/queued", Bytes({0x0A, 0x02, 'q',  '1',  0x12, 0x04, '0',  '1',  '0',  '2', 0x18,
                                          0x01, 0x20, 0x01, 0x32, 0x11, 0x0A, 0x0F, 0x0A, 0x02, 't', 'x',
                                          0x12, 0x09, 0x11, 0,    0,    0,    0,    0,    0,    0,   0x40})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two cases share "bridge/regs/updated", so a count of 1 means this case's message only
        // after clearing.
        bus.clear();
        ASSERT_TRUE(c.publish());
        // A fatal check, since the next line reads element 0, which must exist.
        ASSERT_TRUE(waitFor([&] { return bus.count(c.topic) == 1; }));
        EXPECT_EQ(bus.on(c.topic)[0].payload, c.bytes);
    }
}

TEST_F(BridgeEventManagerTest, ALongIdListIsSplitIntoMessagesOfAtMost8191Ids) {
    std::vector<int64_t> ids;
    // 8191 * 2 + 3 = 16385 ids make two full messages of 65528 bytes and a last one with the
    // remaining three ids, starting at 2 * 8191 + 1 = 16383.
    for (int64_t i = 1; i <= 8191 * 2 + 3; ++i) {
        ids.push_back(i);
    }
    ASSERT_TRUE(events->publishRegistersUpdate(ids));
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/regs/updated") == 3; }));
    const auto messages = bus.on("bridge/regs/updated");
    EXPECT_EQ(messages[0].payload.size(), 8191u * 8u);
    EXPECT_EQ(messages[1].payload.size(), 8191u * 8u);
    EXPECT_EQ(messages[2].payload, IdBytes({16383, 16384, 16385}));
    EXPECT_EQ(messages[0].payload.substr(0, 16), Bytes({1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(BridgeEventManagerTest, RegisterIdPayloadsAreDecodedOrRefused) {
    std::mutex mutex;
    std::vector<std::vector<int64_t>> received;
    ASSERT_TRUE(events->subscribeRegistersUpdate([&](const std::vector<int64_t>& ids) {
        std::lock_guard lock(mutex);
        received.push_back(ids);
    }));
    // Twelve bytes are not a multiple of eight, so the whole payload is refused and no callback
    // runs. It is sent first: once the two later lists have arrived on the same topic, its error
    // line can be counted.
    sendRaw("bridge/regs/updated", std::string(12, '\x01'));
    sendRaw("bridge/regs/updated", Bytes({1, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0}));
    sendRaw("bridge/regs/updated", "");
    // The lock is taken anew for each poll and released in between, so that the callback can
    // append while the test waits.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return received.size() == 2;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(received[0], (std::vector<int64_t>{1, 258}));
    // An empty payload is a valid list of no ids and does reach the subscriber.
    EXPECT_TRUE(received[1].empty());
    EXPECT_EQ(
        logs.sink->count("[ERROR] [bridge/evts] Ill serialized register id list (Invalid payload size)"), 1);
}

TEST_F(BridgeEventManagerTest, SensorListsSignalsProfilesAndDownlinksReachTheirSubscribers) {
    std::mutex mutex;
    std::vector<std::vector<std::string>> sensors;
    std::vector<std::string> profiles;
    std::vector<api::DeviceQueueItem> downlinks;
    std::atomic<int> comRx{0};
    ASSERT_TRUE(events->subscribeSensorsDeletedEvent([&](const std::vector<std::string>& list) {
        std::lock_guard lock(mutex);
        sensors.push_back(list);
    }));
    ASSERT_TRUE(events->subscribeProfileUpdatedEvent([&](const std::string& id) {
        std::lock_guard lock(mutex);
        profiles.push_back(id);
    }));
    ASSERT_TRUE(events->subscribeDownlinkQueuedEvent([&](const api::DeviceQueueItem& item) {
        std::lock_guard lock(mutex);
        downlinks.push_back(item);
    }));
    ASSERT_TRUE(events->subscribeComRxEvent([&] { ++comRx; }));

    // The empty entry between two commas is kept, giving three entries, whereas the empty payload
    // below gives a list of none, not one empty name.
    sendRaw("bridge/sensors/deleted", "0011223344556677,,8899aabbccddeeff");
    sendRaw("bridge/sensors/deleted", "");
    sendRaw("bridge/profile/updated", "abc-123");
    // This event is a bare signal: its callback takes no argument and runs whatever the payload
    // holds.
    sendRaw("bridge/com/rx", "ignored bytes");
    sendRaw("bridge/downlink/queued", Bytes({0x0A, 0x7F}));  // a length past the end
    sendRaw("bridge/downlink/queued", Bytes({0x0A, 0x02, 'q', '1', 0x20, 0x01}));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return sensors.size() == 2 && profiles.size() == 1 && downlinks.size() == 1 && comRx == 1;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(sensors[0], (std::vector<std::string>{"0011223344556677", "", "8899aabbccddeeff"}));
    EXPECT_TRUE(sensors[1].empty());
    EXPECT_EQ(profiles[0], "abc-123");
    EXPECT_EQ(downlinks[0].id(), "q1");
    EXPECT_EQ(downlinks[0].f_port(), 1u);
    // The one malformed downlink leaves two warnings, one from the general parsing step and one
    // naming the event, and never reaches the callback.
    EXPECT_EQ(logs.sink->count("[WARN] [bridge/evts] Failed to parse protobuf message from payload"), 1);
    EXPECT_EQ(
        logs.sink->count("[WARN] [bridge/evts] Failed to parse DeviceQueueItem from queued downlink event"),
        1);
}

TEST_F(BridgeEventManagerTest, UnsubscribedCallbacksHearNothingMore) {
    std::atomic<int> heard{0};
    auto handle = events->subscribeLoraRxEvent([&] { ++heard; });
    ASSERT_TRUE(handle);
    sendRaw("bridge/lora/rx", "");
    ASSERT_TRUE(waitFor([&] { return heard == 1; }));
    events->unsubscribe(*handle);
    // Unsubscribing reaches the broker asynchronously; without this wait it could still deliver
    // the next message to the old subscription.
    ASSERT_TRUE(waitFor([&] { return broker.unsubscribeCount("evts-under-test", "bridge/lora/rx") > 0; }));
    ASSERT_TRUE(raw->publish("bridge/lora/rx", "", 0));
    ASSERT_TRUE(events->publishComTxEvent());
    // The later message on another topic arrives after the lora one would have.
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/com/tx") == 1; }));
    EXPECT_EQ(heard, 1);
}

// The broker stopped while a program announces register updates and activity: the ids are kept as one
// set and announced once the broker is back (the reader's session kept by the broker meanwhile), the
// activity notices are dropped, and a reader that subscribed to the return hears of it once.
TEST(BridgeEventManagerAway, UpdatedIdsAreKeptAsOneSetAndAnnouncedWhenTheBrokerIsBack) {
    // Separate logs keep the reader's lines out of the checks on logs.sink below.
    qim::testing::RecordingLoggerManager logs;
    qim::testing::RecordingLoggerManager readerLogs;
    qim::testing::MosquittoBroker broker(qim::testing::MosquittoBroker::Sessions::KeptAcrossRestarts);
    const foundation::MqttSettings settings{"127.0.0.1", broker.port(), 2};
    BusRecorder bus;
    std::atomic<int> returns{0};
    foundation::MqttManager mqtt(settings, logs.manager, "evts-away");
    foundation::MqttManager reader(settings, readerLogs.manager, "evts-away-reader");
    {
        BridgeEventManager events(logs.manager, mqtt);
        // Registered before the start, so the check for 0 further down proves that the first
        // connection does not count as a return.
        const auto handle = events.subscribeReconnected([&] { ++returns; });
        ASSERT_TRUE(mqtt.init() && mqtt.start());
        ASSERT_TRUE(reader.init() && reader.start());
        ASSERT_TRUE(waitFor([&] { return mqtt.connected() && reader.connected(); }));
        ASSERT_TRUE(
            reader.subscribe("bridge/#", [&](const char* t, const void* p, int n) { bus.record(t, p, n); }));
        ASSERT_TRUE(waitFor([&] { return broker.subscribeCount("evts-away-reader", "bridge/#") > 0; }));
        EXPECT_EQ(returns, 0);

        broker.stop();
        // The client itself must have noticed the loss, or the publishes below could still be
        // treated as made while connected.
        ASSERT_TRUE(waitFor([&] { return !mqtt.connected(); }));
        // Kept ids count as success. {3, 1}, {1, 2} and {5} merge to 1, 2, 3, 5: ascending, with
        // the repeated 1 once.
        EXPECT_TRUE(events.publishRegistersUpdate({3, 1}));
        EXPECT_TRUE(events.publishRegistersUpdate({1, 2}));
        EXPECT_TRUE(events.publishRegistersUpdate({5}));
        for (int i = 0; i < 50; ++i) {
            // A dropped activity notice returns false; the 50 calls are the number the summary
            // line reports after the reconnection.
            EXPECT_FALSE(events.publishComRxEvent());
        }
        ASSERT_TRUE(broker.restart());
        ASSERT_TRUE(waitFor([&] { return bus.count("bridge/regs/updated") == 1; })) << logs.sink->all();
        EXPECT_EQ(bus.on("bridge/regs/updated")[0].payload, IdBytes({1, 2, 3, 5}));
        EXPECT_TRUE(waitFor([&] { return returns == 1; }));
        // Connected again: announced at once.
        ASSERT_TRUE(events.publishRegistersUpdate({7}));
        ASSERT_TRUE(waitFor([&] { return bus.count("bridge/regs/updated") == 2; }));
        // Only 7 is sent, which shows that the kept set was emptied once it had been announced.
        EXPECT_EQ(bus.on("bridge/regs/updated")[1].payload, IdBytes({7}));
        EXPECT_EQ(bus.count("bridge/com/rx"), 0);
        EXPECT_NE(logs.sink->all().find(": 50 notices dropped meanwhile, 0 messages kept and sent now)"),
                  std::string::npos)
            << logs.sink->all();
        // The outage is summed up in one line, so the dropped notices must not leave publish
        // errors as well.
        EXPECT_EQ(logs.sink->all().find("Failed to publish"), std::string::npos) << logs.sink->all();
        events.unsubscribeReconnected(handle);
        // Stopped inside the scope, while the manager that uses this client still exists.
        mqtt.stop();
    }
    reader.stop();
}

}  // namespace
}  // namespace qim::bridge::core::testing
