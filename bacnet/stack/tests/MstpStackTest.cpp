// The whole node on MS/TP: dlenv_init opens a pty, the library's loop serves what a scripted station
// on the other side sends while it passes the token, and tshark reads the line afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
                const uint16_t n = datalink_receive(&src, buf, sizeof buf, 20);
                if (n > 0 && routing_) {
                    routing_npdu_handler(&src, kNetworks, buf, n);
                    Set_Routed_Device_Object_Index(0);
                } else if (n > 0) {
                    npdu_handler(&src, buf, n);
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
        waitFor([&] { return station_.dataFromPeer().size() >= count; }, 10s);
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

    testing::MstpEnvironment env_;
    testing::PtyPair pty_;
    testing::ScriptedStation station_{pty_.master(), 0, 1};
    std::atomic<bool> stop_{false};
    bool routing_ = false;
    std::thread loop_;
};

// The gateway and 500 virtual devices on network 2 behind it.
class MstpRoutedStackTest : public MstpStackTest {
protected:
    void prepareNode() override {
        routing_ = true;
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
