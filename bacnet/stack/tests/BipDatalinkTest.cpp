// BACnet/IP on real loopback sockets.

#include "bacnet/stack/datalink/BipDatalink.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "bacnet/stack/Stack.h"
#include "bacnet/stack/tests/DatalinkWake.h"
#include "bacnet/stack/tests/Hex.h"
#include "bacnet/stack/tests/UdpPeer.h"

namespace bacnet {
namespace {

using testing::hex;
using testing::toHex;
using testing::UdpPeer;
using namespace std::chrono_literals;

std::string ipText(in_addr a) {
    char s[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, s, sizeof s);
    return s;
}

std::string macOf(const char* ip, uint16_t port) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    BacnetAddress m;
    bipEncodeMac(m, a, port);
    return toHex(std::span(m.mac, m.mac_len));
}

class BacnetBipDatalinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        StackContext::Instance().reset();
        debug_sink_set([this](std::string_view line) { debugOutput_ += line; });
        link_ = BipDatalink::Open(BipOptions{"lo", 0});
        ASSERT_NE(link_, nullptr) << debugOutput_;
    }
    void TearDown() override { StackContext::Instance().reset(); }

    int receive(BacnetAddress& src, std::vector<uint8_t>& npdu) {
        npdu.assign(MAX_NPDU, 0);
        const int n = link_->receive(src, npdu, 1000ms);
        npdu.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return n;
    }

    std::unique_ptr<BipDatalink> link_;
    std::string debugOutput_;
};

TEST_F(BacnetBipDatalinkTest, TakesAddressAndBroadcastFromTheInterface) {
    EXPECT_EQ(ipText(link_->address()), "127.0.0.1");
    EXPECT_EQ(ipText(link_->netmask()), "255.0.0.0");
    EXPECT_EQ(ipText(link_->broadcast()), "127.255.255.255");
    EXPECT_NE(link_->port(), 0);
    const BacnetAddress me = link_->myAddress();
    EXPECT_EQ(toHex(std::span(me.mac, me.mac_len)), macOf("127.0.0.1", link_->port()));
    const BacnetAddress all = link_->broadcastAddress();
    EXPECT_EQ(all.net, BACNET_BROADCAST_NETWORK);
    EXPECT_EQ(toHex(std::span(all.mac, all.mac_len)), macOf("127.255.255.255", link_->port()));
}

TEST_F(BacnetBipDatalinkTest, TakesAnAddressInsideAnInterfaceSubnet) {
    auto other = BipDatalink::Open(BipOptions{"127.0.0.2", 0});
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ipText(other->address()), "127.0.0.2");
    EXPECT_EQ(ipText(other->broadcast()), "127.255.255.255");
}

TEST_F(BacnetBipDatalinkTest, NeverStartsWithoutAnInterfaceAddress) {
    EXPECT_EQ(BipDatalink::Open(BipOptions{"nosuchif0", 0}), nullptr);
    EXPECT_EQ(BipDatalink::Open(BipOptions{"", 0}), nullptr);
    EXPECT_EQ(BipDatalink::Open(BipOptions{"192.0.2.77", 0}), nullptr);  // in no subnet of this host
    EXPECT_NE(debugOutput_.find("no IPv4 address and mask for interface \"nosuchif0\""), std::string::npos);
}

TEST_F(BacnetBipDatalinkTest, ReceivesUnicastAndBroadcastNpdus) {
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    BacnetAddress src;
    std::vector<uint8_t> npdu;

    ASSERT_TRUE(peer.sendTo("127.0.0.1", link_->port(), hex("810a000e010010080a27101a2710")));
    ASSERT_GT(receive(src, npdu), 0);
    EXPECT_EQ(toHex(npdu), "010010080a27101a2710");
    EXPECT_EQ(toHex(std::span(src.mac, src.mac_len)), macOf("127.0.0.1", peer.port()));
    EXPECT_EQ(src.net, 0);

    // A socket bound to 127.0.0.1 never sees 127.255.255.255; the second socket must.
    ASSERT_TRUE(peer.sendTo("127.255.255.255", link_->port(), hex("810b000801001008")));
    ASSERT_GT(receive(src, npdu), 0);
    EXPECT_EQ(toHex(npdu), "01001008");
}

TEST_F(BacnetBipDatalinkTest, AWakeEndsOneWait) {
    testing::ExpectAWakeEndsOneWait(*link_);
    // A datagram still arrives after the wakes.
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.sendTo("127.0.0.1", link_->port(), hex("810a000801001008")));
    BacnetAddress src;
    std::vector<uint8_t> npdu;
    ASSERT_GT(receive(src, npdu), 0);
    EXPECT_EQ(toHex(npdu), "01001008");
}

TEST_F(BacnetBipDatalinkTest, ForwardedNpduComesFromItsOriginator) {
    UdpPeer peer;
    BacnetAddress src;
    std::vector<uint8_t> npdu;
    ASSERT_TRUE(peer.sendTo("127.0.0.1", link_->port(), hex("8104000e c0000201bac0 01001008")));
    ASSERT_GT(receive(src, npdu), 0);
    EXPECT_EQ(toHex(std::span(src.mac, src.mac_len)), "c0000201bac0");
    EXPECT_EQ(toHex(npdu), "01001008");
}

TEST_F(BacnetBipDatalinkTest, AnswersManagementRequestsWithTheirNak) {
    struct Case {
        const char* name;
        const char* request;
        const char* nak;
    };
    const Case cases[] = {
        {"Register-Foreign-Device", "81050006003c", "810000060030"},
        {"Read-Broadcast-Distribution-Table", "81020004", "810000060020"},
        {"Read-Foreign-Device-Table", "81060004", "810000060040"},
        {"Delete-Foreign-Device-Table-Entry", "8108000a7f000001bac0", "810000060050"},
        {"Write-Broadcast-Distribution-Table", "8101000e7f000001bac0ffffffff", "810000060010"},
        {"Distribute-Broadcast-To-Network", "8109000801001008", "810000060060"},
    };
    // Whatever its Network Port says, the node is never a BBMD.
    Device_Init(nullptr);
    bip_network_port_init(*link_);
    BACNET_WRITE_PROPERTY_DATA wp;
    wp.object_type = OBJECT_NETWORK_PORT;
    wp.object_instance = 1;
    wp.object_property = PROP_BBMD_ACCEPT_FD_REGISTRATIONS;
    wp.application_data[0] = 0x11;
    wp.application_data_len = 1;
    ASSERT_TRUE(Device_Write_Property(&wp));
    ASSERT_TRUE(Network_Port_BBMD_Accept_FD_Registrations(1));
    UdpPeer peer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer.sendTo("127.0.0.1", link_->port(), hex(c.request)));
        BacnetAddress src;
        std::vector<uint8_t> npdu;
        EXPECT_EQ(receive(src, npdu), 0);
        auto answer = peer.receive(1000ms);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(toHex(*answer), c.nak);
    }
}

TEST_F(BacnetBipDatalinkTest, DropsMalformedDatagrams) {
    UdpPeer peer;
    for (const char* bad : {"810a0009 01001008", "820a0008 01001008", "81", "810b0004"}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(peer.sendTo("127.0.0.1", link_->port(), hex(bad)));
        BacnetAddress src;
        std::vector<uint8_t> npdu;
        EXPECT_EQ(receive(src, npdu), 0);
    }
}

TEST_F(BacnetBipDatalinkTest, SendsUnicastAndBroadcastAndDropsItsOwnEcho) {
    UdpPeer peer;
    BacnetAddress dest;
    in_addr ip{};
    inet_pton(AF_INET, "127.0.0.1", &ip);
    bipEncodeMac(dest, ip, peer.port());
    const auto npdu = hex("01001008");
    ASSERT_EQ(link_->sendPdu(dest, npdu), 4);
    auto got = peer.receive(1000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(toHex(*got), "810a000801001008");

    UdpPeer listener("127.255.255.255", link_->port());
    ASSERT_TRUE(listener.ok());
    ASSERT_EQ(link_->sendPdu(link_->broadcastAddress(), npdu), 4);
    auto heard = listener.receive(1000ms);
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(toHex(*heard), "810b000801001008");
    BacnetAddress src;
    std::vector<uint8_t> echo;
    EXPECT_EQ(receive(src, echo), 0) << "our own broadcast came back as a frame";
}

TEST(BacnetDlenvTest, OpensBacnetIpFromTheEnvironment) {
    StackContext::Instance().reset();
    setenv("BACNET_DATALINK", "bip", 1);
    setenv("BACNET_IFACE", "lo", 1);
    setenv("BACNET_IP_PORT", "0", 1);
    setenv("BACNET_IP_DEBUG", "1", 1);
    std::string out;
    debug_sink_set([&](std::string_view line) { out += line; });
    Device_Init(nullptr);
    ASSERT_TRUE(dlenv_init());
    EXPECT_NE(datalink_get(), nullptr);
    // The gateway's port describes the link.
    BACNET_CHARACTER_STRING name;
    ASSERT_TRUE(Network_Port_Object_Name(1, &name));
    EXPECT_EQ(name.value, "BACnet/IP Port");
    EXPECT_EQ(Network_Port_Type(1), PORT_TYPE_BIP);
    EXPECT_FALSE(Network_Port_Changes_Pending(1));
    uint8_t buffer[64];
    BACNET_READ_PROPERTY_DATA rp;
    rp.object_type = OBJECT_NETWORK_PORT;
    rp.object_instance = 1;
    rp.object_property = PROP_IP_ADDRESS;
    rp.application_data = buffer;
    rp.application_data_len = sizeof buffer;
    ASSERT_EQ(Device_Read_Property(&rp), 5);
    EXPECT_EQ(toHex(std::span(buffer, 5)), "647f000001");
    rp.object_property = PROP_APDU_LENGTH;
    ASSERT_EQ(Device_Read_Property(&rp), 3);
    EXPECT_EQ(toHex(std::span(buffer, 3)), "2205c4");
    EXPECT_EQ(debug_level(), BACNET_DEBUG_DEBUG);
    EXPECT_NE(out.find("BIP: address 127.0.0.1:"), std::string::npos);
    datalink_cleanup();
    EXPECT_EQ(datalink_get(), nullptr);
    StackContext::Instance().reset();
}

TEST(BacnetDlenvTest, RefusesWhatItCannotOpen) {
    struct Case {
        const char* name;
        const char* datalink;
        const char* iface;
        const char* port;
    };
    const Case cases[] = {
        {"MS/TP is not available", "mstp", "lo", "0"},
        {"unknown interface", "bip", "nosuchif0", "0"},
        {"port not a number", "bip", "lo", "47808x"},
        {"port too large", "bip", "lo", "65536"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StackContext::Instance().reset();
        debug_sink_set([](std::string_view) {});
        setenv("BACNET_DATALINK", c.datalink, 1);
        setenv("BACNET_IFACE", c.iface, 1);
        setenv("BACNET_IP_PORT", c.port, 1);
        unsetenv("BACNET_IP_DEBUG");
        EXPECT_FALSE(dlenv_init());
        EXPECT_EQ(datalink_get(), nullptr);
    }
    StackContext::Instance().reset();
}

}  // namespace
}  // namespace bacnet
