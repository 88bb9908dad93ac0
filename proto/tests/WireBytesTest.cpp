// The messages must match ChirpStack's wire form: these bytes were written by hand, field by field, from
// ChirpStack's field numbers and wire types, so a wrong number or type in our .proto files fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "api/application.pb.h"
#include "api/device.pb.h"
#include "api/device_profile.pb.h"
#include "api/tenant.pb.h"
#include "common/common.pb.h"
#include "gw/gw.pb.h"
#include "integration/integration.pb.h"

namespace {

// "0a 03 61" -> the bytes 0x0a 0x03 0x61; spaces are only for the reader.
std::string FromHex(const std::vector<std::string>& lines) {
    // Each string is decoded on its own, so a byte must not be split across two strings. Every
    // character that isn't a hex digit is dropped, not just spaces: "0x0a" would leave the three
    // digits 00a and fail the check below.
    std::string out;
    for (const auto& line : lines) {
        std::string digits;
        for (char c : line) {
            // std::isxdigit is undefined for a negative argument other than EOF, and plain char
            // may be signed, hence the cast.
            if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
        }
        // EXPECT and not ASSERT, because ASSERT returns without a value and so can't stand in a
        // function that returns a string. After a failure the loop still runs and ignores the odd
        // last digit.
        EXPECT_EQ(digits.size() % 2, 0u) << line;
        for (size_t i = 0; i + 1 < digits.size(); i += 2) {
            // The pair is read in base 16, so "9c" gives 156, which becomes the single byte 0x9c.
            // Zero bytes are kept too, since std::string carries its own length.
            out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        }
    }
    return out;
}

// A field our files lack (or place under another number) would land in the unknown-field set.
void ExpectNoUnknownFields(const google::protobuf::Message& msg) {
    const auto* reflection = msg.GetReflection();
    // Parsing succeeds even when a field number is unknown or comes with the wrong wire type:
    // protobuf sets such data aside, so this check is what makes the mismatch visible. The failure
    // is not fatal, so the nested messages are still walked and reported as well.
    EXPECT_TRUE(reflection->GetUnknownFields(msg).empty()) << msg.GetTypeName();
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    // ListFields gives the fields that are set, so the recursion follows the data present in the
    // message and ends where that data ends.
    reflection->ListFields(msg, &fields);
    for (const auto* field : fields) {
        if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
        // Reflection has separate accessors for repeated and singular fields, and using the wrong
        // one is a fatal error. A map counts as repeated, with one entry message per pair, so the
        // tags and the fields of the decoded object are walked here too.
        if (field->is_repeated()) {
            for (int i = 0; i < reflection->FieldSize(msg, field); ++i) {
                ExpectNoUnknownFields(reflection->GetRepeatedMessage(msg, field, i));
            }
        } else {
            ExpectNoUnknownFields(reflection->GetMessage(msg, field));
        }
    }
}

// A field starts with its number times 8 plus its wire type: 0a is field 1 with type 2
// (length-delimited), 28 is field 5 with type 0 (varint). Varints hold seven bits a byte, lowest
// first: ac 02 is 44 + 2 * 128 = 300. A nested message is preceded by its length, so a change
// inside it must be carried into every length around it: device_info's 33 is 5 + 18 + 8 + 2.
const std::vector<std::string> kUplinkEventBytes = {
    "0a 03 616263",                                  // 1 deduplication_id "abc"
    "12 08 08 80e2cfaa06 10 05",                     // 2 time {seconds 1700000000, nanos 5}
    "1a 21",                                         // 3 device_info, 33 bytes:
    "   1a 03 617070",                               //   3 application_id "app"
    "   42 10 30313032303330343035303630373038",     //   8 dev_eui "0102030405060708"
    "   4a 06 0a016b 120176",                        //   9 tags {"k": "v"}
    "   50 02",                                      //   10 device_class_enabled CLASS_C
    "22 08 3061306230633064",                        // 4 dev_addr "0a0b0c0d"
    "28 01",                                         // 5 adr true
    "30 05",                                         // 6 dr 5
    "38 ac02",                                       // 7 f_cnt 300
    "40 0a",                                         // 8 f_port 10
    "48 01",                                         // 9 confirmed true
    "52 02 0102",                                    // 10 data 01 02
    "5a 10 0a 0e 0a0174 12 09 11 0000000000803540",  // 11 object {"t": 21.5}
    "62 1d",                                         // 12 rx_info[0], 29 bytes:
    "   0a 03 677731",                               //   1 gateway_id "gw1"
    "   30 9cffffffffffffffff01",                    //   6 rssi -100
    "   3d 0000f040",                                //   7 snr 7.5
    "   8001 02",                                    //   16 crc_status CRC_OK
    "   8a01 02 0802",                               //   17 ns_time {seconds 2}
    "62 05 0a 03 677732",                            // 12 rx_info[1] {gateway_id "gw2"}
    "6a 12",                                         // 13 tx_info, 18 bytes:
    "   08 a0cff89d03",                              //   1 frequency 868100000
    "   12 0a 1a 08 08c8d007 1007 2801",             //   2 modulation {lora {bw 125000, sf 7, CR_4_5}}
    "8201 05 6575383638",                            // 16 region_config_id "eu868"
};

// The same rules hold here: 95 9a ef 3a is 21 + 26 * 128 + 111 * 16384 + 58 * 2097152 = 123456789.
// In the timing line each wrapper adds a tag and a length, two bytes, so the lengths run 6, 4, 2
// from the outside in. The parts of tx_info add up to 6 + 2 + 6 + 2 + 8 + 4 = 28.
const std::vector<std::string> kTxAckEventBytes = {
    "08 959aef3a",                                   // 1 downlink_id 123456789
    "12 02 0801",                                    // 2 time {seconds 1}
    "1a 12 42 10 30313032303330343035303630373038",  // 3 device_info {dev_eui "0102030405060708"}
    "22 03 712d31",                                  // 4 queue_item_id "q-1"
    "28 07",                                         // 5 f_cnt_down 7
    "32 10 30303136633030316631353030383132",        // 6 gateway_id "0016c001f1500812"
    "3a 1c",                                         // 7 tx_info, 28 bytes:
    "   08 88cccf9e03",                              //   1 frequency 869525000
    "   10 0e",                                      //   2 power 14
    "   1a 04 1a 02 100c",                           //   3 modulation {lora {sf 12}}
    "   20 01",                                      //   4 board 1
    "   32 06 12 04 0a 02 0801",                     //   6 timing {delay {delay {seconds 1}}}
    "   3a 02 aabb",                                 //   7 context aa bb
};

TEST(WireBytesTest, UplinkEventDecodesFromChirpStackFieldNumbers) {
    integration::UplinkEvent ev;
    // The test stops here if the bytes are malformed or a length runs past the end, since the
    // values below would then say nothing about the field numbers.
    ASSERT_TRUE(ev.ParseFromString(FromHex(kUplinkEventBytes)));
    ExpectNoUnknownFields(ev);

    EXPECT_EQ(ev.deduplication_id(), "abc");
    EXPECT_EQ(ev.time().seconds(), 1700000000);
    EXPECT_EQ(ev.time().nanos(), 5);
    EXPECT_EQ(ev.device_info().application_id(), "app");
    EXPECT_EQ(ev.device_info().dev_eui(), "0102030405060708");
    // The entry is asserted before it is read, because at() on a protobuf map ends the process
    // when the key is missing.
    ASSERT_EQ(ev.device_info().tags().count("k"), 1u);
    EXPECT_EQ(ev.device_info().tags().at("k"), "v");
    EXPECT_EQ(ev.device_info().device_class_enabled(), common::CLASS_C);
    EXPECT_EQ(ev.dev_addr(), "0a0b0c0d");
    EXPECT_TRUE(ev.adr());
    EXPECT_EQ(ev.dr(), 5u);
    EXPECT_EQ(ev.f_cnt(), 300u);
    EXPECT_EQ(ev.f_port(), 10u);
    EXPECT_TRUE(ev.confirmed());
    EXPECT_EQ(ev.data(), std::string("\x01\x02", 2));
    ASSERT_TRUE(ev.has_object());
    ASSERT_EQ(ev.object().fields().count("t"), 1u);
    // 21.5 is exact in binary, so no rounding enters. number_value() gives 0 when the value holds
    // another kind, so a wrong kind fails here too.
    EXPECT_DOUBLE_EQ(ev.object().fields().at("t").number_value(), 21.5);

    // Field 12 occurs twice in the bytes. A repeated field appends each occurrence in order, where
    // a singular message would merge them into one; the count also guards the indexing below.
    ASSERT_EQ(ev.rx_info_size(), 2);
    EXPECT_EQ(ev.rx_info(0).gateway_id(), "gw1");
    // A negative int32 is sign-extended to 64 bits on the wire, which is why -100 takes ten bytes
    // in the input. A zigzag type (sint32) would read the same bytes as another number.
    EXPECT_EQ(ev.rx_info(0).rssi(), -100);
    EXPECT_FLOAT_EQ(ev.rx_info(0).snr(), 7.5f);
    EXPECT_EQ(ev.rx_info(0).crc_status(), gw::CRC_OK);
    EXPECT_EQ(ev.rx_info(0).ns_time().seconds(), 2);
    // The input sets ns_time and no gw_time, so a gw_time that is present would mean that a number
    // is assigned to the wrong name.
    EXPECT_FALSE(ev.rx_info(0).has_gw_time());
    EXPECT_EQ(ev.rx_info(1).gateway_id(), "gw2");

    ASSERT_TRUE(ev.has_tx_info());
    EXPECT_EQ(ev.tx_info().frequency(), 868100000u);
    // Reading a submessage that isn't set gives a default one full of zeros; checking its presence
    // first tells a missing modulation apart from wrong values inside it.
    ASSERT_TRUE(ev.tx_info().modulation().has_lora());
    EXPECT_EQ(ev.tx_info().modulation().lora().bandwidth(), 125000u);
    EXPECT_EQ(ev.tx_info().modulation().lora().spreading_factor(), 7u);
    EXPECT_EQ(ev.tx_info().modulation().lora().code_rate(), gw::CR_4_5);
    EXPECT_EQ(ev.region_config_id(), "eu868");
}

TEST(WireBytesTest, TxAckEventDecodesFromChirpStackFieldNumbers) {
    integration::TxAckEvent ev;
    ASSERT_TRUE(ev.ParseFromString(FromHex(kTxAckEventBytes)));
    ExpectNoUnknownFields(ev);

    EXPECT_EQ(ev.downlink_id(), 123456789u);
    EXPECT_EQ(ev.time().seconds(), 1);
    EXPECT_EQ(ev.device_info().dev_eui(), "0102030405060708");
    EXPECT_EQ(ev.queue_item_id(), "q-1");
    EXPECT_EQ(ev.f_cnt_down(), 7u);
    EXPECT_EQ(ev.gateway_id(), "0016c001f1500812");
    const auto& tx = ev.tx_info();
    EXPECT_EQ(tx.frequency(), 869525000u);
    EXPECT_EQ(tx.power(), 14);
    ASSERT_TRUE(tx.modulation().has_lora());
    EXPECT_EQ(tx.modulation().lora().spreading_factor(), 12u);
    EXPECT_EQ(tx.board(), 1u);
    // The outer delay is the kind of timing chosen, the inner one the duration it carries, so
    // presence is checked on the outer one.
    ASSERT_TRUE(tx.timing().has_delay());
    EXPECT_EQ(tx.timing().delay().delay().seconds(), 1);
    // The literal ends at its first zero byte when compared, which works because the context aa bb
    // has none.
    EXPECT_EQ(tx.context(), "\xaa\xbb");
}

// Other events the gateway subscribes to, one or two telling fields each.
struct DecodeCase {
    std::string name;
    std::vector<std::string> bytes;
    // Takes the raw bytes, already converted from hex. The message type is known only inside the
    // callable, which lets cases of different types share one list.
    std::function<void(const std::string&)> check;
};

TEST(WireBytesTest, OtherEventsDecode) {
    const std::vector<DecodeCase> cases = {
        {"AckEvent",
         {"22 03 712d31", "28 01", "30 09"},  // queue_item_id "q-1", acknowledged, f_cnt_down 9
         [](const std::string& b) {
             // An ASSERT inside one of these lambdas returns from that lambda alone, so the loop
             // below goes on to the next case.
             integration::AckEvent ev;
             ASSERT_TRUE(ev.ParseFromString(b));
             ExpectNoUnknownFields(ev);
             EXPECT_EQ(ev.queue_item_id(), "q-1");
             EXPECT_TRUE(ev.acknowledged());
             EXPECT_EQ(ev.f_cnt_down(), 9u);
         }},
        {"StatusEvent",
         {"28 0a", "30 01", "38 01", "45 000010c0"},  // margin 10, ext power, unavailable, battery -2.25
         [](const std::string& b) {
             integration::StatusEvent ev;
             ASSERT_TRUE(ev.ParseFromString(b));
             ExpectNoUnknownFields(ev);
             EXPECT_EQ(ev.margin(), 10);
             EXPECT_TRUE(ev.external_power_source());
             EXPECT_TRUE(ev.battery_level_unavailable());
             // -2.25 is the float 0xc0100000, sent lowest byte first as 00 00 10 c0. Its tag 45 is
             // field 8 with wire type 5, four fixed bytes.
             EXPECT_FLOAT_EQ(ev.battery_level(), -2.25f);
         }},
        {"LogEvent",
         {"18 02", "20 02", "2a 01 78", "32 06 0a016b120176"},  // ERROR, UPLINK_CODEC, "x", {"k":"v"}
         [](const std::string& b) {
             integration::LogEvent ev;
             ASSERT_TRUE(ev.ParseFromString(b));
             ExpectNoUnknownFields(ev);
             EXPECT_EQ(ev.level(), integration::ERROR);
             EXPECT_EQ(ev.code(), integration::UPLINK_CODEC);
             EXPECT_EQ(ev.description(), "x");
             EXPECT_EQ(ev.context().at("k"), "v");
         }},
        {"JoinEvent",
         {"22 02 6161", "3a 02 6575"},  // dev_addr "aa", region_config_id "eu"
         [](const std::string& b) {
             integration::JoinEvent ev;
             ASSERT_TRUE(ev.ParseFromString(b));
             ExpectNoUnknownFields(ev);
             EXPECT_EQ(ev.dev_addr(), "aa");
             EXPECT_EQ(ev.region_config_id(), "eu");
         }},
        {"LocationEvent",
         {"22 0b 09 0000000000803540 20 01"},  // location {latitude 21.5, source GPS}
         [](const std::string& b) {
             integration::LocationEvent ev;
             ASSERT_TRUE(ev.ParseFromString(b));
             ExpectNoUnknownFields(ev);
             EXPECT_DOUBLE_EQ(ev.location().latitude(), 21.5);
             EXPECT_EQ(ev.location().source(), common::GPS);
         }},
        {"UplinkFrame",
         {"0a 01 ff", "2a 05 0a 03 677731"},  // phy_payload ff, rx_info {gateway_id "gw1"}
         [](const std::string& b) {
             gw::UplinkFrame f;
             ASSERT_TRUE(f.ParseFromString(b));
             ExpectNoUnknownFields(f);
             EXPECT_EQ(f.phy_payload(), "\xff");
             EXPECT_EQ(f.rx_info().gateway_id(), "gw1");
         }},
        {"DownlinkFrame",
         {"18 2a", "2a 03 0a 01 ff", "2a 00", "3a 03 677731"},  // downlink_id 42, two items, gateway_id "gw1"
         [](const std::string& b) {
             gw::DownlinkFrame f;
             ASSERT_TRUE(f.ParseFromString(b));
             ExpectNoUnknownFields(f);
             EXPECT_EQ(f.downlink_id(), 42u);
             // The second item is "2a 00", a message of length zero. It still counts as an
             // element, so the size is 2 although it sets no field.
             ASSERT_EQ(f.items_size(), 2);
             EXPECT_EQ(f.items(0).phy_payload(), "\xff");
             EXPECT_EQ(f.gateway_id(), "gw1");
         }},
    };
    for (const auto& c : cases) {
        // Adds the case's name to every failure raised in this pass, including those from FromHex
        // and ExpectNoUnknownFields, whose own line numbers are shared by all cases.
        SCOPED_TRACE(c.name);
        c.check(FromHex(c.bytes));
    }
}

// What the gateway sends must reach ChirpStack under ChirpStack's numbers too.
struct EncodeCase {
    std::string name;
    // Builds a request and returns its serialized bytes; it runs inside the loop, under the trace
    // with the case's name.
    std::function<std::string()> encode;
    std::vector<std::string> expected;
};

// The bytes are compared whole, so the expected fields stand in ascending field number, the order
// the C++ serializer writes them in, whatever order the setters run in. Under proto3 rules a plain
// field at its default writes nothing, so the values set here are nonzero or nonempty.
TEST(WireBytesTest, RequestsEncodeToChirpStackFieldNumbers) {
    const std::vector<EncodeCase> cases = {
        {"ListDevicesRequest",
         [] {
             api::ListDevicesRequest r;
             r.set_limit(10);
             r.set_offset(20);
             r.set_application_id("app");
             r.set_order_by(api::ListDevicesRequest::DEV_EUI);
             r.set_device_profile_id("dp");
             return r.SerializeAsString();
         },
         {"08 0a", "10 14", "22 03 617070", "30 01", "4a 02 6470"}},
        {"ListDeviceProfilesRequest",
         [] {
             api::ListDeviceProfilesRequest r;
             r.set_tenant_id("t");
             r.set_tenant_only(true);
             return r.SerializeAsString();
         },
         {"22 01 74", "38 01"}},
        {"EnqueueDeviceQueueItemRequest",
         [] {
             api::EnqueueDeviceQueueItemRequest r;
             // mutable_queue_item() creates the nested item on the first call and returns the same
             // one afterwards. The EUI is sent as text: "01" becomes 30 31, not the byte 01.
             r.mutable_queue_item()->set_dev_eui("01");
             r.mutable_queue_item()->set_confirmed(true);
             r.mutable_queue_item()->set_f_port(10);
             // This flag belongs to the request and not to the item, so its "10 01" comes after
             // the item's eight bytes (4 + 2 + 2).
             r.set_flush_queue(true);
             return r.SerializeAsString();
         },
         {"0a 08 12 02 3031 18 01 20 0a", "10 01"}},
        {"GetDeviceQueueItemsRequest",
         [] {
             api::GetDeviceQueueItemsRequest r;
             r.set_dev_eui("01");
             r.set_count_only(true);
             return r.SerializeAsString();
         },
         {"0a 02 3031", "10 01"}},
        {"CreateApplicationRequest",
         [] {
             api::CreateApplicationRequest r;
             r.mutable_application()->set_name("n");
             r.mutable_application()->set_description("d");
             r.mutable_application()->set_tenant_id("t");
             return r.SerializeAsString();
         },
         {"0a 09 12 01 6e 1a 01 64 22 01 74"}},
        {"CreateDeviceRequest",
         [] {
             api::CreateDeviceRequest r;
             // The nested device is 16 bytes, hex 10: four for dev_eui with its two characters,
             // then three for each of the four one-letter strings.
             auto* d = r.mutable_device();
             d->set_dev_eui("01");
             d->set_name("n");
             d->set_application_id("a");
             d->set_device_profile_id("p");
             d->set_join_eui("j");
             return r.SerializeAsString();
         },
         {"0a 10 0a 02 3031 12 01 6e 22 01 61 2a 01 70 52 01 6a"}},
        {"CreateDeviceKeysRequest",
         [] {
             api::CreateDeviceKeysRequest r;
             r.mutable_device_keys()->set_dev_eui("01");
             r.mutable_device_keys()->set_nwk_key("k");
             return r.SerializeAsString();
         },
         {"0a 07 0a 02 3031 12 01 6b"}},
        {"CreateDeviceProfileRequest",
         [] {
             api::CreateDeviceProfileRequest r;
             // The nested profile is 38 bytes, hex 26: 16 up to supports_class_c, 18 for the tag
             // entry and 4 for the description. A single tag is used because the order in which
             // map entries are serialized is not fixed, and two could come out either way round.
             auto* p = r.mutable_device_profile();
             p->set_name("n");
             p->set_mac_version(common::LORAWAN_1_0_3);
             p->set_reg_params_revision(common::RP002_1_0_3);
             p->set_payload_codec_runtime(api::JS);
             p->set_payload_codec_script("s");
             p->set_supports_otaa(true);
             p->set_supports_class_c(true);
             (*p->mutable_tags())["BRAND"] = "TAVRIN";
             // From field 16 on, a tag no longer fits in one byte: 26 * 8 + 2 = 210 is written as
             // the varint d2 01.
             p->set_description("d");
             return r.SerializeAsString();
         },
         {"0a 26",
          "   1a 01 6e",                                     // 3 name
          "   28 03",                                        // 5 mac_version LORAWAN_1_0_3
          "   30 05",                                        // 6 reg_params_revision RP002_1_0_3
          "   40 02",                                        // 8 payload_codec_runtime JS
          "   4a 01 73",                                     // 9 payload_codec_script
          "   68 01",                                        // 13 supports_otaa
          "   78 01",                                        // 15 supports_class_c
          "   ca01 0f 0a 05 4252414e44 12 06 54415652494e",  // 25 tags {"BRAND": "TAVRIN"}
          "   d201 01 64"}},                                 // 26 description
        {"ListTenantsRequest",
         [] {
             api::ListTenantsRequest r;
             r.set_limit(1);
             return r.SerializeAsString();
         },
         {"08 01"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole strings are compared, so an extra field fails as surely as a missing or
        // misnumbered one.
        EXPECT_EQ(c.encode(), FromHex(c.expected));
    }
}

}  // namespace
