// The routed network layer: which devices a destination designates, the source every reply leaves
// with, and the router's network-layer answers.

#include <gtest/gtest.h>

#include "bacnet/stack/tests/RoutedTestSupport.h"

namespace bacnet {
namespace {

using testing::hex;
using testing::kVirtualNetworks;
using testing::routedAddress;
using testing::toHex;

// Drives the routing layer with a gateway at index 0, virtual devices 10001 to 10003 on network 2
// at indexes 1 to 3, and a freed slot at index 4. Some tests call the device selection functions
// directly. The others pass an NPDU through routed, which sends it over the in-memory link and
// hands it to the routing handler, or through request for the plain handler, and then inspect what
// the node sent. Reading the sent frames with frames or iAms also removes them, so each check sees
// what was sent since the last one. The selected device index is state shared by the selection,
// sending and handler calls.
class RoutedNetworkTest : public testing::RoutedHarness {
protected:
    // Four virtual devices are added before the last is freed, so the table still contains index 4
    // while no device lives there. The tests rely on this to show that a slot within the table can
    // be passed over.
    void SetUp() override {
        RoutedHarness::SetUp();
        addDevices(4);
        freeSlot(4);  // 10004's slot handed back by the program
    }
    // The device indexes a destination designates, in the order they are offered, and the last cursor.
    std::pair<std::vector<int>, int> designated(const BacnetAddress& dest) {
        std::vector<int> out;
        int cursor = 0;
        // The cursor is both the position to search from and the end signal: it turns negative
        // when nothing is left, which may happen together with a successful result, so both are
        // tested.
        while (cursor >= 0 && Routed_Device_GetNext(&dest, kVirtualNetworks, &cursor)) {
            // The device found is not returned but made the current one, so its index is read back
            // from there.
            out.push_back(Get_Routed_Device_Object_Index());
            // Ends the loop if the cursor never reaches its end, so that a mistake shows as a
            // wrong list and not as a hanging test.
            if (out.size() > MAX_NUM_DEVICES) break;
        }
        return {out, cursor};
    }
    // The instances of the I-Ams sent, each with its source network and address.
    std::vector<std::string> iAms() {
        std::vector<std::string> out;
        // Takes the frames off the link, so a second call lists only later I-Ams.
        for (const auto& f : frames()) {
            auto d = decode(f);
            auto iam = bacnet::decodeIAm(std::span<const uint8_t>(d.apdu).subspan(2));
            if (d.apdu.size() < 2 || d.apdu[1] != SERVICE_UNCONFIRMED_I_AM || !iam) continue;
            // Gives entries such as "10001 snet 2 sadr 00002711". The gateway sends without a
            // source network, so its entry reads snet 0 and ends with the space after sadr.
            out.push_back(std::to_string(iam->device_id) + " snet " + std::to_string(d.src.net) + " sadr " +
                          toHex(std::span<const uint8_t>(d.src.adr, d.src.len)));
        }
        return out;
    }
};

// Builds a destination from a network number and the hex digits of a MAC address; the length
// follows from the number of bytes.
BacnetAddress to(uint16_t net, const std::string& adr) {
    BacnetAddress a;
    a.net = net;
    const auto bytes = hex(adr);
    a.len = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), a.adr);
    return a;
}

TEST_F(RoutedNetworkTest, DestinationsDesignateTheirDevices) {
    struct Case {
        const char* name;
        BacnetAddress dest;
        std::vector<int> want;
    };
    // A broadcast on network 2 leaves out the gateway, which is not on that network, while a
    // destination without a network reaches the gateway alone. The freed slot must not be found by
    // an all-zero address either.
    const Case cases[] = {
        {"global broadcast, in index order, the freed slot left out", to(65535, ""), {0, 1, 2, 3}},
        {"virtual network, one 4-byte address", to(2, "00002712"), {2}},
        {"virtual network, empty address: every virtual device", to(2, ""), {1, 2, 3}},
        {"virtual network, the all-zero address of a freed slot", to(2, "00000000"), {}},
        {"virtual network, an address nobody has", to(2, "00002799"), {}},
        {"no destination network: the gateway alone", to(0, ""), {0}},
        {"another network", to(7, "00002712"), {}},
        {"another network, broadcast", to(7, ""), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [indexes, cursor] = designated(c.dest);
        EXPECT_EQ(indexes, c.want);
        // The search ends at -1 whether it found several devices, one or none.
        EXPECT_EQ(cursor, -1);
    }
}

// A cursor of 4 after device 3 says only that the table goes on, not that another device exists.
// The next call finds just the freed slot, returns false and sets -1, and a call that starts at -1
// stays there. Callers therefore need the return value as well as the cursor.
TEST_F(RoutedNetworkTest, TheCursorEndsAfterTheLastDevice) {
    const BacnetAddress all = to(65535, "");
    int cursor = 3;
    ASSERT_TRUE(Routed_Device_GetNext(&all, kVirtualNetworks, &cursor));
    EXPECT_EQ(Get_Routed_Device_Object_Index(), 3);
    EXPECT_EQ(cursor, 4);
    EXPECT_FALSE(Routed_Device_GetNext(&all, kVirtualNetworks, &cursor));  // only the freed slot is left
    EXPECT_EQ(cursor, -1);
    EXPECT_FALSE(Routed_Device_GetNext(&all, kVirtualNetworks, &cursor));
    EXPECT_EQ(cursor, -1);
}

// Networks 0 and 65535 are accepted although the list holds just network 2 and its closing -1.
TEST_F(RoutedNetworkTest, ValidNetworksAreLocalAllAndTheVirtualOne) {
    EXPECT_TRUE(Routed_Device_Is_Valid_Network(0, kVirtualNetworks));
    EXPECT_TRUE(Routed_Device_Is_Valid_Network(65535, kVirtualNetworks));
    EXPECT_TRUE(Routed_Device_Is_Valid_Network(2, kVirtualNetworks));
    EXPECT_FALSE(Routed_Device_Is_Valid_Network(7, kVirtualNetworks));
}

TEST_F(RoutedNetworkTest, AGlobalWhoIsIsAnsweredByEveryDeviceFromItsOwnAddress) {
    // The destination in the NPDU decides who answers, not the broadcast on the link: the three
    // requests here are all link broadcasts but reach different sets of devices.
    routed("0120ffff00ff 1008", true);
    EXPECT_EQ(iAms(), (std::vector<std::string>{"10000 snet 0 sadr ", "10001 snet 2 sadr 00002711",
                                                "10002 snet 2 sadr 00002712", "10003 snet 2 sadr 00002713"}));
    routed("0100 1008", true);  // a local broadcast
    EXPECT_EQ(iAms(), (std::vector<std::string>{"10000 snet 0 sadr "}));
    routed("0120000200ff 1008", true);  // a remote broadcast on the virtual network
    EXPECT_EQ(iAms(), (std::vector<std::string>{"10001 snet 2 sadr 00002711", "10002 snet 2 sadr 00002712",
                                                "10003 snet 2 sadr 00002713"}));
}

TEST_F(RoutedNetworkTest, ARoutedRequestIsAnsweredByItsDeviceAlone) {
    // Control byte 24 means destination present and reply expected. The address 00002712 is 10002,
    // the same instance that the requested object names.
    routed("0124 0002 04 00002712 ff 0275010c 0c02002712 194b");
    auto out = frames();
    ASSERT_EQ(out.size(), 1u);
    auto d = decode(out[0]);
    EXPECT_EQ(d.src.net, 2);
    EXPECT_EQ(toHex(std::span<const uint8_t>(d.src.adr, d.src.len)), "00002712");
    EXPECT_EQ(d.dest.net, 0);  // the requester sits on the gateway's own network
    // 30 is a complex ack, 01 the invoke ID of the request and 0c ReadProperty.
    EXPECT_EQ(toHex(d.apdu).substr(0, 6), "30010c");
    // The value read is an object identifier, tag c4 with 4 bytes: type Device, instance 0x2712,
    // so it was device 10002 that answered and not the gateway.
    EXPECT_NE(toHex(d.apdu).find("c402002712"), std::string::npos);

    routed("0124 0002 00 ff 0275010c 0c02002712 194b");  // a confirmed request to all of network 2
    EXPECT_TRUE(frames().empty());
    // Raised before the request, so that the message about the dropped frame is captured; on the
    // link the drop is not visible.
    debug_level_set(BACNET_DEBUG_INFO);
    routed("0124 0002 04 00002799 ff 0275010c 0c02002799 194b");  // nobody has that address
    EXPECT_TRUE(frames().empty());
    EXPECT_NE(debugOutput_.find("NPDU: dest not found - dropped!\n"), std::string::npos);
}

TEST_F(RoutedNetworkTest, AReplyThroughAnotherRouterGoesBackToItsSourceNetwork) {
    // From station 33 on network 5, behind a router.
    routed("010c 0005 01 33 0275010c 0c02002710 194b");
    auto out = frames();
    ASSERT_EQ(out.size(), 1u);
    // The 14 digits are the 7 header bytes: 01 20, network 0005, length 01, station 33, hop count
    // ff. The source of the request has become the destination, and control byte 20 lacks the
    // source bit because the gateway itself replies.
    EXPECT_EQ(toHex(out[0].npdu).substr(0, 14),
              "01200005013"
              "3ff");
}

TEST_F(RoutedNetworkTest, UnknownNetworksAreRejectedWhenAskedDirectly) {
    struct Case {
        const char* name;
        const char* npdu;
        bool broadcast;
        bool rejected;
    };
    // The last two rows carry the same NPDU and differ only in how it was sent: addressed to the
    // router it is rejected, as a link broadcast it is ignored.
    const Case cases[] = {
        {"a station of network 7", "0124 0007 04 00002712 ff 0275010c 0c02002712 194b", false, true},
        {"network 7 as a whole, sent to the router", "0124 0007 00 ff 0275010c 0c02002712 194b", false, true},
        {"an unconfirmed request, sent to the router", "0120 0007 00 ff 1008", false, true},
        {"a broadcast for network 7", "0120 0007 00 ff 1008", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        routed(c.npdu, c.broadcast);
        auto out = frames();
        ASSERT_EQ(out.size(), c.rejected ? 1u : 0u);
        if (c.rejected) {
            // 80 marks a network message, 03 is Reject-Message-To-Network, 01 the reason that the
            // network is not known here, and 0007 the network asked for.
            EXPECT_EQ(toHex(out[0].npdu),
                      "0180"
                      "03"
                      "01"
                      "0007");
        }
    }
}

TEST_F(RoutedNetworkTest, TheRouterAnswersForTheVirtualNetwork) {
    struct Case {
        const char* name;
        const char* request;
        std::vector<std::string> want;
    };
    // The router names network 2 when asked for it or for any network, and keeps silent about
    // network 7. The routing table query has a port count of 00, and its answer lists one port:
    // network 0002, port ID 01 and no port information. An unknown message type is rejected with
    // reason 03 and network 0000.
    const Case cases[] = {
        {"Who-Is-Router-To-Network, any network",
         "0180 00",
         {"018001"
          "0002"}},
        {"Who-Is-Router-To-Network, the virtual network",
         "0180 00 0002",
         {"018001"
          "0002"}},
        {"Who-Is-Router-To-Network, another network", "0180 00 0007", {}},
        {"Initialize-Routing-Table query",
         "0180 06 00",
         {"018007"
          "01"
          "0002"
          "01"
          "00"}},
        {"an unknown message type",
         "0180 14",
         {"018003"
          "03"
          "0000"}},
        {"What-Is-Network-Number, none configured", "0180 12", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        routed(c.request);
        std::vector<std::string> got;
        for (const auto& f : frames()) got.push_back(toHex(f.npdu));
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(RoutedNetworkTest, NetworkNumberIsAnsweredAndKeptInBothHandlers) {
    // Number and status are set before the first question, because without a configured number the
    // question gets no answer.
    npdu_network_number_set(5);
    npdu_network_number_status_set(1);
    routed("0180 12");
    auto out = frames();
    ASSERT_EQ(out.size(), 1u);
    // Message 13 carries the number 0005 and then the status 01, as set above.
    EXPECT_EQ(toHex(out[0].npdu), "018013000501");
    // Control byte 88 is a network message with a source, here station 09 on network 7.
    routed("0188 0007 01 09 12");  // asked from behind a router: no answer
    EXPECT_TRUE(frames().empty());
    routed("0180 13 0009 00");  // another node's number
    // The announcement of network 9 must not replace the number set here.
    EXPECT_EQ(npdu_network_number(), 5);
    // The number is kept outside the handlers, so the plain one gives the same answer as the
    // routing one.
    request("0180 12");  // the plain handler
    out = frames();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(toHex(out[0].npdu), "018013000501");
}

// The plain handler knows no virtual network: it drops what is meant for network 2 and does not
// answer the router query. It also drops a confirmed request to all networks, even though the
// object asked for is its own. Of the four requests only the global Who-Is is answered, and by the
// gateway alone.
TEST_F(RoutedNetworkTest, ThePlainHandlerServesTheGatewayAlone) {
    request("0124 0002 04 00002712 ff 0275010c 0c02002712 194b");
    EXPECT_TRUE(frames().empty());
    request("0124 ffff 00 ff 0275010c 0c02002710 194b");  // a confirmed request to all networks
    EXPECT_TRUE(frames().empty());
    request("0180 00");  // no router here
    EXPECT_TRUE(frames().empty());
    request("0120ffff00ff 1008");
    EXPECT_EQ(iAms(), (std::vector<std::string>{"10000 snet 0 sadr "}));
}

TEST_F(RoutedNetworkTest, VirtualDeviceFramesNameTheirSourceAtInformationLevel) {
    debug_level_set(BACNET_DEBUG_INFO);
    // Send_I_Am speaks for the device currently selected, so the index is set before each call;
    // the second setting also leaves the gateway selected.
    Set_Routed_Device_Object_Index(2);
    Send_I_Am(nullptr);
    Set_Routed_Device_Object_Index(0);
    Send_I_Am(nullptr);
    EXPECT_NE(debugOutput_.find("Virtual Device NPDU: SNET=2, Instance=10002\n"), std::string::npos);
    EXPECT_NE(debugOutput_.find("Gateway Device NPDU: Instance=10000\n"), std::string::npos);
    // Checks the frames themselves, in sending order, so that the debug text and the addresses on
    // the link are shown to agree.
    EXPECT_EQ(iAms(), (std::vector<std::string>{"10002 snet 2 sadr 00002712", "10000 snet 0 sadr "}));
}

}  // namespace
}  // namespace bacnet
