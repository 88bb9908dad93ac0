// Change-of-value subscriptions per routed device: SubscribeCOV's answers, the notification machine,
// the lifetimes, confirmed notifications and their retries.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "bacnet/stack/tests/Facade.h"
#include "bacnet/stack/tests/RoutedTestSupport.h"

namespace bacnet {
namespace {

using testing::hex;
using testing::toHex;

struct Notification {
    bool confirmed = false;
    uint8_t invoke_id = 0;
    uint32_t pid = 0;
    uint32_t device = 0;
    ObjectId object;
    uint32_t timeRemaining = 0;
    float value = 0;
    uint16_t snet = 0;
    std::string sadr;
};

class CovTest : public testing::RoutedHarness {
protected:
    void SetUp() override {
        RoutedHarness::SetUp();
        addDevices(3);
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_SUBSCRIBE_COV, handler_cov_subscribe);
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_WRITE_PROPERTY, handler_write_property);
        for (uint16_t i = 1; i <= 3; ++i) {
            Set_Routed_Device_Object_Index(i);
            Analog_Input_Create(3);
            Analog_Input_Present_Value_Set(3, 20.0f);
        }
        Set_Routed_Device_Object_Index(0);
        Analog_Value_Create(1);  // the gateway's own object
        debug_level_set(BACNET_DEBUG_DEBUG);
    }

    // SubscribeCOV to virtual device 10000+index, from subscriber station `station` on network 5;
    // returns the answer's APDU in hexadecimal.
    std::string subscribe(uint16_t index, uint32_t pid, ObjectId object, bool confirmed, uint32_t lifetime,
                          uint8_t station = 1, bool cancel = false) {
        uint8_t apdu[64];
        Writer w(apdu);
        BACNET_SUBSCRIBE_COV_DATA data;
        data.subscriberProcessIdentifier = pid;
        data.monitoredObjectIdentifier = object;
        data.cancellationRequest = cancel;
        data.issueConfirmedNotifications = confirmed;
        data.lifetime = lifetime;
        encodeSubscribeCovRequest(w, 7, data);
        const std::string dadr = toHex(testing::routedAddress(10000 + index).adr).substr(0, 8);
        char source[16];
        std::snprintf(source, sizeof source, "0005 01 %02x ", station);
        // The gateway is asked without a destination network, a virtual device through it.
        const std::string npdu =
            index == 0 ? std::string("010c ") + source : "012c 0002 04 " + dadr + " " + source + "ff ";
        routed(npdu + toHex(w.written()));
        auto out = frames();
        if (out.size() != 1) {
            ADD_FAILURE() << out.size() << " answers";
            return "";
        }
        return toHex(decode(out[0]).apdu);
    }
    static std::string ack() { return "200705"; }
    static std::string error(int cls, int code) {
        uint8_t b[16];
        const int n =
            bacerror_encode_apdu(b, 7, SERVICE_CONFIRMED_SUBSCRIBE_COV, static_cast<BACNET_ERROR_CLASS>(cls),
                                 static_cast<BACNET_ERROR_CODE>(code));
        return toHex(std::span<const uint8_t>(b, static_cast<size_t>(n)));
    }
    static ObjectId ai(uint32_t instance) { return ObjectId{OBJECT_ANALOG_INPUT, instance}; }

    // Runs the machine for a full round of every device and gives the notifications sent.
    std::vector<Notification> notifications(unsigned passes = 4 * MAX_COV_SUBSCRIPTIONS + 2) {
        for (unsigned i = 0; i < passes; ++i) handler_cov_task();
        std::vector<Notification> out;
        for (const auto& f : frames()) {
            auto d = decode(f);
            Notification n;
            std::span<const uint8_t> a(d.apdu);
            if (a.size() >= 2 && a[0] == 0x10 && a[1] == SERVICE_UNCONFIRMED_COV_NOTIFICATION) {
                a = a.subspan(2);
            } else if (a.size() >= 4 && (a[0] & 0xF0) == 0 && a[3] == SERVICE_CONFIRMED_COV_NOTIFICATION) {
                n.confirmed = true;
                n.invoke_id = a[2];
                a = a.subspan(4);
            } else {
                continue;
            }
            Reader r(a);
            auto pid = decodeCtx<uint64_t>(r, 0);
            auto device = decodeCtx<ObjectId>(r, 1);
            auto object = decodeCtx<ObjectId>(r, 2);
            auto time = decodeCtx<uint64_t>(r, 3);
            EXPECT_TRUE(pid && device && object && time && r.readOpening(4)) << toHex(d.apdu);
            auto property = decodeCtx<Enumerated>(r, 0);
            EXPECT_TRUE(property && property->value == PROP_PRESENT_VALUE && r.readOpening(2));
            auto value = decodeAppValue(r);
            EXPECT_TRUE(value && std::holds_alternative<float>(*value));
            if (!pid || !device || !object || !time || !value) continue;
            n.pid = static_cast<uint32_t>(*pid);
            n.device = device->instance;
            n.object = *object;
            n.timeRemaining = static_cast<uint32_t>(*time);
            n.value = std::get<float>(*value);
            n.snet = d.src.net;
            n.sadr = toHex(std::span<const uint8_t>(d.src.adr, d.src.len));
            out.push_back(n);
        }
        return out;
    }
    std::vector<CovSubscription> subscriptionsOf(uint16_t index) {
        Set_Routed_Device_Object_Index(index);
        auto subs = handler_cov_subscriptions();
        Set_Routed_Device_Object_Index(0);
        return subs;
    }
    // `devices` virtual devices, each with Analog Input 3 at 20.0 and `perDevice` subscriptions to it
    // from subscriber 1, process identifiers from 0; the notifications' pace on the clock given.
    void subscribeDevices(uint16_t devices, uint32_t perDevice, std::chrono::steady_clock::time_point& now) {
        addDevices(devices);
        for (uint16_t i = 1; i <= devices; ++i) {
            Set_Routed_Device_Object_Index(i);
            Analog_Input_Create(3);
            Analog_Input_Present_Value_Set(3, 20.0f);
        }
        Set_Routed_Device_Object_Index(0);
        handler_cov_pace_clock_set([&now] { return now; });
        for (uint16_t device = 1; device <= devices; ++device) {
            for (uint32_t pid = 0; pid < perDevice; ++pid) {
                ASSERT_EQ(subscribe(device, pid, ai(3), false, 0), ack());
            }
        }
    }
    void setAi(uint16_t index, float value) {
        Set_Routed_Device_Object_Index(index);
        Analog_Input_Present_Value_Set(3, value);
        Set_Routed_Device_Object_Index(0);
    }
};

TEST_F(CovTest, EachDeviceNotifiesFromItsOwnIdentity) {
    EXPECT_EQ(subscribe(1, 11, ai(3), false, 0), ack());
    EXPECT_EQ(subscribe(2, 22, ai(3), false, 0, 2), ack());
    EXPECT_EQ(subscriptionsOf(1).size(), 1u);
    EXPECT_EQ(subscriptionsOf(2).size(), 1u);
    EXPECT_EQ(subscriptionsOf(3).size(), 0u);
    auto sent = notifications();  // the first notification tells the value as it is
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].device, 10001u);
    EXPECT_EQ(sent[0].pid, 11u);
    EXPECT_EQ(sent[0].snet, 2);
    EXPECT_EQ(sent[0].sadr, "00002711");
    EXPECT_EQ(sent[1].device, 10002u);
    EXPECT_EQ(sent[1].sadr, "00002712");
    EXPECT_FLOAT_EQ(sent[1].value, 20.0f);
    EXPECT_TRUE(notifications().empty());  // nothing changed since
}

TEST_F(CovTest, AChangeOfAtLeastTheIncrementNotifies) {
    ASSERT_EQ(subscribe(1, 11, ai(3), false, 0), ack());
    ASSERT_EQ(notifications().size(), 1u);
    setAi(1, 20.5f);
    EXPECT_TRUE(notifications().empty());
    setAi(1, 21.0f);
    auto sent = notifications();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FLOAT_EQ(sent[0].value, 21.0f);
    EXPECT_NE(debugOutput_.find("COVtask: Marking...\n"), std::string::npos);
}

TEST_F(CovTest, SubscribeAnswersTheirErrors) {
    struct Case {
        const char* name;
        uint16_t index;
        ObjectId object;
        std::string want;
    };
    const Case cases[] = {
        {"an object of the gateway, asked of a virtual device", 1, ObjectId{OBJECT_ANALOG_VALUE, 1},
         error(ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT)},
        {"an object nobody has", 1, ai(99), error(ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT)},
        {"a type without a value list", 1, ObjectId{OBJECT_DEVICE, 10001},
         error(ERROR_CLASS_OBJECT, ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(subscribe(c.index, 1, c.object, false, 0), c.want);
    }
    // A cancellation of a subscription nobody holds is acknowledged.
    EXPECT_EQ(subscribe(1, 5, ai(3), false, 0, 1, true), ack());
    EXPECT_TRUE(subscriptionsOf(1).empty());
}

TEST_F(CovTest, ADeviceHoldsAtMost128Subscriptions) {
    for (uint32_t pid = 0; pid < MAX_COV_SUBSCRIPTIONS; ++pid) {
        ASSERT_EQ(subscribe(1, pid, ai(3), false, 0), ack()) << pid;
    }
    EXPECT_EQ(subscribe(1, 128, ai(3), false, 0),
              error(ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_ADD_LIST_ELEMENT));
    EXPECT_EQ(subscribe(2, 128, ai(3), false, 0), ack());
    EXPECT_EQ(subscriptionsOf(1).size(), MAX_COV_SUBSCRIPTIONS);
}

TEST_F(CovTest, SixteenSubscribersShareTheDestinations) {
    for (uint8_t station = 1; station <= MAX_COV_ADDRESSES; ++station) {
        ASSERT_EQ(subscribe(1 + station % 3, 1, ai(3), false, 0, station), ack()) << int(station);
    }
    const std::string full = error(ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_ADD_LIST_ELEMENT);
    EXPECT_EQ(subscribe(1, 1, ai(3), false, 0, 17), full);
    EXPECT_EQ(subscribe(2, 1, ai(3), false, 0, 17), full);
    // A known subscriber still subscribes.
    EXPECT_EQ(subscribe(2, 2, ai(3), false, 0, 5), ack());
    // Clearing one device frees the destinations only it used.
    const size_t before = subscriptionsOf(1).size();
    handler_cov_routed_device_clear(1);
    EXPECT_TRUE(subscriptionsOf(1).empty());
    EXPECT_GT(before, 0u);
    EXPECT_EQ(subscribe(2, 1, ai(3), false, 0, 17), ack());
}

TEST_F(CovTest, ARenewalUpdatesTheSubscriptionAndNotifiesAgain) {
    ASSERT_EQ(subscribe(1, 11, ai(3), false, 300), ack());
    ASSERT_EQ(notifications().size(), 1u);
    ASSERT_EQ(subscribe(1, 11, ai(3), false, 600), ack());
    auto subs = subscriptionsOf(1);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].lifetime, 600u);
    auto sent = notifications();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].timeRemaining, 600u);
    // Another process of the same subscriber is a subscription of its own.
    ASSERT_EQ(subscribe(1, 12, ai(3), false, 600), ack());
    EXPECT_EQ(subscriptionsOf(1).size(), 2u);
    ASSERT_EQ(subscribe(1, 11, ai(3), false, 0, 1, true), ack());
    subs = subscriptionsOf(1);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].subscriberProcessIdentifier, 12u);
}

TEST_F(CovTest, LifetimesRunOutAndZeroNeverDoes) {
    ASSERT_EQ(subscribe(1, 10, ai(3), false, 10), ack());
    ASSERT_EQ(subscribe(1, 20, ai(3), false, 0), ack());
    Set_Routed_Device_Object_Index(1);
    const std::string listed = testing::readProperty(OBJECT_DEVICE, 10001, PROP_ACTIVE_COV_SUBSCRIPTIONS);
    Set_Routed_Device_Object_Index(0);
    // Recipient network 5, address 01, process 10, AI 3 Present_Value, unconfirmed, 10 s left.
    EXPECT_EQ(listed.substr(0, 52),
              "0e0e1e210561011f0f190a0f1e0c00000003"
              "19551f2900390a0e");
    handler_cov_timer_seconds(9);
    EXPECT_EQ(subscriptionsOf(1).size(), 2u);
    handler_cov_timer_seconds(1);
    auto subs = subscriptionsOf(1);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].subscriberProcessIdentifier, 20u);
    EXPECT_NE(debugOutput_.find("COVtimer: PID=10 analog-input 3 time remaining=0 seconds\n"),
              std::string::npos);
    handler_cov_timer_seconds(100000);
    EXPECT_EQ(subscriptionsOf(1).size(), 1u);
    Set_Routed_Device_Object_Index(1);
    EXPECT_EQ(testing::readProperty(OBJECT_DEVICE, 10001, PROP_ACTIVE_COV_SUBSCRIPTIONS).find("190a"),
              std::string::npos);
    Set_Routed_Device_Object_Index(0);
}

TEST_F(CovTest, ADeletedObjectIsSkippedUntilItExistsAgain) {
    ASSERT_EQ(subscribe(1, 11, ai(3), false, 0), ack());
    Set_Routed_Device_Object_Index(1);
    Analog_Input_Delete(3);
    Set_Routed_Device_Object_Index(0);
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(subscriptionsOf(1).size(), 1u);
    Set_Routed_Device_Object_Index(1);
    Analog_Input_Create(3);
    Analog_Input_Present_Value_Set(3, 30.0f);
    Set_Routed_Device_Object_Index(0);
    // The notification held back goes out; the machine may tell the new object's first change again.
    auto sent = notifications();
    ASSERT_FALSE(sent.empty());
    for (const auto& n : sent) EXPECT_FLOAT_EQ(n.value, 30.0f);
}

TEST_F(CovTest, DisabledInitiationHoldsNotificationsBack) {
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL,
                               handler_device_communication_control);
    ASSERT_EQ(subscribe(1, 11, ai(3), false, 0), ack());
    dcc_set_status_duration(COMMUNICATION_DISABLE_INITIATION, 0);
    EXPECT_TRUE(notifications().empty());
    dcc_set_status_duration(COMMUNICATION_ENABLE, 0);
    EXPECT_EQ(notifications().size(), 1u);
}

TEST_F(CovTest, ConfirmedNotificationsAreRetriedThenTheirInvokeIdsFreed) {
    StackContext::Instance().device.apduTimeout = 1000;
    StackContext::Instance().device.apduRetries = 2;
    const unsigned idle = tsm_transaction_idle_count();
    ASSERT_EQ(subscribe(1, 11, ai(3), true, 0), ack());
    auto sent = notifications();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].confirmed);
    EXPECT_EQ(sent[0].sadr, "00002711");
    const uint8_t id = sent[0].invoke_id;
    EXPECT_NE(id, 0);
    EXPECT_EQ(tsm_transaction_idle_count(), idle - 1);
    // No answer: sent again after each APDU_Timeout, twice, then given up.
    for (int retry = 0; retry < 2; ++retry) {
        tsm_timer_milliseconds(999);
        EXPECT_TRUE(frames().empty());
        tsm_timer_milliseconds(1);
        auto again = frames();
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(decode(again[0]).apdu[2], id);
    }
    tsm_timer_milliseconds(1000);
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(tsm_invoke_id_failed(id));
    notifications();  // the machine's free step hands the id back
    EXPECT_TRUE(tsm_invoke_id_free(id));
    EXPECT_EQ(tsm_transaction_idle_count(), idle);

    // A change, and this time the subscriber answers with a Simple-ACK.
    setAi(1, 25.0f);
    sent = notifications();
    ASSERT_EQ(sent.size(), 1u);
    const uint8_t next = sent[0].invoke_id;
    EXPECT_NE(next, id);
    char simpleAck[64];
    std::snprintf(simpleAck, sizeof simpleAck, "0128 0002 04 00002711 0005 01 01 ff 20 %02x 01", next);
    routed(simpleAck);
    // Answered, the id stays the subscription's until the machine's free step hands it back.
    EXPECT_TRUE(tsm_invoke_id_answered(next));
    EXPECT_FALSE(tsm_invoke_id_free(next));
    tsm_timer_milliseconds(5000);
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(notifications().empty());
    EXPECT_TRUE(tsm_invoke_id_free(next));
    EXPECT_EQ(tsm_transaction_idle_count(), idle);
}

// The end of a confirmed notification's transaction, by the subscriber's answer or by its failure,
// makes the device's round due: the change that waited for it goes out with the next round instead of
// the once-a-second retry.
TEST_F(CovTest, AnAnsweredOrFailedConfirmedNotificationLetsTheNextGo) {
    StackContext::Instance().device.apduTimeout = 1000;
    StackContext::Instance().device.apduRetries = 0;
    ASSERT_EQ(subscribe(1, 11, ai(3), true, 0), ack());
    handler_cov_rounds(false);
    auto sent = notifications(0);
    ASSERT_EQ(sent.size(), 1u);
    // A change while the first waits for its answer: held back.
    setAi(1, 25.0f);
    handler_cov_rounds(false);
    EXPECT_TRUE(notifications(0).empty());
    char simpleAck[64];
    std::snprintf(simpleAck, sizeof simpleAck, "0128 0002 04 00002711 0005 01 01 ff 20 %02x 01",
                  sent[0].invoke_id);
    routed(simpleAck);
    EXPECT_TRUE(handler_cov_round_due());
    handler_cov_rounds(false);
    sent = notifications(0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 25.0f);
    // Another change, and this time the subscriber never answers.
    setAi(1, 30.0f);
    handler_cov_rounds(false);
    EXPECT_TRUE(notifications(0).empty());
    tsm_timer_milliseconds(1000);
    EXPECT_TRUE(handler_cov_round_due());
    handler_cov_rounds(false);
    sent = notifications(0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 30.0f);
}

// Subscriber 1 on device 1 has its confirmed notification answered while a paced burst of confirmed
// notifications to subscriber 2, who never answers, is under way on devices 2 and 3, 255 of them, one
// for every transaction. Gives the invoke id answered.
class CovInvokeIdTest : public CovTest {
protected:
    void SetUp() override {
        CovTest::SetUp();
        handler_cov_pace_clock_set([this] { return now_; });
    }

    uint8_t answeredDuringABurst() {
        EXPECT_EQ(subscribe(1, 1, ai(3), true, 0), ack());
        handler_cov_rounds(false);
        auto sent = notifications(0);
        EXPECT_EQ(sent.size(), 1u);
        if (sent.size() != 1) return 0;
        const uint8_t answered = sent[0].invoke_id;
        answered_ = answered;
        for (uint32_t pid = 0; pid < MAX_TSM_TRANSACTIONS; ++pid) {
            const uint16_t device = pid < MAX_COV_SUBSCRIPTIONS ? 2 : 3;
            EXPECT_EQ(subscribe(device, pid, ai(3), true, 0, 2), ack()) << pid;
        }
        // The burst's first part; the pace stops it on device 2.
        handler_cov_rounds(false);
        take();
        char simpleAck[64];
        std::snprintf(simpleAck, sizeof simpleAck, "0128 0002 04 00002711 0005 01 01 ff 20 %02x 01",
                      answered);
        routed(simpleAck);
        setAi(1, 25.0f);
        for (int slices = 0; handler_cov_round_due() && slices < 1000; ++slices) {
            now_ += std::chrono::milliseconds(COV_BURST_WAIT_MS);
            handler_cov_rounds(false);
            take();
        }
        EXPECT_FALSE(handler_cov_round_due());
        return answered;
    }

    void take() {
        for (const auto& n : notifications(0)) {
            EXPECT_TRUE(n.confirmed);
            if (n.device == 10001) {
                first_.push_back(n);
            } else {
                EXPECT_TRUE(inFlight_.insert(n.invoke_id).second)
                    << "invoke id " << int(n.invoke_id) << " twice";
                // Until subscriber 1's round has let its answered id go (its next notification comes
                // from that round), no other notification may carry it.
                EXPECT_FALSE(first_.empty() && n.invoke_id == answered_)
                    << "the answered id " << int(n.invoke_id) << " taken before its subscription let it go";
            }
        }
    }

    std::chrono::steady_clock::time_point now_ =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    uint8_t answered_ = 0;
    std::vector<Notification> first_;  // to subscriber 1
    std::set<uint8_t> inFlight_;       // invoke ids of the notifications to subscriber 2
};

// The answered id stays subscriber 1's until its round frees it: the burst takes the other 254 and
// its last notification waits for a transaction, and subscriber 1's change goes out with its round.
TEST_F(CovInvokeIdTest, AnAnsweredIdIsNotTakenBeforeItsSubscriptionLetsItGo) {
    answeredDuringABurst();
    EXPECT_EQ(inFlight_.size(), MAX_TSM_TRANSACTIONS - 1);
    ASSERT_EQ(first_.size(), 1u);
    EXPECT_FLOAT_EQ(first_[0].value, 25.0f);
    EXPECT_EQ(inFlight_.count(first_[0].invoke_id), 0u);
}

// A renewal frees the renewing subscription's own transaction only: every notification subscriber 2
// has not answered is sent again at its timeout.
TEST_F(CovInvokeIdTest, ARenewalLeavesOtherSubscriptionsTransactionsAlone) {
    answeredDuringABurst();
    ASSERT_FALSE(inFlight_.empty());
    ASSERT_EQ(subscribe(1, 1, ai(3), true, 600), ack());
    tsm_timer_milliseconds(static_cast<uint16_t>(StackContext::Instance().device.apduTimeout));
    std::set<uint8_t> again;
    for (const auto& f : frames()) {
        const auto d = decode(f);
        if (d.apdu.size() >= 4 && d.apdu[3] == SERVICE_CONFIRMED_COV_NOTIFICATION &&
            toHex(std::span<const uint8_t>(d.src.adr, d.src.len)) != "00002711") {
            again.insert(d.apdu[2]);
        }
    }
    EXPECT_EQ(again, inFlight_);
}

// A change while the machine's mark step is half-way through the subscriptions of the object reaches
// all of them, those it had passed as well, whether complete rounds or the task's passes drive it.
TEST_F(CovTest, AChangeDuringTheMarkStepReachesEverySubscriber) {
    for (uint32_t pid = 1; pid <= 4; ++pid) {
        ASSERT_EQ(subscribe(1, pid, ai(3), false, 0), ack());
    }
    handler_cov_rounds(false);
    ASSERT_EQ(notifications(0).size(), 4u);
    auto notified = [&](unsigned passes, float value) {
        std::set<uint32_t> pids;
        for (const auto& n : notifications(passes)) {
            if (n.value == value) pids.insert(n.pid);
        }
        return pids;
    };
    const std::set<uint32_t> all = {1, 2, 3, 4};
    // Idle to mark, then the first two subscriptions marked, nothing having changed yet.
    for (int pass = 0; pass < 3; ++pass) handler_cov_task();
    setAi(1, 25.0f);
    handler_cov_rounds(false);
    EXPECT_EQ(notified(0, 25.0f), all);
    for (int pass = 0; pass < 3; ++pass) handler_cov_task();
    setAi(1, 30.0f);
    EXPECT_EQ(notified(4 * 4 + 2, 30.0f), all);
}

// A burst goes out at the pace of notifications: a burst's worth at once, then as the time allows,
// whoever drives the machine; the rounds stay due until the last is sent, and none is lost.
TEST_F(CovTest, ABurstKeepsThePaceAndLosesNothing) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    handler_cov_pace_clock_set([&now] { return now; });
    for (uint16_t device : {1, 2}) {
        for (uint32_t pid = 0; pid < MAX_COV_SUBSCRIPTIONS; ++pid) {
            ASSERT_EQ(subscribe(device, pid, ai(3), false, 0), ack()) << pid;
        }
    }
    std::set<std::pair<uint32_t, uint32_t>> heard;
    auto take = [&] {
        const auto sent = notifications(0);
        for (const auto& n : sent) heard.emplace(n.device, n.pid);
        return sent.size();
    };
    handler_cov_rounds(false);
    EXPECT_EQ(take(), COV_NOTIFICATION_BURST);
    EXPECT_TRUE(handler_cov_round_due());
    // Without time nothing more goes out, by the rounds or by the task's passes.
    handler_cov_rounds(false);
    EXPECT_EQ(notifications().size(), 0u);
    now += std::chrono::milliseconds(4);
    handler_cov_rounds(false);
    EXPECT_EQ(take(), COV_NOTIFICATIONS_PER_SECOND * 4 / 1000);
    // A long wait allows no more than a burst.
    now += std::chrono::seconds(1);
    handler_cov_rounds(false);
    EXPECT_EQ(take(), COV_NOTIFICATION_BURST);
    for (int slices = 0; handler_cov_round_due() && slices < 1000; ++slices) {
        now += std::chrono::milliseconds(COV_BURST_WAIT_MS);
        handler_cov_rounds(false);
        EXPECT_LE(take(), COV_NOTIFICATION_BURST);
    }
    EXPECT_FALSE(handler_cov_round_due());
    EXPECT_EQ(heard.size(), 2 * MAX_COV_SUBSCRIPTIONS);
    // A few changes later go out at once.
    now += std::chrono::seconds(1);
    ASSERT_EQ(subscribe(3, 1, ai(3), false, 0), ack());
    handler_cov_rounds(false);
    EXPECT_EQ(take(), 1u);
    setAi(3, 40.0f);
    handler_cov_rounds(false);
    EXPECT_EQ(take(), 1u);
}

// A change made while a burst goes out is notified before the burst goes on, also on a device the
// burst had passed already; the burst then goes on where it was, and none of it is lost.
TEST_F(CovTest, AChangeDuringABurstGoesBeforeItsRest) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    handler_cov_pace_clock_set([&now] { return now; });
    for (uint16_t device : {1, 2, 3}) {
        for (uint32_t pid = 0; pid < MAX_COV_SUBSCRIPTIONS; ++pid) {
            ASSERT_EQ(subscribe(device, pid, ai(3), false, 0), ack()) << pid;
        }
    }
    std::set<std::pair<uint32_t, uint32_t>> heard;
    std::vector<Notification> order;
    auto slice = [&] {
        now += std::chrono::milliseconds(COV_BURST_WAIT_MS);
        handler_cov_rounds(false);
        for (const auto& n : notifications(0)) {
            heard.emplace(n.device, n.pid);
            order.push_back(n);
        }
    };
    handler_cov_rounds(false);
    for (const auto& n : notifications(0)) heard.emplace(n.device, n.pid);
    // Until the burst is half-way through the second device.
    auto heardOf = [&](uint32_t device) {
        return static_cast<unsigned>(
            std::count_if(heard.begin(), heard.end(), [device](const auto& h) { return h.first == device; }));
    };
    for (int slices = 0; heardOf(10002) < MAX_COV_SUBSCRIPTIONS / 2 && slices < 1000; ++slices) slice();
    ASSERT_EQ(heardOf(10001), MAX_COV_SUBSCRIPTIONS);
    ASSERT_LT(heardOf(10002), MAX_COV_SUBSCRIPTIONS);
    ASSERT_EQ(heardOf(10003), 0u);
    // The first device's object changes, as a bridge update or a client's write does.
    order.clear();
    const size_t burstLeft = 3 * MAX_COV_SUBSCRIPTIONS - heard.size();
    setAi(1, 25.0f);
    for (int slices = 0; handler_cov_round_due() && slices < 1000; ++slices) slice();
    EXPECT_EQ(heard.size(), 3 * MAX_COV_SUBSCRIPTIONS);
    ASSERT_EQ(order.size(), burstLeft + MAX_COV_SUBSCRIPTIONS);
    for (unsigned k = 0; k < MAX_COV_SUBSCRIPTIONS; ++k) {
        ASSERT_EQ(order[k].device, 10001u) << k;
        EXPECT_EQ(order[k].value, 25.0f) << k;
    }
    // Then the second device from where the pace had stopped it, then the third.
    for (unsigned k = MAX_COV_SUBSCRIPTIONS; k < order.size(); ++k) {
        EXPECT_NE(order[k].device, 10001u) << k;
        if (k > MAX_COV_SUBSCRIPTIONS) {
            EXPECT_LE(order[k - 1].device, order[k].device) << k;
        }
    }
}

// Ten changes on ten devices within 50 ms while a burst of 500 devices goes out, most of them on
// devices the burst has not reached, each device with 128 subscriptions waiting in the burst: every
// change is notified within 0.1 s and read at once, each subscriber hears the values in their order,
// and the burst loses nothing.
TEST_F(CovTest, ManyChangesDuringABurstAreEachNotifiedSoon) {
    constexpr uint16_t kDevices = 500;
    addDevices(kDevices);
    for (uint16_t i = 1; i <= kDevices; ++i) {
        Set_Routed_Device_Object_Index(i);
        Analog_Input_Create(3);
        Analog_Input_Present_Value_Set(3, 20.0f);
    }
    Set_Routed_Device_Object_Index(0);
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    handler_cov_pace_clock_set([&now] { return now; });
    const std::vector<uint16_t> changed = {2, 60, 120, 180, 240, 300, 360, 420, 460, 500};
    auto subscriptionsOn = [&](uint16_t device) {
        return std::find(changed.begin(), changed.end(), device) != changed.end() ? MAX_COV_SUBSCRIPTIONS : 8;
    };
    size_t subscriptions = 0;
    for (uint16_t device = 1; device <= kDevices; ++device) {
        for (uint32_t pid = 0; pid < subscriptionsOn(device); ++pid, ++subscriptions) {
            ASSERT_EQ(subscribe(device, pid, ai(3), false, 0), ack());
        }
    }
    std::map<std::pair<uint32_t, uint32_t>, float> last;  // per subscription, the value heard last
    std::map<std::pair<uint32_t, float>, std::chrono::steady_clock::time_point> firstHeard;
    size_t older = 0;
    auto slice = [&] {
        now += std::chrono::milliseconds(COV_BURST_WAIT_MS);
        handler_cov_rounds(false);
        for (const auto& n : notifications(0)) {
            const auto key = std::make_pair(n.device, n.pid);
            if (last.count(key) != 0 && n.value < last[key]) ++older;
            last[key] = n.value;
            firstHeard.emplace(std::make_pair(n.device, n.value), now);
        }
    };
    for (int slices = 0; handler_cov_round_due() && slices < 10000; ++slices) slice();
    ASSERT_EQ(last.size(), subscriptions);
    // Every object changes at once, as a refresh of every sensor does.
    for (uint16_t device = 1; device <= kDevices; ++device) setAi(device, 30.0f);
    const auto burst = now;
    std::vector<std::chrono::steady_clock::time_point> changedAt;
    for (int slices = 0; handler_cov_round_due() && slices < 10000; ++slices) {
        const size_t k = changedAt.size();
        if (k < changed.size() && now >= burst + std::chrono::milliseconds(200 + 5 * k)) {
            const float value = 100.0f + static_cast<float>(k);
            setAi(changed[k], value);
            changedAt.push_back(now);
            // A client reads the new value at once.
            const std::string dadr = toHex(testing::routedAddress(10000 + changed[k]).adr).substr(0, 8);
            routed("012c 0002 04 " + dadr + " 0005 01 01 ff 0205 09 0c 0c00000003 1955");
            const auto answers = frames();
            ASSERT_EQ(answers.size(), 1u);
            uint8_t real[5] = {0x44};
            uint32_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            for (int b = 0; b < 4; ++b) real[1 + b] = static_cast<uint8_t>(bits >> (24 - 8 * b));
            EXPECT_NE(toHex(decode(answers[0]).apdu).find(toHex(real)), std::string::npos) << k;
        }
        slice();
    }
    ASSERT_EQ(changedAt.size(), changed.size());
    EXPECT_FALSE(handler_cov_round_due());
    for (size_t k = 0; k < changed.size(); ++k) {
        const auto heard = firstHeard.find({10000u + changed[k], 100.0f + static_cast<float>(k)});
        ASSERT_NE(heard, firstHeard.end()) << "device " << changed[k];
        EXPECT_LE(heard->second - changedAt[k], std::chrono::milliseconds(100)) << "device " << changed[k];
    }
    // The burst reached the devices it had not when the changes came only afterwards.
    EXPECT_GT(firstHeard[std::make_pair(10000u + kDevices - 1, 30.0f)], changedAt.back());
    // Nothing lost, nothing older after newer.
    EXPECT_EQ(older, 0u);
    for (const auto& [key, value] : last) {
        const auto at = std::find(changed.begin(), changed.end(), key.first - 10000);
        const float newest = at == changed.end() ? 30.0f : 100.0f + static_cast<float>(at - changed.begin());
        EXPECT_EQ(value, newest) << key.first << " " << key.second;
    }
}

// One update changes a group of devices while a burst of every device goes out: alone, two, ten, 33 or
// 100, among the devices the burst has passed, from the one it is at on, or among those it has not
// reached, named in another order than their numbers; or an update of 32 devices the burst has not
// reached and another of one it has passed, both before the rounds run again. Every device of the group
// goes ahead of the devices the burst has not reached, in the order the updates named them, its first
// notification within 0.1 s; then the burst goes on, and nothing is lost.
TEST_F(CovTest, DevicesChangedTogetherDuringABurstGoAheadOfItsRest) {
    constexpr uint32_t kSubscriptions = 12;
    enum class Place { Passed, At, NotReached, TwoUpdates };
    struct Case {
        size_t size;
        Place place;
    };
    std::vector<Case> cases;
    for (const size_t size : {1u, 2u, 10u, 33u, 100u}) {
        for (const Place place : {Place::Passed, Place::At, Place::NotReached})
            cases.push_back({size, place});
    }
    cases.push_back({33, Place::TwoUpdates});
    for (const auto& [size, place] : cases) {
        {
            SCOPED_TRACE(::testing::Message() << size << " device(s) "
                                              << (place == Place::Passed ? "the burst has passed"
                                                  : place == Place::At   ? "from the one the burst is at"
                                                  : place == Place::NotReached ? "the burst has not reached"
                                                                               : "in two updates"));
            // Room for the group among the devices passed and among those not reached.
            const auto kDevices = static_cast<uint16_t>(std::max<size_t>(40, 2 * size + 20));
            handler_cov_init();
            auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
            ASSERT_NO_FATAL_FAILURE(subscribeDevices(kDevices, kSubscriptions, now));
            std::map<std::pair<uint32_t, uint32_t>, float> last;
            std::vector<std::pair<Notification, std::chrono::steady_clock::time_point>> order;
            size_t older = 0;
            auto run = [&](std::chrono::microseconds step) {
                now += step;
                handler_cov_rounds(false);
                for (const auto& n : notifications(0)) {
                    const auto key = std::make_pair(n.device, n.pid);
                    if (last.count(key) != 0 && n.value < last[key]) ++older;
                    last[key] = n.value;
                    order.emplace_back(n, now);
                }
            };
            for (int k = 0; handler_cov_round_due() && k < 1000; ++k) run(std::chrono::milliseconds(1));
            ASSERT_EQ(last.size(), kDevices * kSubscriptions);
            // The burst, one notification at a time until it is part-way through a device, a dozen
            // passed and more not reached.
            for (uint16_t device = 1; device <= kDevices; ++device) setAi(device, 30.0f);
            order.clear();
            std::vector<uint16_t> passed;
            std::vector<uint16_t> notReached;
            std::optional<uint16_t> at;
            auto where = [&] {
                passed.clear();
                notReached.clear();
                at.reset();
                for (uint16_t device = 1; device <= kDevices; ++device) {
                    const auto heard = std::count_if(order.begin(), order.end(), [device](const auto& o) {
                        return o.first.device == 10000u + device;
                    });
                    if (heard == kSubscriptions) {
                        passed.push_back(device);
                    } else if (heard == 0) {
                        notReached.push_back(device);
                    } else {
                        at = device;
                    }
                }
                return at && passed.size() >= std::max<size_t>(12, size) && notReached.size() > size;
            };
            for (int k = 0; !where() && k < 10000; ++k) run(std::chrono::microseconds(200));
            ASSERT_TRUE(at);
            ASSERT_GT(notReached.size(), size);
            // The group, named from the highest number down.
            std::vector<uint16_t> group;
            if (place == Place::Passed) {
                group.assign(passed.begin(), passed.begin() + static_cast<std::ptrdiff_t>(size));
            } else if (place == Place::At) {
                group.push_back(*at);
                group.insert(group.end(), notReached.begin(),
                             notReached.begin() + static_cast<std::ptrdiff_t>(size - 1));
            } else {
                group.assign(notReached.begin() + 1,
                             notReached.begin() + 1 + static_cast<std::ptrdiff_t>(size));
            }
            // The second update: one device the burst has passed, named after the first update's.
            std::optional<uint16_t> single;
            if (place == Place::TwoUpdates) {
                group.pop_back();
                single = passed.front();
            }
            std::sort(group.rbegin(), group.rend());
            if (single) group.push_back(*single);
            std::set<uint32_t> rest;  // the burst's devices it has not finished, outside the group
            for (uint16_t device = 1; device <= kDevices; ++device) {
                const bool finished = std::find(passed.begin(), passed.end(), device) != passed.end();
                if (!finished && std::find(group.begin(), group.end(), device) == group.end()) {
                    rest.insert(10000u + device);
                }
            }
            order.clear();
            const auto changed = now;
            for (size_t k = 0; k < group.size(); ++k) setAi(group[k], 100.0f + static_cast<float>(k));
            for (int k = 0; handler_cov_round_due() && k < 10000; ++k) {
                run(std::chrono::milliseconds(COV_BURST_WAIT_MS));
            }
            EXPECT_FALSE(handler_cov_round_due());
            // Where each device of the group is first heard with its change, and where the rest of
            // the burst is first heard again.
            const auto restAt = std::find_if(order.begin(), order.end(), [&rest](const auto& o) {
                return rest.count(o.first.device) != 0;
            });
            std::vector<size_t> firstAt;
            for (size_t k = 0; k < group.size(); ++k) {
                const float value = 100.0f + static_cast<float>(k);
                const auto heard = std::find_if(order.begin(), order.end(), [&](const auto& o) {
                    return o.first.device == 10000u + group[k] && o.first.value == value;
                });
                ASSERT_NE(heard, order.end()) << "device " << group[k];
                EXPECT_LE(heard->second - changed, std::chrono::milliseconds(100)) << "device " << group[k];
                firstAt.push_back(static_cast<size_t>(heard - order.begin()));
                // Every notification of the group's change goes before the rest of the burst.
                const auto lastOfDevice = std::find_if(order.rbegin(), order.rend(), [&](const auto& o) {
                    return o.first.device == 10000u + group[k] && o.first.value == value;
                });
                EXPECT_LT(static_cast<size_t>(order.rend() - lastOfDevice) - 1,
                          static_cast<size_t>(restAt - order.begin()))
                    << "device " << group[k];
            }
            EXPECT_TRUE(std::is_sorted(firstAt.begin(), firstAt.end()));
            EXPECT_NE(restAt, order.end()) << rest.size();
            // Nothing lost, nothing older after newer.
            EXPECT_EQ(older, 0u);
            for (const auto& [key, value] : last) {
                const auto member = std::find(group.begin(), group.end(), key.first - 10000);
                const float newest =
                    member == group.end() ? 30.0f : 100.0f + static_cast<float>(member - group.begin());
                EXPECT_EQ(value, newest) << key.first << " " << key.second;
            }
        }
    }
}

// The program's loop: the rounds, then a step of every device's machine, on a stepped clock where the
// rounds' sends take a millisecond. A burst of 200 devices is part-way, the machines of the devices it
// has not reached walked to their send steps by the loop's passes; then two devices change, one the
// burst has passed and one it has not reached. Each is notified whole before anything more of the
// burst's rest, its first notification within 0.1 s, and nothing is lost.
TEST_F(CovTest, AFreshChangeMadeMidRoundGoesBeforeTheRestOfTheRound) {
    constexpr uint16_t kDevices = 200;
    constexpr uint32_t kSubscriptions = 12;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    ASSERT_NO_FATAL_FAILURE(subscribeDevices(kDevices, kSubscriptions, now));
    std::vector<std::pair<Notification, std::chrono::steady_clock::time_point>> order;
    std::map<std::pair<uint32_t, uint32_t>, float> last;  // per subscription, the value heard last
    auto pass = [&] {
        now += std::chrono::milliseconds(COV_BURST_WAIT_MS);
        handler_cov_rounds(false);
        now += std::chrono::milliseconds(1);
        handler_cov_task();
        for (const auto& n : notifications(0)) {
            order.emplace_back(n, now);
            last[{n.device, n.pid}] = n.value;
        }
    };
    for (int k = 0; handler_cov_round_due() && k < 1000; ++k) pass();
    for (int k = 0; k < 100; ++k) pass();
    order.clear();
    for (uint16_t device = 1; device <= kDevices; ++device) setAi(device, 30.0f);
    // A third of the burst.
    while (order.size() < kDevices * kSubscriptions / 3) pass();
    ASSERT_TRUE(handler_cov_round_due());
    std::set<uint32_t> passed;
    for (uint16_t device = 1; device <= kDevices; ++device) {
        const auto heard = std::count_if(order.begin(), order.end(), [device](const auto& o) {
            return o.first.device == 10000u + device;
        });
        if (heard == kSubscriptions) passed.insert(10000u + device);
    }
    ASSERT_GT(passed.size(), 10u);
    ASSERT_EQ(passed.count(10000u + kDevices - 10), 0u);
    const std::vector<uint16_t> changed = {static_cast<uint16_t>(*passed.begin() - 10000u + 2),
                                           static_cast<uint16_t>(kDevices - 10)};
    ASSERT_EQ(passed.count(10000u + changed[0]), 1u);
    order.clear();
    const auto at = now;
    for (size_t k = 0; k < changed.size(); ++k) setAi(changed[k], 100.0f + static_cast<float>(k));
    for (int k = 0; handler_cov_round_due() && k < 10000; ++k) pass();
    EXPECT_FALSE(handler_cov_round_due());
    const auto isChanged = [&](uint32_t device) {
        return std::find(changed.begin(), changed.end(), device - 10000u) != changed.end();
    };
    // Where the burst's rest is heard first after the change.
    const auto rest = std::find_if(order.begin(), order.end(), [&](const auto& o) {
        return !isChanged(o.first.device) && passed.count(o.first.device) == 0;
    });
    ASSERT_NE(rest, order.end());
    for (size_t k = 0; k < changed.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "device " << 10000u + changed[k]);
        const float value = 100.0f + static_cast<float>(k);
        std::vector<size_t> places;
        for (size_t i = 0; i < order.size(); ++i) {
            if (order[i].first.device == 10000u + changed[k] && order[i].first.value == value)
                places.push_back(i);
        }
        // One of the device the burst has not reached went with its round under way, then its own.
        ASSERT_GE(places.size(), kSubscriptions);
        EXPECT_LE(order[places.front()].second - at, std::chrono::milliseconds(100));
        EXPECT_LT(places.back(), static_cast<size_t>(rest - order.begin()));
    }
    // Nothing lost: every subscription heard its device's last value.
    for (uint16_t device = 1; device <= kDevices; ++device) {
        for (uint32_t pid = 0; pid < kSubscriptions; ++pid) {
            const auto heard = last.find({10000u + device, pid});
            ASSERT_NE(heard, last.end()) << device << " " << pid;
            const auto member = std::find(changed.begin(), changed.end(), device);
            EXPECT_EQ(heard->second,
                      member == changed.end() ? 30.0f : 100.0f + static_cast<float>(member - changed.begin()))
                << device << " " << pid;
        }
    }
}

// A refresh of every device in two parts, the second while the first goes out as a burst, then a
// client's change of a device of the first part: the second part joins the burst, however few devices
// it changes, so the client's change is notified whole before any of it (going ahead, the second part
// would take turns with the change), and nothing is lost.
TEST_F(CovTest, TheLaterPartsOfARefreshJoinItsBurst) {
    constexpr uint16_t kDevices = 40;
    constexpr uint32_t kSubscriptions = 12;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    ASSERT_NO_FATAL_FAILURE(subscribeDevices(kDevices, kSubscriptions, now));
    std::vector<std::pair<Notification, std::chrono::steady_clock::time_point>> order;
    auto run = [&] {
        now += std::chrono::milliseconds(COV_BURST_WAIT_MS);
        handler_cov_rounds(false);
        for (const auto& n : notifications(0)) order.emplace_back(n, now);
    };
    for (int k = 0; handler_cov_round_due() && k < 1000; ++k) run();
    order.clear();
    auto part = [&](uint16_t first, uint16_t last) {
        handler_cov_refresh_part_set(true);
        for (uint16_t device = first; device <= last; ++device) setAi(device, 30.0f);
        handler_cov_refresh_part_set(false);
    };
    part(1, kDevices / 2);
    run();
    ASSERT_TRUE(handler_cov_round_due());
    part(kDevices / 2 + 1, kDevices);
    const auto changed = now;
    setAi(1, 50.0f);
    for (int k = 0; handler_cov_round_due() && k < 10000; ++k) run();
    const auto firstChange = std::find_if(order.begin(), order.end(), [](const auto& o) {
        return o.first.device == 10001u && o.first.value == 50.0f;
    });
    ASSERT_NE(firstChange, order.end());
    EXPECT_LE(firstChange->second - changed, std::chrono::milliseconds(100));
    const auto secondPart = std::find_if(
        order.begin(), order.end(), [](const auto& o) { return o.first.device > 10000u + kDevices / 2; });
    const auto lastChange = std::find_if(order.rbegin(), order.rend(), [](const auto& o) {
        return o.first.device == 10001u && o.first.value == 50.0f;
    });
    ASSERT_NE(secondPart, order.end());
    EXPECT_LT(static_cast<size_t>(order.rend() - lastChange) - 1,
              static_cast<size_t>(secondPart - order.begin()));
    // Nothing lost: every subscription heard its device's last value.
    std::map<std::pair<uint32_t, uint32_t>, float> last;
    for (const auto& [n, at] : order) last[{n.device, n.pid}] = n.value;
    EXPECT_EQ(last.size(), static_cast<size_t>(kDevices) * kSubscriptions);
    for (const auto& [key, value] : last) EXPECT_EQ(value, key.first == 10001u ? 50.0f : 30.0f) << key.first;
}

// A datalink that keeps frames for a slow line, as MS/TP does until it holds the token: eight at most,
// more are refused. The test lets the line take them.
class SlowLine final : public IDatalink {
public:
    explicit SlowLine(std::shared_ptr<IDatalink> link) : link_(std::move(link)) {}
    static constexpr size_t kLimit = 8;
    int sendPdu(const BacnetAddress& dest, std::span<const uint8_t> npdu) override {
        if (queue_.size() >= kLimit) {
            ++refused;
            return -1;
        }
        queue_.emplace_back(dest, std::vector<uint8_t>(npdu.begin(), npdu.end()));
        return static_cast<int>(npdu.size());
    }
    int receive(BacnetAddress& src, std::span<uint8_t> buf, std::chrono::milliseconds wait) override {
        return link_->receive(src, buf, wait);
    }
    BacnetAddress myAddress() const override { return link_->myAddress(); }
    BacnetAddress broadcastAddress() const override { return link_->broadcastAddress(); }
    std::optional<TransmitQueue> transmitQueue() const override {
        return TransmitQueue{queue_.size(), kLimit};
    }
    // The line sends every frame it holds.
    void drain() {
        for (auto& [dest, npdu] : queue_) link_->sendPdu(dest, npdu);
        queue_.clear();
    }
    int refused = 0;

private:
    std::shared_ptr<IDatalink> link_;
    std::vector<std::pair<BacnetAddress, std::vector<uint8_t>>> queue_;
};

// Over a datalink slower than the pace, notifications wait for its line instead of being refused,
// leave room in its queue for the answers to clients, and say so in one line per burst.
TEST_F(CovTest, NotificationsWaitForASlowLineAndLeaveRoomForAnswers) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    handler_cov_pace_clock_set([&now] { return now; });
    for (uint32_t pid = 0; pid < 40; ++pid) {
        ASSERT_EQ(subscribe(1, pid, ai(3), false, 0), ack()) << pid;
    }
    const auto line = std::make_shared<SlowLine>(datalink_get());
    datalink_set(line);
    const std::string held = "COVnotification: the datalink holds";
    auto lines = [&] {
        size_t count = 0;
        for (size_t at = debugOutput_.find(held); at != std::string::npos;
             at = debugOutput_.find(held, at + 1)) {
            ++count;
        }
        return count;
    };
    std::set<uint32_t> heard;
    auto burst = [&](float value) {
        for (int turns = 0; handler_cov_round_due() && turns < 100; ++turns) {
            now += std::chrono::seconds(1);
            handler_cov_rounds(false);
            // Half the queue stays free: a client's ReadProperty is answered meanwhile.
            EXPECT_EQ(line->transmitQueue()->waiting, SlowLine::kLimit / 2);
            routed("012c 0002 04 00002711 0005 01 01 ff 0205 09 0c 0c00000003 1955");
            EXPECT_EQ(line->transmitQueue()->waiting, SlowLine::kLimit / 2 + 1);
            line->drain();
            for (const auto& n : notifications(0)) {
                if (n.value == value) heard.insert(n.pid);
            }
        }
    };
    burst(20.0f);
    EXPECT_EQ(heard.size(), 40u);
    EXPECT_EQ(line->refused, 0);
    EXPECT_EQ(lines(), 1u) << debugOutput_;
    // The next burst has its own line.
    heard.clear();
    setAi(1, 30.0f);
    burst(30.0f);
    EXPECT_EQ(heard.size(), 40u);
    EXPECT_EQ(line->refused, 0);
    EXPECT_EQ(lines(), 2u);
}

TEST_F(CovTest, ASegmentedSubscribeIsAbortedWithItsLine) {
    routed("012c 0002 04 00002711 0005 01 01 ff 0c05 07 00 04 05 0901 1c00000003 2900 3900");
    auto out = frames();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(toHex(decode(out[0]).apdu), "710704");
    EXPECT_NE(debugOutput_.find("SubscribeCOV: Segmented message.  Sending Abort!\n"), std::string::npos);
    EXPECT_NE(debugOutput_.find("SubscribeCOV: Sending Abort!\n"), std::string::npos);
}

TEST_F(CovTest, TheGatewayKeepsItsOwnSubscriptions) {
    ASSERT_EQ(subscribe(0, 11, ObjectId{OBJECT_ANALOG_VALUE, 1}, false, 0), ack());
    auto sent = notifications();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].device, 10000u);
    EXPECT_EQ(sent[0].snet, 0);
}

}  // namespace
}  // namespace bacnet
