// Frames that an independent client sent, decoded layer by layer: BVLC, NPDU, APDU, service.

#include <gtest/gtest.h>

#include "bacnet/stack/apdu/Apdu.h"
#include "bacnet/stack/datalink/Bvlc.h"
#include "bacnet/stack/npdu/Npdu.h"
#include "bacnet/stack/service/ReadProperty.h"
#include "bacnet/stack/service/WhoIs.h"
#include "bacnet/stack/tests/Hex.h"

namespace bacnet {
namespace {

using testing::hex;
using testing::toHex;

// Runs literal frames and header bytes through the codec functions and compares the results with
// expected fields, or encodes values and compares the bytes as hex. Decoding goes from the outside
// in: decodeBvlc yields the payload, bacnet_npdu_decode returns the length of the network header,
// and the bytes after it go to decodeApduHeader, whose header_len marks where the service data
// starts. The service decoder tests take the same path through serviceData. Malformed input must
// come back as an empty optional from the BVLC and APDU decoders and as a negative length from the
// NPDU decoder. Most tests are driven by tables whose case name goes into SCOPED_TRACE, so that a
// failure names its row.
struct FrameCase {
    const char* name;
    std::string frame;
    uint8_t bvlcFunction;
    bool expectingReply;
    // 0 stands for a frame without a destination network; 65535 is the global broadcast.
    uint16_t dnet;
    std::string dadr;
    // A hop count travels only with a destination network, so rows with dnet 0 expect 0 here and
    // the routed ones expect 255, the ff byte in their frames.
    uint8_t hopCount;
    BACNET_PDU_TYPE pduType;
    uint8_t service;
    // Compared for confirmed requests only. Unconfirmed ones carry no invoke ID, and their rows
    // hold a 0 that is not checked.
    uint8_t invokeId;
};

// The third and fourth bytes of each frame are its total length, so editing a frame means updating
// them too. In the routed ReadProperty, 0019 is 25 bytes: 4 of BVLC, 10 of network header, 4 of
// APDU header and 7 of service data. Its control byte 24 combines 20, destination present, with
// 04, reply expected.
const FrameCase kFrames[] = {
    {"Who-Is broadcast", "810b000801001008", BVLC_ORIGINAL_BROADCAST_NPDU, false, 0, "", 0,
     PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST, SERVICE_UNCONFIRMED_WHO_IS, 0},
    {"Who-Is 10000..10000", "810a000e010010080a27101a2710", BVLC_ORIGINAL_UNICAST_NPDU, false, 0, "", 0,
     PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST, SERVICE_UNCONFIRMED_WHO_IS, 0},
    {"Who-Is with DNET 65535", "810a000c0120ffff00ff1008", BVLC_ORIGINAL_UNICAST_NPDU, false, 65535, "", 255,
     PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST, SERVICE_UNCONFIRMED_WHO_IS, 0},
    {"ReadProperty Device 10000 Object_Identifier", "810a001101040275000c0c02002710194b",
     BVLC_ORIGINAL_UNICAST_NPDU, true, 0, "", 0, PDU_TYPE_CONFIRMED_SERVICE_REQUEST,
     SERVICE_CONFIRMED_READ_PROPERTY, 0x00},
    {"ReadProperty routed to DNET 2", "810a0019012400020400002711ff0275010c0c02002711194d",
     BVLC_ORIGINAL_UNICAST_NPDU, true, 2, "00002711", 255, PDU_TYPE_CONFIRMED_SERVICE_REQUEST,
     SERVICE_CONFIRMED_READ_PROPERTY, 0x01},
    {"SubscribeCOV AI 1000", "810a001501040075020509071c000003e82900393c", BVLC_ORIGINAL_UNICAST_NPDU, true,
     0, "", 0, PDU_TYPE_CONFIRMED_SERVICE_REQUEST, SERVICE_CONFIRMED_SUBSCRIBE_COV, 0x02},
    {"WriteProperty AO 3 21.5", "810a001a01040075000f0c0040000319553e4441ac00003f4908",
     BVLC_ORIGINAL_UNICAST_NPDU, true, 0, "", 0, PDU_TYPE_CONFIRMED_SERVICE_REQUEST,
     SERVICE_CONFIRMED_WRITE_PROPERTY, 0x00},
    {"WriteProperty AO 3 NULL", "810a001601040075010f0c0040000319553e003f4908", BVLC_ORIGINAL_UNICAST_NPDU,
     true, 0, "", 0, PDU_TYPE_CONFIRMED_SERVICE_REQUEST, SERVICE_CONFIRMED_WRITE_PROPERTY, 0x01},
    {"ReadPropertyMultiple Device ALL", "810a001301040275020e0c023fffff1e09081f", BVLC_ORIGINAL_UNICAST_NPDU,
     true, 0, "", 0, PDU_TYPE_CONFIRMED_SERVICE_REQUEST, SERVICE_CONFIRMED_READ_PROP_MULTIPLE, 0x02},
    {"UTCTimeSynchronization", "810a001201001009a47c051105b40c000000", BVLC_ORIGINAL_UNICAST_NPDU, false, 0,
     "", 0, PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST, SERVICE_UNCONFIRMED_UTC_TIME_SYNCHRONIZATION, 0},
    {"DeviceCommunicationControl", "810a0017010400750311090519012d0700736563726574",
     BVLC_ORIGINAL_UNICAST_NPDU, true, 0, "", 0, PDU_TYPE_CONFIRMED_SERVICE_REQUEST,
     SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, 0x03},
    {"ReinitializeDevice", "810a000f01040075041409011a0078", BVLC_ORIGINAL_UNICAST_NPDU, true, 0, "", 0,
     PDU_TYPE_CONFIRMED_SERVICE_REQUEST, SERVICE_CONFIRMED_REINITIALIZE_DEVICE, 0x04},
};

TEST(BacnetPduTest, DecodesTheFramesOfAnIndependentClient) {
    for (const auto& c : kFrames) {
        SCOPED_TRACE(c.name);
        // Kept in a named variable because the payload is a view into these bytes and is read
        // until the end of the loop body.
        const auto frame = hex(c.frame);
        auto bvlc = decodeBvlc(frame);
        ASSERT_TRUE(bvlc.has_value());
        EXPECT_EQ(bvlc->function, c.bvlcFunction);
        BacnetAddress dest;
        BacnetAddress src;
        BACNET_NPDU_DATA npdu;
        const int n = bacnet_npdu_decode(bvlc->payload.data(), static_cast<uint16_t>(bvlc->payload.size()),
                                         &dest, &src, &npdu);
        // Has to stop the test here: a negative n cast to size_t below would become a huge offset
        // for subspan.
        ASSERT_GT(n, 0);
        EXPECT_EQ(npdu.data_expecting_reply, c.expectingReply);
        EXPECT_FALSE(npdu.network_layer_message);
        EXPECT_EQ(dest.net, c.dnet);
        EXPECT_EQ(toHex(std::span(dest.adr, dest.len)), c.dadr);
        EXPECT_EQ(npdu.hop_count, c.hopCount);
        // None of the fixtures has the source bit, 08, in its control byte, so the decoder must
        // report no source network.
        EXPECT_EQ(src.net, 0);
        auto apdu = decodeApduHeader(bvlc->payload.subspan(static_cast<size_t>(n)));
        ASSERT_TRUE(apdu.has_value());
        EXPECT_EQ(apdu->type, c.pduType);
        EXPECT_EQ(apdu->service_choice, c.service);
        if (c.pduType == PDU_TYPE_CONFIRMED_SERVICE_REQUEST) {
            EXPECT_EQ(apdu->invoke_id, c.invokeId);
            // The confirmed fixtures have 75 as their second APDU byte. Its low half, 5, is the
            // code for 1476 bytes; the high half concerns segments and does not affect this value.
            EXPECT_EQ(apdu->confirmed.max_resp, 1476);
            EXPECT_FALSE(apdu->confirmed.segmented_message);
        }
    }
}

// The service data behind each fixture's headers.
std::span<const uint8_t> serviceData(const std::vector<uint8_t>& frame) {
    // Expects a frame that decodes at each layer, and returns a view into it, so the caller must
    // keep the vector alive while using the result. For 810b000801001008 it steps over 4 bytes of
    // BVLC, 2 of network header and 2 of APDU header, which leaves an empty span.
    auto bvlc = decodeBvlc(frame);
    // The null outputs ask for the header length alone, since the addresses and flags are not
    // needed here.
    const int n = bacnet_npdu_decode(bvlc->payload.data(), static_cast<uint16_t>(bvlc->payload.size()),
                                     nullptr, nullptr, nullptr);
    auto apdu = bvlc->payload.subspan(static_cast<size_t>(n));
    return apdu.subspan(decodeApduHeader(apdu)->header_len);
}

TEST(BacnetPduTest, DecodesTheServiceRequestsOfTheFixtures) {
    const auto whoIsAll = hex("810b000801001008");
    auto all = decodeWhoIs(serviceData(whoIsAll));
    ASSERT_TRUE(all.has_value());
    // Two optionals are nested: the outer one says that decoding succeeded, the inner one holds
    // the range. A Who-Is without limits is valid, so the outer is set and the inner is empty.
    EXPECT_FALSE(all->has_value());

    const auto whoIsOne = hex("810a000e010010080a27101a2710");
    auto one = decodeWhoIs(serviceData(whoIsOne));
    // Both levels must be set before the range is read. The limits are 0a 2710 and 1a 2710, and
    // 0x2710 is 10000.
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->low, 10000u);
    EXPECT_EQ((*one)->high, 10000u);

    const auto rp = hex("810a001101040275000c0c02002710194b");
    auto req = decodeReadPropertyRequest(serviceData(rp));
    ASSERT_TRUE(req.value.has_value());
    // Object type and instance share four bytes, the type in the upper 10 bits. 02002710 is
    // therefore type 8, Device, with instance 0x2710, which is 10000.
    EXPECT_EQ(req.value->object_type, OBJECT_DEVICE);
    EXPECT_EQ(req.value->object_instance, 10000u);
    EXPECT_EQ(req.value->object_property, PROP_OBJECT_IDENTIFIER);
    // The request ends after the property, 19 4b, so there is no index and the decoder must fill
    // in the value that means the whole property.
    EXPECT_EQ(req.value->array_index, BACNET_ARRAY_ALL);

    const auto routed = hex("810a0019012400020400002711ff0275010c0c02002711194d");
    auto name = decodeReadPropertyRequest(serviceData(routed));
    ASSERT_TRUE(name.value.has_value());
    EXPECT_EQ(name.value->object_instance, 10001u);
    EXPECT_EQ(name.value->object_property, PROP_OBJECT_NAME);

    const auto rpm = hex("810a001301040275020e0c023fffff1e09081f");
    auto specs = decodeReadPropertyMultipleRequest(serviceData(rpm));
    ASSERT_TRUE(specs.value.has_value());
    ASSERT_EQ(specs.value->size(), 1u);
    // 023fffff is type 8 with all 22 instance bits set, 4194303, the wildcard instance. The
    // parentheses around the braces keep the macro from splitting its argument at the comma.
    EXPECT_EQ((*specs.value)[0].object, (ObjectId{OBJECT_DEVICE, 4194303}));
    ASSERT_EQ((*specs.value)[0].properties.size(), 1u);
    EXPECT_EQ((*specs.value)[0].properties[0].property, PROP_ALL);

    const auto utc = hex("810a001201001009a47c051105b40c000000");
    // One reader serves both decodes: the time is read from where the date ended, so the two calls
    // must stay in this order.
    Reader r(serviceData(utc));
    auto date = decodeApp<BacnetDate>(r);
    auto time = decodeApp<BacnetTime>(r);
    ASSERT_TRUE(date && time);
    // The year byte counts from 1900: 7c is 124, giving 2024. 05 is May, 11 is 17 and the last 05
    // is Friday.
    EXPECT_EQ(*date, (BacnetDate{2024, 5, 17, 5}));
    EXPECT_EQ(*time, (BacnetTime{12, 0, 0, 0}));
}

TEST(BacnetPduTest, RejectsMalformedBvlc) {
    // Each pair is a case name and its frame. The length field must match the datagram exactly:
    // the same 8 bytes are refused with 0009 and with 0007. The forwarded frame has 4 bytes after
    // its header where the originator alone takes 6.
    const char* cases[][2] = {
        {"too short", "810a00"},
        {"not BACnet/IP", "820a0008 01001008"},
        {"length field larger than the datagram", "810a0009 01001008"},
        {"length field smaller than the datagram", "810a0007 01001008"},
        {"forwarded without its originator", "81040008 01001008"},
        {"register foreign device without TTL", "81050004"},
        {"unknown function", "810d0004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_FALSE(decodeBvlc(hex(c[1])).has_value());
    }
}

// The originator takes 6 bytes, four of IP address and two of port, right after the 4-byte header.
// The payload must start behind it, so that the network layer sees the same bytes as in a direct
// frame. The length 000e is 4 + 6 + 4 = 14.
TEST(BacnetPduTest, ForwardedNpduCarriesItsOriginator) {
    const auto frame = hex("8104000e c0000201bac0 01001008");
    auto m = decodeBvlc(frame);
    ASSERT_TRUE(m && m->originator);
    EXPECT_EQ(toHex(*m->originator), "c0000201bac0");
    EXPECT_EQ(toHex(m->payload), "01001008");
}

// The NAK code cannot be computed from the function code: registering a foreign device is function
// 05 but its NAK is 0x0030. A function that is not a management request gives 0, meaning there is
// no NAK to send.
TEST(BacnetPduTest, AnswersEveryManagementRequestWithItsNak) {
    EXPECT_EQ(bvlcNakFor(BVLC_WRITE_BROADCAST_DISTRIBUTION_TABLE), 0x0010);
    EXPECT_EQ(bvlcNakFor(BVLC_READ_BROADCAST_DIST_TABLE), 0x0020);
    EXPECT_EQ(bvlcNakFor(BVLC_REGISTER_FOREIGN_DEVICE), 0x0030);
    EXPECT_EQ(bvlcNakFor(BVLC_READ_FOREIGN_DEVICE_TABLE), 0x0040);
    EXPECT_EQ(bvlcNakFor(BVLC_DELETE_FOREIGN_DEVICE_TABLE_ENTRY), 0x0050);
    EXPECT_EQ(bvlcNakFor(BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK), 0x0060);
    EXPECT_EQ(bvlcNakFor(BVLC_ORIGINAL_UNICAST_NPDU), 0);
}

struct NpduEncodeCase {
    const char* name;
    BacnetAddress dest;
    BacnetAddress src;
    bool expectingReply;
    // The expected network header as lowercase hex, without any APDU behind it.
    std::string want;
};

// Builds an address on network net. The length comes from adr, which must fit the address array;
// with no bytes the length is 0, which makes it a broadcast on that network, or on all networks
// for 65535.
BacnetAddress remote(uint16_t net, std::vector<uint8_t> adr) {
    BacnetAddress a;
    a.net = net;
    a.len = static_cast<uint8_t>(adr.size());
    for (size_t i = 0; i < adr.size(); ++i) a.adr[i] = adr[i];
    return a;
}

// Where both addresses are present, the hop count comes last, after the source, although it
// belongs to the destination: 01 2c, 0005 01 09, 0007 04 00002712, ff. With a source alone there
// is no hop count. A source of length 0 is dropped together with its control bit, because the
// decoder refuses such a header.
TEST(BacnetPduTest, EncodesNetworkHeaders) {
    const NpduEncodeCase cases[] = {
        {"local", BacnetAddress{}, BacnetAddress{}, false, "0100"},
        {"local expecting reply", BacnetAddress{}, BacnetAddress{}, true, "0104"},
        {"global broadcast", remote(65535, {}), BacnetAddress{}, false, "0120ffff00ff"},
        {"to a remote device", remote(2, {0, 0, 0x27, 0x11}), BacnetAddress{}, false, "012000020400002711ff"},
        {"from a virtual device", BacnetAddress{}, remote(7, {0, 0, 0x27, 0x12}), false,
         "010800070400002712"},
        {"both", remote(5, {9}), remote(7, {0, 0, 0x27, 0x12}), true, "012c0005010900070400002712ff"},
        {"source without an address is left out", BacnetAddress{}, remote(7, {}), false, "0100"},
    };
    // Each case is copied, so &c.dest and &c.src point to non-const addresses, unlike the const
    // table itself.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        BACNET_NPDU_DATA npdu;
        npdu_encode_npdu_data(&npdu, c.expectingReply, MESSAGE_PRIORITY_NORMAL);
        uint8_t buf[kMaxNpduHeader];
        const int n = npdu_encode_pdu(buf, &c.dest, &c.src, &npdu);
        EXPECT_EQ(toHex(std::span(buf, static_cast<size_t>(n))), c.want);
    }
}

// Each row breaks one rule. The row with DLEN 8 is complete, hop count included, so it is refused
// for the address length alone. A message type of 80 or above is proprietary and needs a two-byte
// vendor ID, of which the last row has one byte.
TEST(BacnetPduTest, RejectsMalformedNetworkHeaders) {
    const char* cases[][2] = {
        {"one byte", "01"},
        {"protocol version 2", "0200"},
        {"reserved control bit", "0140"},
        {"DNET cut", "012000"},
        {"DADR longer than the frame", "0120000205 0102"},
        {"DADR longer than any MAC", "0120000208 0102030405060708 ff"},
        {"hop count missing", "01200002 00"},
        {"SNET 65535", "0108ffff0101"},
        {"SLEN 0", "0108000200"},
        {"network message type missing", "0180"},
        {"proprietary message without vendor", "0180 80 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        const auto b = hex(c[1]);
        // Input is checked even when all three outputs are null. A result of 0 would not count as
        // a refusal, since the test asks for a negative one.
        EXPECT_LT(bacnet_npdu_decode(b.data(), static_cast<uint16_t>(b.size()), nullptr, nullptr, nullptr),
                  0);
    }
}

// The encoders write from the start of the same buffer, so only the first n bytes are compared;
// what lies behind them may be left over from the previous call.
TEST(BacnetPduTest, EncodesReplyPdus) {
    uint8_t buf[16];
    int n = encode_simple_ack(buf, 7, SERVICE_CONFIRMED_WRITE_PROPERTY);
    EXPECT_EQ(toHex(std::span(buf, static_cast<size_t>(n))), "20070f");
    n = bacerror_encode_apdu(buf, 7, SERVICE_CONFIRMED_REINITIALIZE_DEVICE, ERROR_CLASS_SERVICES,
                             ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED);
    // 50 is the error PDU, 07 the invoke ID and 14 the service. Class and code follow as
    // enumerated values tagged 91: 05 for services and 2d, 45, for the unsupported optional
    // function.
    EXPECT_EQ(toHex(std::span(buf, static_cast<size_t>(n))), "5007149105912d");
    n = reject_encode_apdu(buf, 7, REJECT_REASON_UNRECOGNIZED_SERVICE);
    EXPECT_EQ(toHex(std::span(buf, static_cast<size_t>(n))), "600709");
    // The final true marks the abort as sent by the server, which sets the lowest bit of the first
    // byte: 71 instead of 70.
    n = abort_encode_apdu(buf, 7, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED, true);
    EXPECT_EQ(toHex(std::span(buf, static_cast<size_t>(n))), "710704");
}

TEST(BacnetPduTest, DecodesApduHeaders) {
    struct Case {
        const char* name;
        std::string apdu;
        // Empty when the header must be refused; the remaining fields of such a row are not looked
        // at.
        std::optional<BACNET_PDU_TYPE> type;
        uint16_t maxResp;
        bool segmented;
    };
    // In a segmented request a sequence number and a window size stand between invoke ID and
    // service: 08 75 01 00 01 0c. Cut after four bytes it has no service choice and must be
    // refused, although four bytes are enough for an unsegmented header.
    const Case cases[] = {
        {"confirmed 1476", "0005010c", PDU_TYPE_CONFIRMED_SERVICE_REQUEST, 1476, false},
        {"confirmed 50", "0000010c", PDU_TYPE_CONFIRMED_SERVICE_REQUEST, 50, false},
        {"confirmed segmented", "08750100010c", PDU_TYPE_CONFIRMED_SERVICE_REQUEST, 1476, true},
        {"confirmed segmented cut", "08750100", std::nullopt, 0, false},
        {"confirmed cut", "000501", std::nullopt, 0, false},
        {"complex ack", "30010c", PDU_TYPE_COMPLEX_ACK, 0, false},
        {"reject", "600109", PDU_TYPE_REJECT, 0, false},
        {"abort cut", "7101", std::nullopt, 0, false},
        {"undefined type 8", "800102", std::nullopt, 0, false},
        {"empty", "", std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = decodeApduHeader(hex(c.apdu));
        ASSERT_EQ(h.has_value(), c.type.has_value());
        // The assertion above has shown that a refusal was expected here, so there is nothing more
        // to compare.
        if (!h) continue;
        EXPECT_EQ(h->type, *c.type);
        if (h->type == PDU_TYPE_CONFIRMED_SERVICE_REQUEST) {
            EXPECT_EQ(h->confirmed.max_resp, c.maxResp);
            EXPECT_EQ(h->confirmed.segmented_message, c.segmented);
            // Also holds for the segmented row, which shows that its two extra bytes were skipped
            // and not read as the service.
            EXPECT_EQ(h->service_choice, 0x0c);
        }
    }
}

}  // namespace
}  // namespace bacnet
