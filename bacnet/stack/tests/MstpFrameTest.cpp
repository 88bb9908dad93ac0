// MS/TP frames: the encoder and decoder against frames an independent station sent, the receiver
// octet by octet, and tshark's reading of what the encoder writes.

#include "bacnet/stack/datalink/MstpFrame.h"

#include <gtest/gtest.h>

#include <optional>

#include "bacnet/stack/datalink/MstpReceiver.h"
#include "bacnet/stack/tests/Hex.h"
#include "bacnet/stack/tests/MstpTestSupport.h"

namespace bacnet {
namespace {

using namespace std::chrono_literals;
using testing::hex;
using testing::toHex;

// In wire order: preamble 55 ff, type 0, destination 2, source 1, a two-octet length of 0 and the
// header CRC 73. With no data there is no data CRC, so the frame is 8 octets long.
const char* const kToken1To2 = "55 ff 00 02 01 00 00 73";
// Length 00 08 announces eight data octets, at indexes 8 to 15; the data CRC 15 b6 follows at 16
// and 17. The tests below damage or cut this frame by those indexes.
const char* const kWhoIsBroadcast = "55 ff 06 ff 01 00 08 85 01 20 ff ff 00 ff 10 08 15 b6";

std::vector<uint8_t> encode(uint8_t type, uint8_t dest, uint8_t src, std::span<const uint8_t> data) {
    std::vector<uint8_t> out(kMstpMaxFrame);
    // The encoder returns the octets it wrote, so the buffer shrinks to the frame; a refusal
    // returns 0 and leaves the vector empty.
    out.resize(encodeMstpFrame(out, type, dest, src, data));
    return out;
}

TEST(MstpFrame, FixturesDecodeAndEncodeByteForByte) {
    struct Case {
        const char* name;
        const char* wire;
        MstpFrame want;
    };
    const Case cases[] = {
        {"token from 1 to 2", kToken1To2, {0, 2, 1, {}}},
        {"global Who-Is from 1 to all", kWhoIsBroadcast, {6, 255, 1, hex("01 20 ff ff 00 ff 10 08")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wire = hex(c.wire);
        auto f = decodeMstpFrame(wire);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(*f, c.want);
        // Encoding the decoded fields again must give the same wire octets, CRCs included.
        // Comparing as text makes a mismatch readable.
        EXPECT_EQ(toHex(encode(f->type, f->dest, f->src, f->data)), toHex(wire));
    }
}

TEST(MstpFrame, DamagedOrUnsupportedFramesAreDropped) {
    struct Case {
        const char* name;
        std::vector<uint8_t> wire;
    };
    auto whoIs = hex(kWhoIsBroadcast);
    auto badHeaderCrc = whoIs;
    // Index 7 is the header CRC; the header fields and the data stay intact.
    badHeaderCrc[7] ^= 0x01;
    auto badDataCrc = whoIs;
    badDataCrc[17] ^= 0x80;
    auto badData = whoIs;
    // Index 10 is the third data octet, ff, which becomes fb while both CRCs keep their old
    // values.
    badData[10] ^= 0x04;
    auto cut = whoIs;
    // Leaves 17 octets where the length field calls for 18.
    cut.pop_back();
    const std::vector<uint8_t> data(10, 0xAA);
    const Case cases[] = {
        {"bad header CRC", badHeaderCrc},
        {"bad data CRC", badDataCrc},
        {"data changed under its CRC", badData},
        {"cut short", cut},
        {"no preamble", std::vector<uint8_t>(whoIs.begin() + 1, whoIs.end())},
        {"extended data frame", encode(33, 255, 1, data)},
        {"proprietary frame", encode(128, 2, 1, data)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decodeMstpFrame(c.wire).has_value());
    }
}

TEST(MstpFrame, DataOfAtMost501Octets) {
    const std::vector<uint8_t> longest(kMstpMaxData, 0x5A);
    const auto wire = encode(6, 3, 1, longest);
    ASSERT_EQ(wire.size(), 8u + 501 + 2);
    // The length goes out high octet first: 0x01F5 is 501.
    EXPECT_EQ(wire[5], 0x01);
    EXPECT_EQ(wire[6], 0xF5);
    auto f = decodeMstpFrame(wire);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->data, longest);

    const std::vector<uint8_t> tooLong(kMstpMaxData + 1, 0x5A);
    // Larger than any permitted frame, so the refusal below comes from the data limit and not from
    // a lack of room.
    std::vector<uint8_t> out(kMstpMaxFrame + 16);
    EXPECT_EQ(encodeMstpFrame(out, 6, 3, 1, tooLong), 0u);
    // Nor does a frame fit a buffer smaller than itself.
    std::vector<uint8_t> small(20);
    EXPECT_EQ(encodeMstpFrame(small, 6, 3, 1, longest), 0u);
}

// Feeds octets one by one, all at the same instant; the events in order.
std::vector<MstpReceiver::Event> feed(MstpReceiver& r, std::span<const uint8_t> octets, MstpTime at) {
    std::vector<MstpReceiver::Event> events;
    for (uint8_t o : octets) {
        const auto e = r.feed(o, at);
        // Octets that complete nothing report None and are left out, so a frame that is passed
        // over gives an empty list.
        if (e != MstpReceiver::Event::None) events.push_back(e);
    }
    return events;
}

using Ev = MstpReceiver::Event;

TEST(MstpReceiver, TakesFramesForThisStationAndForAll) {
    struct Case {
        const char* name;
        std::vector<uint8_t> wire;
        std::vector<Ev> want;
    };
    const std::vector<uint8_t> data(kMstpMaxData, 0x11);
    auto tooLong = encode(6, 2, 1, data);
    tooLong[5] = 0x01;
    tooLong[6] = 0xF6;  // 502 in the length field: the header CRC no longer matches
    // The header CRC starts at FF, runs over type to length (indexes 2 to 6) and is sent
    // complemented. Computing it anew makes the header valid, so that the length alone is what the
    // receiver refuses.
    uint8_t hcrc = 0xFF;
    for (int i = 2; i < 7; ++i) hcrc = mstpHeaderCrc(tooLong[i], hcrc);
    tooLong[7] = static_cast<uint8_t>(~hcrc);
    // A length of 502 announces 504 octets after the header, data CRC included. The frame had 503;
    // these three make 506, so a token appended later begins beyond the announced end.
    tooLong.insert(tooLong.end(), {0x11, 0x00, 0x00});
    auto badData = hex(kWhoIsBroadcast);
    badData[9] ^= 0x01;
    const Case cases[] = {
        {"token for us", hex(kToken1To2), {Ev::ValidFrame}},
        {"broadcast data", hex(kWhoIsBroadcast), {Ev::ValidFrame}},
        {"token for station 7", encode(0, 7, 1, {}), {}},
        {"data for station 7, with a bad data CRC too",
         [] {
             auto w = encode(5, 7, 1, hex("0104"));
             // A frame for another station raises no event even when its data is damaged;
             // InvalidFrame is expected just for frames that concern this one.
             w.back() ^= 0xFF;
             return w;
         }(),
         {}},
        {"garbage, then a token",
         [] {
             // 55 13 is no preamble, but 55 55 ff is, and the six octets after it fill a header.
             // That false header gives the one InvalidFrame before the token.
             auto w = hex("00 55 13 ff 55 55 ff 00 01 02 03 04 05");
             auto t = hex(kToken1To2);
             w.insert(w.end(), t.begin(), t.end());
             return w;
         }(),
         {Ev::InvalidFrame, Ev::ValidFrame}},
        {"repeated preamble octets", hex("55 55 55 ff 00 02 01 00 00 73"), {Ev::ValidFrame}},
        {"bad data CRC", badData, {Ev::InvalidFrame}},
        {"longer than 501, then a token",
         [&] {
             auto w = tooLong;
             auto t = hex(kToken1To2);
             w.insert(w.end(), t.begin(), t.end());
             return w;
         }(),
         {Ev::InvalidFrame, Ev::ValidFrame}},
        {"extended frame skipped, then a token",
         [&] {
             // The extended frame must be passed over without an event and without swallowing the
             // start of the token behind it.
             auto w = encode(33, 2, 1, hex("0102030405"));
             auto t = hex(kToken1To2);
             w.insert(w.end(), t.begin(), t.end());
             return w;
         }(),
         {Ev::ValidFrame}},
    };
    const MstpTime t0{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Station 2 with a frame abort time of 100 ms. A fresh receiver for each case keeps
        // leftovers of one from changing the next.
        MstpReceiver r(2, 100ms);
        EXPECT_EQ(feed(r, c.wire, t0), c.want);
        // Whatever the octets were, the receiver must end up waiting for a preamble, not inside a
        // frame.
        EXPECT_TRUE(r.idle());
    }
}

TEST(MstpReceiver, ResynchronisesAfterAFrameCutOffByTheFrameAbortTime) {
    MstpReceiver r(2, 100ms);
    const MstpTime t0{};
    const auto whoIs = hex(kWhoIsBroadcast);
    // Eleven octets are the whole header and three of the eight data octets, so the receiver is
    // left waiting in the data.
    EXPECT_TRUE(feed(r, std::span(whoIs).first(11), t0).empty());
    // Within the abort time the frame still goes on.
    EXPECT_EQ(r.checkTimeout(t0 + 100ms), Ev::None);
    // The limit is exclusive: a silence of exactly 100 ms is allowed, one millisecond more ends
    // the frame.
    EXPECT_EQ(r.checkTimeout(t0 + 101ms), Ev::InvalidFrame);
    EXPECT_TRUE(r.idle());
    // The rest of the cut frame is garbage now; the next whole frame arrives intact.
    EXPECT_TRUE(feed(r, std::span(whoIs).subspan(11), t0 + 102ms).empty());
    // The seven octets left over contain no 55, so they could not begin a preamble that would
    // spoil this token.
    EXPECT_EQ(feed(r, hex(kToken1To2), t0 + 103ms), std::vector<Ev>{Ev::ValidFrame});
    EXPECT_EQ(r.frame().type, 0);

    // A stall noticed only when the next octet comes.
    MstpReceiver late(2, 100ms);
    // Stops after the source address, inside the header this time, and checkTimeout is never
    // called.
    feed(late, std::span(whoIs).first(5), t0);
    const auto token = hex(kToken1To2);
    // The token's first octet, coming 200 ms later, reports the stalled frame and must still count
    // as the start of the new preamble; if it were used up, the token would be lost.
    EXPECT_EQ(feed(late, token, t0 + 200ms), (std::vector<Ev>{Ev::InvalidFrame, Ev::ValidFrame}));
}

TEST(MstpFrame, TsharkReadsEncodedFramesWithCorrectChecksums) {
    testing::TempFolder folder;
    // With an empty path the capture would land in the working directory.
    ASSERT_FALSE(folder.path().empty());
    const auto readProperty = hex("0104 0275000c0c02002710194b");  // ReadProperty Device 10000
    const auto iAm = hex("0120ffff00ff 1000c4020027102201e0910321 04");
    // The order matters: the types and the service rows below are checked by position.
    const std::vector<std::vector<uint8_t>> frames = {
        encode(0, 2, 1, {}),           encode(1, 3, 1, {}),
        encode(2, 1, 3, {}),           encode(3, 3, 1, hex("0102030405")),
        encode(5, 3, 1, readProperty), encode(6, 255, 1, hex("01 20 ff ff 00 ff 10 08")),
        encode(6, 255, 1, iAm),        encode(7, 3, 1, {}),
    };
    const auto capture = folder.path() / "mstp.pcap";
    testing::writeMstpPcap(capture, frames);
    const auto s = testing::tsharkMstp(capture);
    EXPECT_EQ(s.frames, frames.size());
    EXPECT_EQ(s.types, (std::vector<std::string>{"0", "1", "2", "3", "5", "6", "6", "7"}));
    EXPECT_TRUE(s.checksumsCorrect);
    EXPECT_FALSE(s.malformed);
    // The data frames carry BACnet that tshark reads too: the ReadProperty and the two broadcasts.
    const auto services =
        testing::tsharkFields(capture, "-e bacapp.confirmed_service -e bacapp.unconfirmed_service");
    // A frame without a service still gives a row, so a row's index is its frame's index.
    ASSERT_EQ(services.size(), frames.size());
    // A tab parts the two fields, and the one that does not apply is empty: confirmed service 12
    // is ReadProperty, unconfirmed 8 is Who-Is and 0 is I-Am.
    EXPECT_EQ(services[4], "12\t");
    EXPECT_EQ(services[5], "\t8");
    EXPECT_EQ(services[6], "\t0");
}

}  // namespace
}  // namespace bacnet
