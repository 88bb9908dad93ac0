// BACnet/IP on real loopback sockets.

#include "bacnet/stack/datalink/BipDatalink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "bacnet/stack/Stack.h"
#include "bacnet/stack/tests/DatalinkWake.h"
#include "bacnet/stack/tests/Hex.h"
#include "bacnet/stack/tests/RoutedTestSupport.h"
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

// Gives each test a fresh link on the loopback interface. Port 0 lets the system choose a free
// port, so the tests read link_->port() for where to send instead of assuming a fixed number.
class BacnetBipDatalinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        StackContext::Instance().reset();
        debug_sink_set([this](std::string_view line) { debugOutput_ += line; });
        link_ = BipDatalink::Open(BipOptions{"lo", 0});
        ASSERT_NE(link_, nullptr) << debugOutput_;
    }
    void TearDown() override { StackContext::Instance().reset(); }

    // Waits up to a second for one datagram. The vector is first grown to MAX_NPDU, because its
    // size is the room the link may fill, and then cut to the count returned; a result of zero or
    // below leaves it empty, so no padding reaches a comparison.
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

    // The BVLC header is 81, the function (0a for unicast) and a two-byte length that counts the
    // header too: 0x000e is 14, four header bytes and ten of NPDU. The link hands over just those
    // ten, here a Who-Is for the range 10000 to 10000 (0x2710 twice).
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

// The answer is a BVLC-Result: function 00, length 6 and a two-byte code that tells which request
// was refused, for example 0030 for Register-Foreign-Device (function 05).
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
    // An application-tagged Boolean carries its value in the length bits of the tag byte, so 0x11
    // (tag 1, value 1) is TRUE in one byte.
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
        // The link answers from within receive, so this call has to come before the peer looks for
        // the answer. It returns 0 because the request brings no NPDU for the network layer.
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
    // The node's own broadcast socket hears this datagram too. The link must swallow it and report
    // 0, or the network layer would be handed the node's own messages.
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
    // Five bytes: tag 64 (octet string, length 4) and the four address octets 7f000001, which is
    // 127.0.0.1.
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
    // Each row departs in one variable from bip, lo and 0, the set the test above opens with, so a
    // refusal points at that variable. 65536 is one more than a 16-bit port can hold, and 47808x
    // starts as a number but does not end as one.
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

// A burst beyond a small receive buffer: the datagrams dropped are counted from the count the next one
// received carries, and told in a line per socket, at most one per interval; the end tells the rest.
TEST(BacnetBipDatalinkBuffers, DatagramsAFullBufferDroppedAreCountedAndTold) {
    StackContext::Instance().reset();
    std::vector<std::string> lines;
    debug_sink_set([&](std::string_view line) { lines.emplace_back(line); });
    // The third option asks for a receive buffer of 4096 bytes, small enough for the flood to
    // overrun. The system may grant another size.
    auto link = BipDatalink::Open(BipOptions{"lo", 0, 4096});
    ASSERT_NE(link, nullptr);
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    const auto whoIs = hex("810a000c0120ffff00ff1008");
    // Floods the unicast socket, unread, then takes what it kept and one more datagram after them.
    const auto flood = [&] {
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(peer.sendTo("127.0.0.1", link->port(), whoIs));
        BacnetAddress src;
        std::vector<uint8_t> npdu(MAX_NPDU);
        while (link->receive(src, npdu, 50ms) > 0) {
        }
        // What the buffer kept may have been queued before the last drops and so carry too low a
        // count. This datagram is queued after them, into a buffer emptied by the loop above, and
        // brings the count up to date.
        ASSERT_TRUE(peer.sendTo("127.0.0.1", link->port(), whoIs));
        ASSERT_GT(link->receive(src, npdu, 1000ms), 0);
    };
    // Adds up the counts of the lines told so far, checking the form of each. A line counts the
    // drops since the one before, so the sum has to match receiveDropped: if 150 and then 160 are
    // dropped, the lines say 150 and 160 while the link reports 310.
    const auto told = [&] {
        uint64_t sum = 0;
        for (const auto& line : lines) {
            unsigned long long count = 0;
            char socket[16] = {};
            EXPECT_EQ(
                std::sscanf(line.c_str(), "BIP: receive buffer full, %llu datagrams dropped on the %15s",
                            &count, socket),
                2)
                << line;
            EXPECT_STREQ(socket, "unicast");
            EXPECT_NE(line.find("since the last such line, at most one a 10 s"), std::string::npos) << line;
            sum += count;
        }
        return sum;
    };
    flood();
    const uint64_t first = link->receiveDropped();
    ASSERT_GT(first, 0u) << "granted " << link->receiveBufferGranted();
    link->tellTallies();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(told(), first);
    // More within the interval: no line until the end.
    flood();
    ASSERT_GT(link->receiveDropped(), first);
    link->tellTallies();
    EXPECT_EQ(lines.size(), 1u);
    const uint64_t all = link->receiveDropped();
    // Destroying the link tells what is still untold, so the sink must stay in place until after
    // this line.
    link.reset();
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(told(), all);
    debug_sink_set(nullptr);
    StackContext::Instance().reset();
}

// The gateway and 500 virtual devices, each with an Analog Input, on real loopback sockets, served by
// a loop as the program's: the routing network layer, the COV rounds (which pace the I-Ams too) and the
// COV task.
class BipBurstTest : public ::testing::Test {
protected:
    static constexpr uint32_t kDevices = 500;
    void SetUp() override {
        StackContext::Instance().reset();
        debug_sink_set([](std::string_view) {});
        std::shared_ptr<BipDatalink> link = BipDatalink::Open(BipOptions{"lo", 0});
        ASSERT_NE(link, nullptr);
        link_ = link;
        datalink_set(link);
        Device_Init(nullptr);
        Device_Set_Object_Instance_Number(10000);
        testing::registerPartOneHandlers();
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_SUBSCRIBE_COV, handler_cov_subscribe);
        Routing_Device_Init(10000);
        for (uint32_t i = 1; i <= kDevices; ++i) {
            // The gateway holds index 0, so the device added in round i gets index i and instance
            // 10000 + i, up to 10500.
            ASSERT_EQ(Add_Routed_Device(10000 + i, nullptr, nullptr), i);
            Get_Routed_Device_Object(-1)->address = testing::routedAddress(10000 + i);
            // Analog_Input_Create takes no device: it acts on the one selected, so the selection
            // has to come first.
            Set_Routed_Device_Object_Index(static_cast<uint16_t>(i));
            Analog_Input_Create(1);
            Analog_Input_Present_Value_Set(1, 20.0f);
        }
        Set_Routed_Device_Object_Index(0);
        // The thread starts last, once the devices are set up. From then on it does the stack's
        // work alone, and the tests talk to it through sockets and the link, because the selected
        // device is shared state that a second thread would upset.
        loop_ = std::thread([this] {
            uint8_t buf[MAX_PDU];
            while (!stop_) {
                BacnetAddress src;
                // While a round is due, the wait is COV_BURST_WAIT_MS, so that paced output is not
                // held up by a quiet socket. Otherwise 20 ms bounds both the delay of timed work
                // and the time until stop_ is noticed.
                const unsigned wait = handler_cov_round_due() ? COV_BURST_WAIT_MS : 20;
                const uint16_t n = datalink_receive(&src, buf, sizeof buf, wait);
                if (n > 0) {
                    routing_npdu_handler(&src, testing::kVirtualNetworks, buf, n);
                    Set_Routed_Device_Object_Index(0);
                }
                handler_cov_rounds(false);
                handler_cov_task();
            }
        });
    }
    void TearDown() override {
        stop_ = true;
        // The join comes before the link and the stack are torn down, because the loop uses both.
        // The thread is not joinable when an assertion ended SetUp before it started.
        if (loop_.joinable()) loop_.join();
        link_.reset();
        StackContext::Instance().reset();
        debug_sink_set(nullptr);
    }
    // The datagrams the node's sockets dropped, once a datagram after them has been served on each: a
    // Who-Is for the gateway alone, broadcast (its I-Am `listener` hears) and to the node's address (its
    // I-Am comes back to `sender`).
    uint64_t droppedAfterAMarker(UdpPeer& sender, UdpPeer& listener) {
        const auto gatewayIAm = [](UdpPeer& peer) {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < deadline) {
                const auto d = peer.receive(100ms);
                if (d && iAmOf(*d) == std::optional<uint32_t>(10000)) return true;
            }
            return false;
        };
        // Length 0x12 is 18: four bytes of BVLC header, six of NPDU header addressed to all
        // networks, and eight of Who-Is. The range 10000 to 10000 keeps the virtual devices
        // silent, so the one I-Am shows that the queue was served up to here.
        EXPECT_TRUE(
            sender.sendTo("127.255.255.255", link_->port(), hex("810b00120120ffff00ff10080a27101a2710")));
        EXPECT_TRUE(gatewayIAm(listener));
        EXPECT_TRUE(sender.sendTo("127.0.0.1", link_->port(), hex("810a000e010010080a27101a2710")));
        EXPECT_TRUE(gatewayIAm(sender));
        return link_->receiveDropped();
    }
    // The device of an I-Am datagram.
    static std::optional<uint32_t> iAmOf(const std::vector<uint8_t>& datagram) {
        if (datagram.size() < 5) return std::nullopt;
        BACNET_NPDU_DATA npdu;
        const int h = bacnet_npdu_decode(datagram.data() + 4, static_cast<uint16_t>(datagram.size() - 4),
                                         nullptr, nullptr, &npdu);
        const size_t at = 4 + static_cast<size_t>(h);
        // An I-Am starts with 10 (unconfirmed request), 00 (the service) and c4, the tag of a
        // four-byte object identifier; with the identifier that makes the 7 bytes asked for. h is
        // tested first, so an offset computed from a failed decode is not used as an index.
        if (h < 0 || datagram.size() < at + 7 || datagram[at] != 0x10 || datagram[at + 1] != 0x00 ||
            datagram[at + 2] != 0xc4) {
            return std::nullopt;
        }
        const uint32_t id = uint32_t{datagram[at + 3]} << 24 | uint32_t{datagram[at + 4]} << 16 |
                            uint32_t{datagram[at + 5]} << 8 | datagram[at + 6];
        // The low 22 bits are the instance, the ten above them the object type: device 10000
        // arrives as 02002710, and the mask leaves 0x2710.
        return id & 0x3fffff;
    }

    std::shared_ptr<BipDatalink> link_;
    std::atomic<bool> stop_{false};
    std::thread loop_;
};

// A global Who-Is: a client whose socket has a 64 KiB receive buffer, and which takes 0.05 ms with each
// I-Am, hears the I-Am of every device; the node's own broadcast socket, which hears them all too, drops
// none.
TEST_F(BipBurstTest, AClientWithASmallBufferHearsEveryIAmOfAGlobalWhoIs) {
    constexpr auto kHandling = 50us;
    UdpPeer listener("127.255.255.255", link_->port());
    ASSERT_TRUE(listener.ok());
    ASSERT_TRUE(listener.setReceiveBuffer(64 << 10));
    UdpPeer sender;
    ASSERT_TRUE(sender.ok());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sender.sendTo("127.255.255.255", link_->port(), hex("810b000c0120ffff00ff1008")));
    std::set<uint32_t> heard;
    const auto deadline = start + 10s;
    auto last = start;
    while (heard.size() < kDevices + 1 && std::chrono::steady_clock::now() < deadline) {
        const auto d = listener.receive(100ms);
        if (!d) continue;
        if (const auto device = iAmOf(*d)) {
            heard.insert(*device);
            last = std::chrono::steady_clock::now();
            // The client takes its time with each, as one that notes every device it discovers.
            while (std::chrono::steady_clock::now() - last < kHandling) {
            }
        }
    }
    std::printf(
        "a global Who-Is, %u devices: %zu I-Ams heard by a client with a receive buffer of %d bytes, "
        "the last %.3f s after the Who-Is; node's buffers %d bytes\n",
        kDevices + 1, heard.size(), listener.receiveBuffer(),
        std::chrono::duration<double>(last - start).count(), link_->receiveBufferGranted());
    // 501 distinct instances with 10000 as the lowest and 10500 as the highest leave no gap, so
    // every device was heard. The empty set is handled apart, since it has no first or last
    // element to read.
    EXPECT_EQ(heard.size(), kDevices + 1);
    EXPECT_EQ(heard.begin() != heard.end() ? *heard.begin() : 0, 10000u);
    EXPECT_EQ(heard.empty() ? 0 : *heard.rbegin(), 10000 + kDevices);
    EXPECT_EQ(droppedAfterAMarker(sender, listener), 0u);
}

// 1,000 SubscribeCOV at once, two to each virtual device's Analog Input: every one is acknowledged,
// and the node's sockets drop none.
TEST_F(BipBurstTest, ABurstOfAThousandSubscriptionsIsAnsweredWhole) {
    UdpPeer client;
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.setReceiveBuffer(8 << 20));
    UdpPeer listener("127.255.255.255", link_->port());
    ASSERT_TRUE(listener.ok());
    std::mutex mutex;
    std::set<std::pair<uint32_t, uint8_t>> acks;  // device, invoke id
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const auto d = client.receive(50ms);
            if (!d || d->size() < 4) continue;
            BacnetAddress src;
            const int h = bacnet_npdu_decode(d->data() + 4, static_cast<uint16_t>(d->size() - 4), nullptr,
                                             &src, nullptr);
            const size_t at = 4 + static_cast<size_t>(h);
            // A SimpleACK is three bytes: 20, the invoke id, and 05 for SubscribeCOV. Requiring
            // that exact size and a four-byte source address passes over notifications that may
            // arrive on the same socket.
            if (h < 0 || d->size() != at + 3 || (*d)[at] != 0x20 || (*d)[at + 2] != 0x05 || src.len != 4)
                continue;
            const uint32_t device = uint32_t{src.adr[0]} << 24 | uint32_t{src.adr[1]} << 16 |
                                    uint32_t{src.adr[2]} << 8 | src.adr[3];
            std::lock_guard lock(mutex);
            // The invoke id is the low byte of n, so it repeats after 256 requests, but its pair
            // with the device does not: device 10004 is asked with n = 3 and n = 503, whose ids
            // are 3 and 247. The set therefore reaches 1,000 only when each request has its own
            // acknowledgement.
            acks.emplace(device, (*d)[at + 1]);
        }
    });
    constexpr uint32_t kRequests = 2 * kDevices;
    for (uint32_t n = 0; n < kRequests; ++n) {
        const uint32_t device = 10001 + n % kDevices;
        uint8_t apdu[64];
        Writer w(apdu);
        BACNET_SUBSCRIBE_COV_DATA data;
        data.subscriberProcessIdentifier = 1 + n / kDevices;
        data.monitoredObjectIdentifier = ObjectId{OBJECT_ANALOG_INPUT, 1};
        data.lifetime = 300;
        encodeSubscribeCovRequest(w, static_cast<uint8_t>(n), data);
        // To the device's routed address on network 2, expecting a reply.
        std::vector<uint8_t> datagram = {0x81, 0x0a, 0, 0, 0x01, 0x24, 0x00, 0x02, 0x04};
        for (int b = 0; b < 4; ++b) datagram.push_back(static_cast<uint8_t>(device >> (24 - 8 * b)));
        datagram.push_back(0xff);
        datagram.insert(datagram.end(), w.written().begin(), w.written().end());
        // The length in bytes 2 and 3 stood at zero until the size, header included, was known.
        datagram[2] = static_cast<uint8_t>(datagram.size() >> 8);
        datagram[3] = static_cast<uint8_t>(datagram.size());
        ASSERT_TRUE(client.sendTo("127.0.0.1", link_->port(), datagram));
    }
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return acks.size();
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count() < kRequests && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    done = true;
    // The join has to precede the marker check: a reader still running could take the gateway's
    // I-Am from the client's socket, and droppedAfterAMarker would wait for it in vain.
    reader.join();
    std::printf("1,000 SubscribeCOV at once: %zu acknowledged; node's buffers %d bytes\n", count(),
                link_->receiveBufferGranted());
    EXPECT_EQ(count(), kRequests);
    EXPECT_EQ(droppedAfterAMarker(client, listener), 0u);
}

}  // namespace
}  // namespace bacnet
