// The live uplink and downlink log on its own: a real broker and the stand-in ChirpStack behind it, events
// handed to its handlers directly, the delayer on short intervals.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/device.pb.h"
#include "apps/panel-server/models/SharedLinkList.h"
#include "apps/panel-server/services/ChirpStackEventLogManager.h"
#include "apps/panel-server/tests/ChirpEvents.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "foundation/mqtt/ChirpStackMqttManager.h"
#include "foundation/mqtt/MqttManager.h"
#include "integration/integration.pb.h"
#include "testing/MosquittoBroker.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"
#include "testing/WaitFor.h"
#include "tools/chirpstack-standin/ChirpStackStandIn.h"

namespace qim::panel {
namespace {

using qim::panel::testing::QueueItem;
using qim::testing::waitFor;

constexpr const char* kToken = "event-log-test-token-Vb8";
// Written in small letters here, while some tests pass the same DevEUI in capitals to show that
// the log ignores letter case.
constexpr const char* kSensorA = "70b3d57ed0000d01";
constexpr const char* kSensorB = "70b3d57ed0000d02";
constexpr const char* kQueueRead = "/api.DeviceService/GetQueue";

// The deduplication id becomes the id of the logged uplink, so two events with the same id count
// as one message.
integration::UplinkEvent Uplink(const std::string& devEui, const std::string& id) {
    integration::UplinkEvent event;
    event.set_deduplication_id(id);
    event.mutable_device_info()->set_dev_eui(devEui);
    event.set_data("\x01");
    event.add_rx_info()->set_rssi(-70);
    return event;
}

// Events go straight into the handlers, so their effect can be checked as soon as the call
// returns. The queue reads they trigger come later through the delayer, and tests have to wait for
// those.
class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standIn.start());
        api::Tenant tenant;
        tenant.set_name("ChirpStack");
        const std::string tenantId = standIn.addTenant(tenant);
        api::Application app;
        app.set_name("app");
        app.set_tenant_id(tenantId);
        standIn.addApplication(app);
        bridge::core::ChirpStackSettings settings;
        settings.uri = standIn.target();
        settings.apiToken = kToken;
        chirp = std::make_unique<bridge::core::ChirpStackManager>(logs.manager, settings);
        ASSERT_NO_THROW(chirp->init());
        mqtt = std::make_unique<foundation::MqttManager>(
            foundation::MqttSettings{"127.0.0.1", broker.port(), 2}, logs.manager, "event-log-test");
        chirpMqtt = std::make_unique<foundation::ChirpStackMqttManager>(logs.manager, *mqtt);
        events = std::make_unique<bridge::core::BridgeEventManager>(logs.manager, *mqtt);
        eventLog = std::make_unique<ChirpStackEventLogManager>(logs.manager, *events, *chirp, *chirpMqtt,
                                                               EventLogTimings{150, 600});
    }
    // The log goes first, so that it no longer exists when the server it reads queues from stops.
    void TearDown() override {
        eventLog.reset();
        standIn.stop();
    }

    // Returns "absent" for an id the log doesn't hold, so a test can check presence and state with
    // one comparison.
    std::string statusOf(const std::string& id) const {
        for (const auto& item : eventLog->getAllDownlinks()) {
            if (item->getId() == id) {
                return DownlinkStatus::ToString(item->status().value());
            }
        }
        return "absent";
    }
    // The time and spreading factor are fixed, and tests look for exactly 1765800000 and 8 in the
    // logged downlink. The method can be const because it changes the object behind the pointer,
    // not the fixture.
    void txAck(const std::string& id) const {
        integration::TxAckEvent event;
        event.set_queue_item_id(id);
        event.mutable_time()->set_seconds(1765800000);
        event.mutable_tx_info()->mutable_modulation()->mutable_lora()->set_spreading_factor(8);
        eventLog->onTxAckEvent(event);
    }
    // With acknowledged false this is a nack, which turns a confirmed downlink into "unacked".
    void ack(const std::string& id, bool acknowledged) const {
        integration::AckEvent event;
        event.set_queue_item_id(id);
        event.set_acknowledged(acknowledged);
        eventLog->onAckEvent(event);
    }

    qim::testing::TempRoot root;
    qim::testing::RecordingLoggerManager logs;
    qim::testing::MosquittoBroker broker;
    qim::testing::ChirpStackStandIn standIn{kToken};
    std::unique_ptr<bridge::core::ChirpStackManager> chirp;
    std::unique_ptr<foundation::MqttManager> mqtt;
    std::unique_ptr<foundation::ChirpStackMqttManager> chirpMqtt;
    std::unique_ptr<bridge::core::BridgeEventManager> events;
    std::unique_ptr<ChirpStackEventLogManager> eventLog;
};

// One downlink through a sequence of events: the states it ends in, and how many announcements.
TEST_F(EventLogTest, DownlinkStatesAndMergeRules) {
    // Queued and QueuedAgain make the same call; the second name just makes the tables easier to
    // read.
    enum class Step { Queued, QueuedAgain, TxAck, Ack, Nack };
    struct Case {
        const char* name;
        bool confirmed;
        std::vector<Step> steps;
        std::string status;
        int announcements;
        // Null means that the log isn't searched, not that it has to be empty.
        const char* warning;
    };
    // An announcement is due when an event changes the downlink. Nack then ack gives four: queued,
    // sent, unacked, acked. Ack then nack gives two, since a nack can't undo an acknowledgement
    // and is dropped with a warning. An ack needs no earlier txack, but it does need a downlink
    // that asked for confirmation.
    const Case kCases[] = {
        {"queued", true, {Step::Queued}, "queued", 1, nullptr},
        {"queued twice: no change, one announcement",
         true,
         {Step::Queued, Step::QueuedAgain},
         "queued",
         1,
         nullptr},
        {"sent by a txack", false, {Step::Queued, Step::TxAck}, "sent", 2, nullptr},
        {"a second txack changes nothing",
         false,
         {Step::Queued, Step::TxAck, Step::TxAck},
         "sent",
         2,
         nullptr},
        {"ack of a confirmed one", true, {Step::Queued, Step::TxAck, Step::Ack}, "acked", 3, nullptr},
        {"nack then ack", true, {Step::Queued, Step::TxAck, Step::Nack, Step::Ack}, "acked", 4, nullptr},
        {"ack then nack",
         true,
         {Step::Queued, Step::Ack, Step::Nack},
         "acked",
         2,
         "but this downlink is already acknowledged, ignoring it"},
        {"ack of an unconfirmed one",
         false,
         {Step::Queued, Step::Ack},
         "queued",
         1,
         "but the downlink was not expected to be confirmed, ignoring it"},
        {"a queue read after sending sets its status again",
         false,
         {Step::Queued, Step::TxAck, Step::QueuedAgain},
         "queued",
         3,
         nullptr},
    };
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Without this, a warning left by an earlier case could satisfy the search below.
        logs.sink->clear();
        // The cases share one event log, so each needs its own id; otherwise its events would
        // merge into the downlink of the case before.
        const std::string id = "dl-" + std::to_string(n++);
        std::atomic<int> announced{0};
        // The callback refers to id and announced, which live for one pass of the loop. The handle
        // is needed to remove it before they go out of scope.
        void* handle = eventLog->downlinkCallbacks.add(
            ChirpStackEventLogManager::kGlobalKey, [&](const ChirpStackEventLogManager::DownlinkPtr& item) {
                if (item->getId() == id) {
                    ++announced;
                }
            });
        for (Step step : c.steps) {
            switch (step) {
                case Step::Queued:
                case Step::QueuedAgain:
                    eventLog->onDownlinkQueuedEvent(QueueItem(kSensorA, id, c.confirmed));
                    break;
                case Step::TxAck:
                    txAck(id);
                    break;
                case Step::Ack:
                    ack(id, true);
                    break;
                case Step::Nack:
                    ack(id, false);
                    break;
            }
        }
        EXPECT_EQ(statusOf(id), c.status);
        EXPECT_EQ(announced.load(), c.announcements);
        if (c.warning) {
            EXPECT_NE(logs.sink->all().find(c.warning), std::string::npos);
        }
        eventLog->downlinkCallbacks.remove(handle);
    }
    // The send time and spreading factor come from the txack.
    const auto held = eventLog->getLatestDownlinksByDevice(kSensorA, 0, 0);
    for (const auto& item : held) {
        // Ids count from zero, so "dl-2" belongs to the third case, the one sent by a single
        // txack.
        if (item->getId() == "dl-2") {
            ASSERT_TRUE(item->sentAt().has_value());
            EXPECT_EQ(item->sentAt()->seconds(), 1765800000);
            EXPECT_EQ(item->spreadingFactor(), 8);
        }
    }
    // Acknowledgements of unknown downlinks only leave a trace.
    txAck("unknown");
    ack("unknown", true);
    // Neither event may create an entry: a downlink enters the log through a queue item.
    EXPECT_EQ(statusOf("unknown"), "absent");
}

// Covers three rules of the uplink list: one entry per id, at most 800 entries with the oldest
// leaving first, and pages counted from the newest.
TEST_F(EventLogTest, UplinksOncePerIdBoundedAndPaged) {
    std::atomic<int> announced{0};
    eventLog->uplinkCallbacks.add(ChirpStackEventLogManager::kGlobalKey,
                                  [&](const ChirpStackEventLogManager::UplinkPtr&) { ++announced; });
    eventLog->onUplinkEvent(Uplink(kSensorA, "same"));
    // The repeat changes neither the list nor the number of announcements.
    eventLog->onUplinkEvent(Uplink(kSensorA, "same"));
    EXPECT_EQ(eventLog->getAllUplinks().size(), 1u);
    EXPECT_EQ(announced.load(), 1);
    for (int i = 0; i < 800; ++i) {
        // Odd numbers go to sensor A and even ones to B. With "same" this makes 801 uplinks, one
        // more than the log holds.
        eventLog->onUplinkEvent(Uplink(i % 2 ? kSensorA : kSensorB, "u" + std::to_string(i)));
    }
    // The arguments are limit and offset. A limit of 0 means no limit, as the 800 results show.
    const auto all = eventLog->getLatestUplinks(0, 0);
    ASSERT_EQ(all.size(), 800u);
    EXPECT_EQ(all.front()->getId(), "u799");
    EXPECT_EQ(all.back()->getId(), "u0");  // "same" left
    // Offset 795 of 800 leaves five, u4 down to u0, although ten were asked for.
    const auto oldest = eventLog->getLatestUplinks(10, 795);
    ASSERT_EQ(oldest.size(), 5u);
    EXPECT_EQ(oldest.back()->getId(), "u0");
    // An offset equal to the size gives an empty page, not an error.
    EXPECT_TRUE(eventLog->getLatestUplinks(10, 800).empty());
    // The offset counts before the device filter.
    const auto ofA = eventLog->getLatestUplinksByDevice("70B3D57ED0000D01", 3, 1);
    // Offset 1 skips u799, and u798 belongs to B, so the page holds u797, u795 and u793. The
    // DevEUI in capitals finds the uplinks recorded in small letters.
    ASSERT_EQ(ofA.size(), 3u);
    EXPECT_EQ(ofA[0]->getId(), "u797");
}

// Clearing empties the uplinks but spares downlinks whose outcome is still open: those queued, and
// confirmed ones sent but not yet answered. Removing a sensor is stricter and drops its messages
// whatever their state.
TEST_F(EventLogTest, ClearingKeepsWhatIsInProgressAndRemovalForgetsASensor) {
    eventLog->onUplinkEvent(Uplink(kSensorA, "up-a"));
    eventLog->onUplinkEvent(Uplink(kSensorB, "up-b"));
    struct Held {
        const char* id;
        bool confirmed;
        std::vector<int> steps;  // 0 txack, 1 ack, 2 nack
        bool kept;
    };
    // An unconfirmed downlink is finished once sent, since no answer will follow. A confirmed one
    // is finished by an ack or a nack, so "unacked" is cleared too.
    const Held kHeld[] = {
        {"queued", false, {}, true},
        {"confirmed sent", true, {0}, true},
        {"unconfirmed sent", false, {0}, false},
        {"unacked", true, {0, 2}, false},
        {"acked", true, {0, 1}, false},
    };
    for (const auto& h : kHeld) {
        eventLog->onDownlinkQueuedEvent(QueueItem(kSensorA, h.id, h.confirmed));
        for (int step : h.steps) {
            if (step == 0) {
                txAck(h.id);
            } else {
                // Step 1 gives an ack; step 2 makes the comparison false and so gives a nack.
                ack(h.id, step == 1);
            }
        }
    }
    eventLog->onDownlinkQueuedEvent(QueueItem(kSensorB, "of b", false));
    EXPECT_TRUE(eventLog->clearMessages());
    EXPECT_TRUE(eventLog->getAllUplinks().empty());
    for (const auto& h : kHeld) {
        SCOPED_TRACE(h.id);
        EXPECT_EQ(statusOf(h.id) != "absent", h.kept);
    }
    // The rule for what is in progress applies to the other sensor as well.
    EXPECT_EQ(statusOf("of b"), "queued");

    // Clearing emptied the uplinks, so both sensors need a new one to show that the removal takes
    // A's and leaves B's.
    eventLog->onUplinkEvent(Uplink(kSensorA, "up-a2"));
    eventLog->onUplinkEvent(Uplink(kSensorB, "up-b2"));
    eventLog->onSensorRemoved("70B3D57ED0000D01");
    ASSERT_EQ(eventLog->getAllUplinks().size(), 1u);
    EXPECT_EQ(eventLog->getAllUplinks()[0]->getId(), "up-b2");
    // "queued" and "confirmed sent" survived the clearing but belong to A, so the removal takes
    // them too.
    ASSERT_EQ(eventLog->getAllDownlinks().size(), 1u);
    EXPECT_EQ(eventLog->getAllDownlinks()[0]->getId(), "of b");
}

// A notification doesn't read the queue at once. It waits for a quiet spell, so that a burst costs
// one read, and a maximum delay stops a constant stream from putting the read off without end.
TEST_F(EventLogTest, QueuesAreReadOncePerBurstAndWithinTheMaximumDelay) {
    // Timings far above the pace of the notifications below, so that a busy machine that stalls the test
    // between two of them does not end a burst early.
    eventLog.reset();
    eventLog = std::make_unique<ChirpStackEventLogManager>(logs.manager, *events, *chirp, *chirpMqtt,
                                                           EventLogTimings{1000, 4000});
    // Drops calls recorded so far, so that the counts below start at zero.
    standIn.clearJournal();
    // A burst: one read per DevEUI once the notifications stop.
    for (int i = 0; i < 3; ++i) {
        eventLog->onDownlinkQueuedEvent(QueueItem(kSensorA, "a" + std::to_string(i), false));
        eventLog->onDownlinkQueuedEvent(QueueItem(kSensorB, "b" + std::to_string(i), false));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));  // the pace of the notifications
    }
    ASSERT_TRUE(waitFor([&] { return standIn.callCount(kQueueRead) >= 2; }));
    std::set<std::string> read;
    for (const auto& call : standIn.calls(kQueueRead)) {
        read.insert(call.requestAs<api::GetDeviceQueueItemsRequest>()->dev_eui());
    }
    // The set shows that both sensors were read and the count that neither was read twice: six
    // notifications end in two reads.
    EXPECT_EQ(read, (std::set<std::string>{kSensorA, kSensorB}));
    EXPECT_EQ(standIn.callCount(kQueueRead), 2u);

    // A steady stream faster than the delay still reads within the maximum delay.
    standIn.clearJournal();
    const auto start = std::chrono::steady_clock::now();
    bool readDuringStream = false;
    // The 30 seconds are a ceiling that ends the loop if no read comes. They aren't the maximum
    // delay under test, which is far shorter.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        eventLog->onDownlinkQueuedEvent(QueueItem(kSensorA, "s", false));
        // 50 ms is well below the first interval of 1000, so the stream gives no quiet spell and a
        // read has to come from the maximum delay.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (standIn.callCount(kQueueRead) > 0) {
            readDuringStream = true;
            break;
        }
    }
    EXPECT_TRUE(readDuringStream);

    // Removing a sensor drops its pending read.
    ASSERT_TRUE(waitFor([&] { return !standIn.journal().empty(); }));
    standIn.clearJournal();
    // A's notification comes first and B's last, after the removal. If A's read were still
    // pending, it would be due before B's.
    eventLog->onDownlinkQueuedEvent(QueueItem(kSensorA, "late", false));
    eventLog->onSensorRemoved(kSensorA);
    eventLog->onDownlinkQueuedEvent(QueueItem(kSensorB, "later", false));
    ASSERT_TRUE(waitFor([&] { return standIn.callCount(kQueueRead) >= 1; }));
    // Waiting for B's read gives a definite moment to look: the first recorded call must be B's,
    // with none for A ahead of it.
    EXPECT_EQ(standIn.calls(kQueueRead)[0].requestAs<api::GetDeviceQueueItemsRequest>()->dev_eui(), kSensorB);
}

// Adds and removes listeners on this thread while another records events, to catch races between
// announcing and changing the list of callbacks.
TEST_F(EventLogTest, ListenersComeAndGoWhileEventsAreRecorded) {
    std::atomic<bool> stop{false};
    std::atomic<int> recorded{0};
    std::thread producer([&] {
        // The upper bound ends the thread by itself if stop is set late. Uplink ids are all
        // different, whereas downlinks reuse 50 ids and so take the path that merges into an
        // existing entry.
        for (int i = 0; !stop && i < 20000; ++i) {
            eventLog->onUplinkEvent(Uplink(kSensorA, "p" + std::to_string(i)));
            eventLog->onDownlinkQueuedEvent(QueueItem(kSensorA, "q" + std::to_string(i % 50), false));
            // Counted after both events, so the number never runs ahead of what the log has
            // received.
            ++recorded;
        }
    });
    std::atomic<int> calls{0};
    for (int round = 0; round < 200; ++round) {
        void* up = eventLog->uplinkCallbacks.add(ChirpStackEventLogManager::kGlobalKey,
                                                 [&](const ChirpStackEventLogManager::UplinkPtr& item) {
                                                     // A listener may read the log from its callback.
                                                     if (item) {
                                                         // This would deadlock if the log announced items
                                                         // while holding a non-recursive lock that its
                                                         // readers also take.
                                                         eventLog->getLatestUplinks(1, 0);
                                                     }
                                                     ++calls;
                                                 });
        void* down =
            eventLog->downlinkCallbacks.add(ChirpStackEventLogManager::kGlobalKey,
                                            [&](const ChirpStackEventLogManager::DownlinkPtr&) { ++calls; });
        std::this_thread::yield();
        eventLog->uplinkCallbacks.remove(up);
        eventLog->downlinkCallbacks.remove(down);
    }
    // The 200 rounds may be over before the producer has done much, so wait until a fair number of
    // events went in.
    ASSERT_TRUE(waitFor([&] { return recorded.load() > 100; }));
    stop = true;
    // After the join the counter is final, and the size check below can be exact.
    producer.join();
    // The ids are unique, so the log holds one uplink per recorded round until the limit of 800 is
    // reached.
    EXPECT_EQ(eventLog->getAllUplinks().size(),
              std::min<std::size_t>(800, static_cast<std::size_t>(recorded)));
}

// A queue item as ChirpStack lists it before its payload is known to the log.
api::DeviceQueueItem BareQueueItem(const std::string& devEui, const std::string& id) {
    auto item = QueueItem(devEui, id, true);
    // Clearing the data makes the log show the downlink without a payload until a fuller item with
    // the same id arrives.
    item.clear_data();
    return item;
}

// Serves as a snapshot: if the same item gives a different text later, it was changed after it was
// handed out.
std::string Serialised(const ChirpStackEventLogManager::DownlinkPtr& item) { return item->ToJson().dump(); }

// Readers serialise what they were handed after the log's lock is released: an item handed out, listed or
// announced, stays as it was, while the log itself moves on.
TEST_F(EventLogTest, HandedOutDownlinksNeverChange) {
    std::vector<std::pair<ChirpStackEventLogManager::DownlinkPtr, std::string>> announced;
    void* handle = eventLog->downlinkCallbacks.add(ChirpStackEventLogManager::kGlobalKey,
                                                   [&](const ChirpStackEventLogManager::DownlinkPtr& item) {
                                                       // Stores the pointer together with its text at the
                                                       // time of the announcement, so the two can be
                                                       // compared after further events.
                                                       announced.emplace_back(item, Serialised(item));
                                                   });
    eventLog->onDownlinkQueuedEvent(BareQueueItem(kSensorA, "cow"));
    const auto listed = eventLog->getAllDownlinks();
    ASSERT_EQ(listed.size(), 1u);
    const std::string listedText = Serialised(listed[0]);
    EXPECT_FALSE(listed[0]->payloadRaw().has_value());

    // Same id and state, but now with a payload. That counts as a change and is announced, unlike
    // a plain repeat of the same item.
    eventLog->onDownlinkQueuedEvent(QueueItem(kSensorA, "cow", true));  // brings the payload
    txAck("cow");
    ack("cow", false);
    ack("cow", true);
    eventLog->downlinkCallbacks.remove(handle);

    // The item listed at the start still reads as queued and without payload, although four more
    // events have reached the log.
    EXPECT_EQ(Serialised(listed[0]), listedText);
    EXPECT_EQ(listed[0]->status().value(), DownlinkStatus::Queued);
    // One announcement per event: the bare item, the payload, the txack, the nack and the ack.
    // Fatal, because fixed positions are read below.
    ASSERT_EQ(announced.size(), 5u);
    for (const auto& [item, text] : announced) {
        EXPECT_EQ(Serialised(item), text);
    }
    const char* const kStatuses[] = {"queued", "queued", "sent", "unacked", "acked"};
    for (std::size_t i = 0; i < announced.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(DownlinkStatus::ToString(announced[i].first->status().value()), kStatuses[i]);
    }
    EXPECT_TRUE(announced[1].first->payloadRaw().has_value());
    const auto now = eventLog->getAllDownlinks();
    ASSERT_EQ(now.size(), 1u);
    // Compares pointers, not contents: the log now holds the very object it announced last. A
    // change thus puts a new item in place of the old one, which stays intact for those who hold
    // it.
    EXPECT_EQ(now[0], announced.back().first);
    EXPECT_EQ(statusOf("cow"), "acked");
    // The values set by the txack have to be carried over into the items made by the later nack
    // and ack.
    ASSERT_TRUE(now[0]->sentAt().has_value());
    EXPECT_EQ(now[0]->spreadingFactor(), 8);
}

// The list route, the CSV export and the websocket push serialise the held items on their own threads
// while acknowledgements arrive; meant for the ThreadSanitizer build as much as for the checked one.
TEST_F(EventLogTest, ReadersAndAcknowledgementsAtOnce) {
    // 400 rounds over 16 ids give 25 passes per id, so readers keep meeting items that are being
    // replaced.
    constexpr int kIds = 16;
    constexpr int kRounds = 400;
    std::atomic<bool> done{false};
    // Adding up the sizes makes use of each serialised text and shows at the end that the listener
    // ran.
    std::atomic<std::size_t> pushedBytes{0};
    void* handle = eventLog->downlinkCallbacks.add(
        ChirpStackEventLogManager::kGlobalKey,
        [&](const ChirpStackEventLogManager::DownlinkPtr& item) { pushedBytes += Serialised(item).size(); });
    std::atomic<int> reads{0};
    // One pass reads in the three ways named above the test: the list as JSON, uplinks and
    // downlinks together as CSV, and single items of one device.
    auto reader = [&] {
        while (!done) {
            // The same list is used for the JSON and the CSV, so it is serialised twice while the
            // log moves on.
            const auto downlinks = eventLog->getLatestDownlinks(0, 0);
            std::size_t bytes = DownlinkList(downlinks).ToJson().dump().size();
            bytes += SharedLinkList(eventLog->getLatestUplinks(0, 0), downlinks).ToCsv().size();
            for (const auto& item : eventLog->getLatestDownlinksByDevice(kSensorA, 5, 0)) {
                bytes += Serialised(item).size();
            }
            if (bytes > 0) {
                ++reads;
            }
        }
    };
    std::thread readers[] = {std::thread(reader), std::thread(reader)};
    for (int round = 0; round < kRounds; ++round) {
        const std::string id = "race-" + std::to_string(round % kIds);
        eventLog->onDownlinkQueuedEvent(BareQueueItem(kSensorA, id));
        eventLog->onDownlinkQueuedEvent(QueueItem(kSensorA, id, true));
        txAck(id);
        // Rounds divisible by three get a nack and the others an ack, so both outcomes are written
        // during the reads.
        ack(id, round % 3 != 0);
        if (round % 50 == 0) {
            eventLog->onUplinkEvent(Uplink(kSensorA, "up-" + std::to_string(round)));
        }
    }
    // The writing may finish before the readers get going, so wait until they have completed some
    // passes.
    ASSERT_TRUE(waitFor([&] { return reads.load() > 10; }));
    // The readers loop until this is set, so it has to come before the joins, which would
    // otherwise wait without end.
    done = true;
    for (auto& thread : readers) {
        thread.join();
    }
    eventLog->downlinkCallbacks.remove(handle);
    EXPECT_GT(pushedBytes.load(), 0u);
    const auto held = eventLog->getAllDownlinks();
    // The 400 rounds reuse 16 ids, so repeated events must update the existing entries and not add
    // new ones.
    EXPECT_EQ(held.size(), static_cast<std::size_t>(kIds));
    for (const auto& item : held) {
        SCOPED_TRACE(item->getId());
        // Each round ends with a full item, a txack and an answer, so a missing payload or send
        // time would mean that an update was lost on the way.
        EXPECT_TRUE(item->payloadRaw().has_value());
        EXPECT_TRUE(item->sentAt().has_value());
    }
}

}  // namespace
}  // namespace qim::panel
