// The whole node on MS/TP: dlenv_init opens a pty, the library's loop serves what a scripted station
// on the other side sends while it passes the token, and tshark reads the line afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bacnet/stack/datalink/MstpDatalink.h"
#include "bacnet/stack/tests/MstpStation.h"
#include "bacnet/stack/tests/MstpTestSupport.h"
#include "bacnet/stack/tests/StackHarness.h"
#include "testing/WaitFor.h"

namespace bacnet {
namespace {

using namespace std::chrono_literals;
using qim::testing::waitFor;
using testing::hex;
using testing::toHex;
using testing::waitForProgress;

constexpr uint8_t kDer = 5, kDner = 6;

class MstpStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        StackContext::Instance().reset();
        debug_sink_set([](std::string_view) {});
        // Only station 0 shares the segment: a small Max_Master keeps the node's polls short.
        env_.setMstp(pty_.slaveName(), "38400", "1", "2", "1");
        ASSERT_TRUE(dlenv_init());
        Device_Init(nullptr);
        Device_Set_Object_Instance_Number(10000);
        testing::registerPartOneHandlers();
        prepareNode();
        // From here on only the loop thread touches the library, as the program's loop does.
        loop_ = std::thread([this] {
            uint8_t buf[MAX_PDU];
            while (!stop_) {
                BacnetAddress src;
                const unsigned wait = cov_ && handler_cov_round_due() ? COV_BURST_WAIT_MS : 20;
                const uint16_t n = datalink_receive(&src, buf, sizeof buf, wait);
                if (n > 0 && routing_) {
                    routing_npdu_handler(&src, kNetworks, buf, n);
                    Set_Routed_Device_Object_Index(0);
                } else if (n > 0) {
                    npdu_handler(&src, buf, n);
                }
                if (cov_) {
                    runOnLoop();
                    handler_cov_rounds(false);
                    handler_cov_task();
                }
            }
        });
        station_.start();
    }
    // Device mode: the library's routing network layer in the loop, with the devices made here.
    virtual void prepareNode() {}
    static constexpr int kNetworks[] = {2, -1};

    void TearDown() override {
        station_.stop();
        stop_ = true;
        if (loop_.joinable()) loop_.join();
        datalink_cleanup();
        StackContext::Instance().reset();
    }
    // The data frames the node sent, as hexadecimal NPDUs, once `count` have come.
    std::vector<MstpFrame> waitForData(size_t count) {
        waitForProgress([&] { return station_.dataFromPeer().size() >= count; },
                        [&] { return station_.dataFromPeer().size(); });
        return station_.dataFromPeer();
    }
    void expectLineDecodes() {
        testing::TempFolder folder;
        const auto capture = folder.path() / "line.pcap";
        const auto line = station_.line();
        testing::writeMstpPcap(capture, line);
        const auto s = testing::tsharkMstp(capture);
        EXPECT_EQ(s.frames, line.size());
        EXPECT_TRUE(s.checksumsCorrect);
        EXPECT_FALSE(s.malformed);
    }

    // With cov_, the loop drives the COV rounds as the program's loop does, and runs the work handed
    // to it here between its passes.
    void onLoop(std::function<void()> work) {
        std::lock_guard lock(workMutex_);
        work_.push_back(std::move(work));
    }
    void runOnLoop() {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(workMutex_);
            work.swap(work_);
        }
        for (auto& w : work) w();
    }

    testing::MstpEnvironment env_;
    bool cov_ = false;
    std::mutex workMutex_;
    std::vector<std::function<void()>> work_;
    testing::PtyPair pty_;
    testing::ScriptedStation station_{pty_.master(), 0, 1};
    std::atomic<bool> stop_{false};
    bool routing_ = false;
    std::thread loop_;
};

// The gateway and 500 virtual devices on network 2 behind it; the loop drives the COV rounds, which
// send the I-Ams that wait for the pace, as the program's loop does.
class MstpRoutedStackTest : public MstpStackTest {
protected:
    void prepareNode() override {
        routing_ = true;
        cov_ = true;
        Routing_Device_Init(10000);
        for (uint32_t i = 1; i <= 500; ++i) {
            const uint32_t instance = 20000 + i;
            ASSERT_EQ(Add_Routed_Device(instance, nullptr, nullptr), i);
            BacnetAddress& a = Get_Routed_Device_Object(-1)->address;
            a.net = 2;
            a.len = 4;
            for (int b = 0; b < 4; ++b) a.adr[b] = static_cast<uint8_t>(instance >> (24 - 8 * b));
        }
        Set_Routed_Device_Object_Index(0);
    }
};

TEST_F(MstpStackTest, WhoIsAndReadPropertyAreAnswered) {
    // A global Who-Is, then ReadProperty of the Device's Object_Identifier and Max_APDU_Length_Accepted.
    station_.queue(kDner, 255, hex("0120ffff00ff 1008"));
    station_.queue(kDer, 1, hex("0104 0275000c 0c02002710 194b"));
    station_.queue(kDer, 1, hex("0104 0275010c 0c02002710 193e"));
    const auto data = waitForData(3);
    ASSERT_EQ(data.size(), 3u);
    // The answers may overtake the I-Am: they go within the reply delay, the I-Am with the token.
    std::vector<std::string> toAll;
    std::vector<std::string> toStation;
    for (const auto& f : data) {
        (f.dest == 255 ? toAll : toStation).push_back(toHex(f.data));
    }
    // The I-Am goes to all and claims the 480 octets an MS/TP frame carries.
    EXPECT_EQ(toAll, std::vector<std::string>{toHex(hex("0120ffff00ff 1000 c402002710 2201e0 9103 220104"))});
    EXPECT_EQ(toStation, (std::vector<std::string>{toHex(hex("0100 30000c 0c02002710 194b 3e c402002710 3f")),
                                                   toHex(hex("0100 30010c 0c02002710 193e 3e 2201e0 3f"))}));
    expectLineDecodes();
}

TEST_F(MstpStackTest, AReplyLargerThanAFrameCarriesIsAborted) {
    // Thirty Object_Names make a reply of about 600 octets: over BACnet/IP it would go, here it
    // cannot, whatever the client accepts.
    std::string rpm = "0104 0275020e 0c02002710 1e";
    for (int i = 0; i < 30; ++i) rpm += " 094d";
    rpm += " 1f";
    station_.queue(kDer, 1, hex(rpm));
    const auto data = waitForData(1);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(toHex(data[0].data), "0100710204");
    expectLineDecodes();
}

// 100 of the virtual devices with an Analog Input and two subscriptions to it from station 0, made
// before the loop runs; the library's lines are kept.
class MstpCovStackTest : public MstpRoutedStackTest {
protected:
    static constexpr uint16_t kDevices = 100;
    static constexpr uint32_t kPerDevice = 12;
    void prepareNode() override {
        MstpRoutedStackTest::prepareNode();
        cov_ = true;
        debug_sink_set([this](std::string_view line) {
            std::lock_guard lock(linesMutex_);
            lines_ += line;
        });
        BacnetAddress station;
        station.mac_len = 1;
        station.mac[0] = 0;
        for (uint16_t i = 1; i <= kDevices; ++i) {
            Set_Routed_Device_Object_Index(i);
            Analog_Input_Create(1);
            Analog_Input_Present_Value_Set(1, 20.0f);
            for (uint32_t pid = 1; pid <= kPerDevice; ++pid) {
                uint8_t apdu[64];
                Writer w(apdu);
                BACNET_SUBSCRIBE_COV_DATA data;
                data.subscriberProcessIdentifier = pid;
                data.monitoredObjectIdentifier = ObjectId{OBJECT_ANALOG_INPUT, 1};
                data.lifetime = 0;
                encodeSubscribeCovRequest(w, static_cast<uint8_t>(pid), data);
                BACNET_CONFIRMED_SERVICE_DATA service;
                service.invoke_id = static_cast<uint8_t>(pid);
                service.max_resp = kMstpMaxApdu;
                // After the confirmed request's header of four octets.
                handler_cov_subscribe(apdu + 4, static_cast<uint16_t>(w.written().size() - 4), &station,
                                      &service);
            }
        }
        Set_Routed_Device_Object_Index(0);
    }
    // The notifications and the Complex-ACKs the node sent so far.
    std::pair<size_t, size_t> heard() const {
        size_t notifications = 0;
        size_t answers = 0;
        for (const auto& f : station_.dataFromPeer()) {
            BACNET_NPDU_DATA npdu;
            const int h = bacnet_npdu_decode(f.data.data(), static_cast<uint16_t>(f.data.size()), nullptr,
                                             nullptr, &npdu);
            if (h < 0 || f.data.size() < static_cast<size_t>(h) + 2) continue;
            const uint8_t* apdu = f.data.data() + h;
            notifications += apdu[0] == 0x10 && apdu[1] == SERVICE_UNCONFIRMED_COV_NOTIFICATION;
            answers += apdu[0] == 0x30;
        }
        return {notifications, answers};
    }
    // The invoke ids of the Complex-ACKs the node sent so far.
    std::set<uint8_t> answeredIds() const {
        std::set<uint8_t> ids;
        for (const auto& f : station_.dataFromPeer()) {
            BACNET_NPDU_DATA npdu;
            const int h = bacnet_npdu_decode(f.data.data(), static_cast<uint16_t>(f.data.size()), nullptr,
                                             nullptr, &npdu);
            if (h < 0 || f.data.size() < static_cast<size_t>(h) + 2) continue;
            if (f.data[static_cast<size_t>(h)] == 0x30) ids.insert(f.data[static_cast<size_t>(h) + 1]);
        }
        return ids;
    }
    size_t linesWith(const std::string& text) {
        std::lock_guard lock(linesMutex_);
        size_t count = 0;
        for (size_t at = lines_.find(text); at != std::string::npos; at = lines_.find(text, at + 1)) ++count;
        return count;
    }
    void TearDown() override {
        MstpRoutedStackTest::TearDown();
        debug_sink_set({});
    }
    std::mutex linesMutex_;
    std::string lines_;
};

// A burst of notifications far beyond what the line carries follows the line: every notification
// arrives, ReadProperty is answered meanwhile, and the only line about it is one for the burst (no
// frame is refused by a full transmit queue). Prints the figures of 38400 bps.
TEST_F(MstpCovStackTest, ABurstFollowsTheLineAndReadsAreAnsweredMeanwhile) {
    constexpr size_t kDue = kDevices * kPerDevice;
    const auto frames = [&] { return station_.dataFromPeer().size(); };
    ASSERT_TRUE(waitForProgress([&] { return heard().first >= kDue; }, frames)) << heard().first;
    const auto [first, answersBefore] = heard();
    const size_t heldBefore = linesWith("COVnotification: the datalink holds");
    // The answers to the subscriptions made before the loop ran did not all fit the queue.
    const size_t refusedBefore = linesWith("transmit queue full");
    const auto t0 = std::chrono::steady_clock::now();
    onLoop([] {
        for (uint16_t i = 1; i <= kDevices; ++i) {
            Set_Routed_Device_Object_Index(i);
            Analog_Input_Present_Value_Set(1, 30.0f);
        }
        Set_Routed_Device_Object_Index(0);
    });
    // A ReadProperty of the gateway's Object_Identifier every 50 ms while the burst goes out, each with
    // an invoke id of its own (200 at most). A station that a loaded machine makes late keeps the line
    // waiting beyond the node's usage timeout, and the node may then poll and drop the station's frame,
    // as the standard has it: a read without an answer after 5 s is sent again, as a client retries.
    constexpr size_t kMostReads = 200;
    const auto readOf = [](size_t id) {
        std::vector<uint8_t> read = hex("0104 0275000c 0c02002710 194b");
        read[4] = static_cast<uint8_t>(id);
        return read;
    };
    std::vector<std::chrono::steady_clock::time_point> sentAt;
    while (heard().first < first + kDue && std::chrono::steady_clock::now() < t0 + qim::testing::kPatience) {
        if (sentAt.size() < kMostReads) {
            station_.queue(kDer, 1, readOf(sentAt.size()));
            sentAt.push_back(std::chrono::steady_clock::now());
        }
        std::this_thread::sleep_for(50ms);
    }
    const size_t reads = sentAt.size();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(waitForProgress([&] { return heard().first >= first + kDue; }, frames)) << heard().first;
    size_t retries = 0;
    auto lastAnswer = std::chrono::steady_clock::now();
    for (size_t answered = answeredIds().size(); answered < reads;) {
        std::this_thread::sleep_for(50ms);
        const auto ids = answeredIds();
        const auto now = std::chrono::steady_clock::now();
        if (ids.size() != answered) {
            answered = ids.size();
            lastAnswer = now;
        }
        ASSERT_LT(now - lastAnswer, qim::testing::kPatience) << answered << " of " << reads << " answered";
        for (size_t id = 0; id < reads; ++id) {
            if (ids.count(static_cast<uint8_t>(id)) == 0 && now - sentAt[id] > 5s) {
                station_.queue(kDer, 1, readOf(id));
                sentAt[id] = now;
                ++retries;
            }
        }
    }
    const auto [notified, answers] = heard();
    const size_t held = linesWith("COVnotification: the datalink holds") - heldBefore;
    const size_t refused = linesWith("transmit queue full") - refusedBefore;
    std::printf(
        "MS/TP 38400 bps, %u devices x %u subscriptions: %zu of %zu notifications in %.2f s, %zu of %zu "
        "reads answered (%zu sent again), lines: %zu \"datalink holds\", %zu \"transmit queue full\"\n",
        kDevices, kPerDevice, notified - first, kDue, seconds, answeredIds().size(), reads, retries, held,
        refused);
    EXPECT_EQ(notified - first, kDue);
    EXPECT_GE(answers - answersBefore, reads);
    EXPECT_EQ(answeredIds().size(), reads);
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(held, 1u);
}

TEST_F(MstpStackTest, ManyQueuedFramesAllLeaveAcrossTokensInOrder) {
    ASSERT_TRUE(waitFor([&] { return station_.tokensPassed() > 2; }));
    // As many frames as a global Who-Is brings in device mode, queued at once.
    constexpr uint16_t kFrames = 501;
    for (uint16_t i = 0; i < kFrames; ++i) {
        // An I-Am of device 20000 + i.
        const uint32_t instance = 20000u + i;
        uint8_t npdu[] = {0x01,
                          0x00,
                          0x10,
                          0x00,
                          0xc4,
                          0x02,
                          static_cast<uint8_t>(instance >> 16),
                          static_cast<uint8_t>(instance >> 8),
                          static_cast<uint8_t>(instance),
                          0x22,
                          0x01,
                          0xe0,
                          0x91,
                          0x03,
                          0x22,
                          0x01,
                          0x04};
        BacnetAddress all;
        datalink_get_broadcast_address(&all);
        ASSERT_EQ(mstp_datalink()->sendPdu(all, npdu), static_cast<int>(sizeof npdu));
    }
    const auto data = waitForData(kFrames);
    ASSERT_EQ(data.size(), kFrames);
    for (uint16_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(data[i].data.size(), 17u);
        ASSERT_EQ(data[i].data[6] << 16 | data[i].data[7] << 8 | data[i].data[8], 20000 + i);
    }
    EXPECT_TRUE(testing::dataFramesUnderToken(station_.line(), 1));
    expectLineDecodes();
}

TEST_F(MstpRoutedStackTest, AWhoIsIsAnsweredByAllRoutedDevicesAcrossTheTokens) {
    station_.queue(kDner, 255, hex("0120ffff00ff 1008"));
    const auto data = waitForData(501);
    ASSERT_EQ(data.size(), 501u);
    // The gateway first, from the node itself; then each virtual device from its routed address.
    EXPECT_EQ(toHex(data[0].data), toHex(hex("0120ffff00ff 1000 c402002710 2201e0 9103 220104")));
    for (uint32_t i = 1; i <= 500; ++i) {
        const uint32_t instance = 20000 + i;
        char want[128];
        std::snprintf(want, sizeof want, "0128ffff00000204%08xff1000c402%06x2201e09103220104", instance,
                      instance);
        ASSERT_EQ(data[i].dest, 255);
        ASSERT_EQ(toHex(data[i].data), want) << i;
    }
    EXPECT_TRUE(testing::dataFramesUnderToken(station_.line(), 1));
    expectLineDecodes();
}

}  // namespace
}  // namespace bacnet
