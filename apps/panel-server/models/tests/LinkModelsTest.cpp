/*
 * Checks how uplinks, downlinks and downlink requests are built from ChirpStack messages or JSON
 * bodies, and how they are written back as JSON, CSV rows and queue items. The conversion tests
 * start from one complete message, change one thing, and compare the result with the matching
 * change in the expected output. Each reader gets a RecordingLogger, so the lines of a refused
 * input are checked as well as the refusal. Writers that take no logger run under a
 * ScopedRootLogger. Time texts carry no zone, so tests that compare them pin it to UTC with
 * ScopedTz.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/device.pb.h"
#include "apps/panel-server/models/DownlinkModels.h"
#include "apps/panel-server/models/UplinkModels.h"
#include "apps/panel-server/models/tests/ModelTestSupport.h"
#include "integration/integration.pb.h"

using qim::bridge::model::FrameType;
using qim::panel::DateTime;
using qim::panel::DownlinkCreation;
using qim::panel::DownlinkItem;
using qim::panel::DownlinkList;
using qim::panel::DownlinkStatus;
using qim::panel::LinkBaseData;
using qim::panel::LinkCreationBase;
using qim::panel::UplinkItem;
using qim::panel::UplinkList;
using qim::panel::testing::Body;
using qim::panel::testing::Json;
using qim::panel::testing::ScopedRootLogger;
using qim::panel::testing::ScopedTz;
using qim::panel::testing::Untraced;
using qim::testing::RecordingLogger;
using Lines = std::vector<std::string>;
using Cells = std::vector<std::string>;

namespace {

// Seconds since the Unix epoch; BaseJson and BaseCells hold the same moment as text, so the three
// must change together.
constexpr std::int64_t k100005 = 1797328805;  // 2026-12-15T10:00:05Z

// An uplink as ChirpStack publishes it: decoded object, LoRa SF 9, one gateway at -112 dBm and -7 dB.
integration::UplinkEvent BaseEvent() {
    integration::UplinkEvent event;
    event.set_deduplication_id("5b1c3e0e-0000-4000-8000-000000000001");
    event.mutable_time()->set_seconds(k100005);
    event.mutable_device_info()->set_dev_eui("0123456789abcdef");
    event.set_data(std::string("\x01\xAB", 2));
    (*event.mutable_object()->mutable_fields())["temperature"].set_number_value(21.5);
    auto* rx = event.add_rx_info();
    rx->set_gateway_id("0016c001f000aaaa");
    rx->set_rssi(-112);
    rx->set_snr(-7.0f);
    auto* lora = event.mutable_tx_info()->mutable_modulation()->mutable_lora();
    lora->set_spreading_factor(9);
    lora->set_bandwidth(125000);
    return event;
}

// What BaseEvent must become as JSON. The two data bytes 0x01 0xAB are written as the lower-case
// hex text "01ab", and the SNR is a whole number.
nlohmann::json BaseJson() {
    return Json(R"({"deveui": "0123456789abcdef", "payloadRaw": "01ab",
                    "id": "5b1c3e0e-0000-4000-8000-000000000001",
                    "payloadJson": {"temperature": 21.5}, "spreadingFactor": 9,
                    "rssiInDbm": -112, "snrInDb": -7, "receivedAt": "2026-12-15 10:00:05"})");
}

// The CSV row of BaseEvent. Uplinks and downlinks share these twelve columns: DevEUI, frame type,
// raw payload, decoded payload, spreading factor, RSSI, SNR and reception time, then port,
// creation time, sending time and status, which stay empty for an uplink. The cases below address
// cells by index, so moving a column means changing those indexes too.
Cells BaseCells() {
    return {"0123456789abcdef",
            "uplink",
            "01ab",
            R"({"temperature":21.5})",
            "9",
            "-112",
            "-7",
            "2026-12-15 10:00:05",
            "",
            "",
            "",
            ""};
}

// Gateway metadata is expected but not required: this warning comes with an item that is still
// built.
const char* const kRxWarning =
    "WARN Uplink event for device 0123456789abcdef lacks (expected) rx_info field with gateway metadata";

// Each case changes a copy of BaseEvent and applies the matching change to the expected JSON and
// cells, so a row of the table shows only what differs.
TEST(UplinkItemModel, FromChirpStack) {
    struct Case {
        const char* name;
        std::function<void(integration::UplinkEvent&)> change;
        // Applied to BaseJson and BaseCells; no JSON means no item.
        std::function<void(nlohmann::json&, Cells&)> expect;
        // When false, expect may be null, because the loop moves on before calling it.
        bool built;
        Lines lines;
    };
    const auto snr = [](float value) {
        return [value](integration::UplinkEvent& e) { e.mutable_rx_info(0)->set_snr(value); };
    };
    // The SNR appears in both outputs, as a number in the JSON and as text in cell 6, so both are
    // changed together.
    const auto wantSnr = [](int value) {
        return [value](nlohmann::json& j, Cells& c) {
            j["snrInDb"] = value;
            c[6] = std::to_string(value);
        };
    };
    // A DevEUI needs 16 hex digits and is stored in lower case; with 15 digits or none there is no
    // item, and each layer of the build adds its own line, innermost first. The SNR is rounded to
    // the nearest whole number with halves away from zero: 7.5 gives 8, -7.5 gives -8 and 7.4
    // gives 7. Other missing parts leave the item valid.
    const Case kCases[] = {
        {"as published", [](auto&) {}, [](auto&, auto&) {}, true, {}},
        {"upper-case DevEUI",
         [](auto& e) { e.mutable_device_info()->set_dev_eui("0123456789ABCDEF"); },
         [](auto&, auto&) {},
         true,
         {}},
        {"15 digits",
         [](auto& e) { e.mutable_device_info()->set_dev_eui("0123456789abcde"); },
         nullptr,
         false,
         {"ERROR Invalid value from data: 0123456789abcde",
          "ERROR FromChirpStack: Invalid DevEUI in ChirpStack UplinkEvent",
          "WARN Invalid link creation base data from ChirpStack uplink event",
          "WARN Invalid link base data from ChirpStack uplink event"}},
        {"no device information",
         [](auto& e) { e.clear_device_info(); },
         nullptr,
         false,
         {"ERROR Invalid value from data: ", "ERROR FromChirpStack: Invalid DevEUI in ChirpStack UplinkEvent",
          "WARN Invalid link creation base data from ChirpStack uplink event",
          "WARN Invalid link base data from ChirpStack uplink event"}},
        {"empty data",
         [](auto& e) { e.clear_data(); },
         [](auto& j, auto& c) {
             // An empty payload drops the key from the JSON but keeps an empty cell, since a CSV
             // row must not lose a column.
             j.erase("payloadRaw");
             c[2] = "";
         },
         true,
         {}},
        {"no tx_info",
         [](auto& e) { e.clear_tx_info(); },
         [](auto& j, auto& c) {
             // Without tx_info the spreading factor is unknown and its key is left out, unlike the
             // FSK case below, which reports 0.
             j.erase("spreadingFactor");
             c[4] = "";
         },
         true,
         {}},
        {"FSK",
         [](auto& e) { e.mutable_tx_info()->mutable_modulation()->mutable_fsk()->set_datarate(50000); },
         [](auto& j, auto& c) {
             // FSK has no spreading factor, and the item says so with 0 in both outputs instead of
             // leaving the value out.
             j["spreadingFactor"] = 0;
             c[4] = "0";
         },
         true,
         {}},
        {"SNR 7.5", snr(7.5f), wantSnr(8), true, {}},
        {"SNR -7.5", snr(-7.5f), wantSnr(-8), true, {}},
        {"SNR 7.4", snr(7.4f), wantSnr(7), true, {}},
        {"no time",
         [](auto& e) { e.clear_time(); },
         [](auto& j, auto& c) {
             // A missing time is written as null with the key still present, unlike the payload
             // keys, which disappear.
             j["receivedAt"] = nullptr;
             c[7] = "";
         },
         true,
         {}},
        {"no object",
         [](auto& e) { e.clear_object(); },
         [](auto& j, auto& c) {
             j.erase("payloadJson");
             c[3] = "";
         },
         true,
         {}},
        {"no rx_info",
         [](auto& e) { e.clear_rx_info(); },
         [](auto& j, auto& c) {
             // Without a gateway entry both readings become 0, so a reader of the output cannot
             // tell them from measured zeros; the warning is the only sign.
             j["rssiInDbm"] = 0;
             j["snrInDb"] = 0;
             c[5] = "0";
             c[6] = "0";
         },
         true,
         {kRxWarning}},
    };
    ScopedTz tz("UTC");
    ScopedRootLogger root;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Built anew for every case, so that a change made by one row does not reach the next.
        auto event = BaseEvent();
        c.change(event);
        RecordingLogger log;
        const auto item = UplinkItem::FromChirpStack(event, log);
        // Building an item also writes trace lines, which the next test looks at; they are left
        // out here so that the table lists only the lines that matter.
        EXPECT_EQ(Untraced(log), c.lines);
        // Both directions count: an item where none is expected fails too. The assertion ends the
        // whole test, so later rows do not run after a mismatch.
        ASSERT_EQ(item != nullptr, c.built);
        if (!item) {
            continue;
        }
        auto json = BaseJson();
        auto cells = BaseCells();
        c.expect(json, cells);
        EXPECT_EQ(item->ToJson(), json);
        EXPECT_EQ(item->ToCsvRow(item->frameType()), cells);
        EXPECT_EQ(item->frameType(), FrameType::Uplink());
        // Compares addresses, not values: timeRef must refer to the item's own reception time and
        // not to a copy.
        EXPECT_EQ(&item->timeRef(), &item->receivedAt());
    }
}

TEST(UplinkItemModel, TracesTheLinkWithoutSecrets) {
    auto event = BaseEvent();
    // The byte 0x5a is the letter Z in ASCII, so a key that reached the log through the text
    // printer would show up as a run of Z.
    event.mutable_join_server_context()->mutable_app_s_key()->set_aes_key(std::string(16, '\x5a'));
    RecordingLogger log;
    ASSERT_TRUE(UplinkItem::FromChirpStack(event, log));
    const std::string all = log.all();
    EXPECT_NE(all.find("<integration::UplinkEvent>event->DebugString(): "), std::string::npos) << all;
    // The expected text spells out the nested trace format, including the line breaks after each
    // payload, so a change to any of the parts' text forms shows here.
    EXPECT_NE(
        all.find("linkBaseData::FromChirpStack LinkBaseData: { LinkCreationBase: { deveui: HexType<16> "
                 "{ value: \"0123456789abcdef\" }, payloadRaw: PayloadRaw: 01ab\n }, id: "
                 "5b1c3e0e-0000-4000-8000-000000000001, payloadJson: PayloadJson: {\"temperature\":21.5}\n"
                 ", spreadingFactor: 9 }"),
        std::string::npos)
        << all;
    EXPECT_EQ(all.find("ZZZZ"), std::string::npos);  // the key's bytes, as the text printer escapes them
}

TEST(UplinkListModel, OrdersById) {
    std::vector<std::shared_ptr<const UplinkItem>> items;
    // Given out of order on purpose: b, a, c must come out as a, b, c.
    for (const char* id : {"b", "a", "c"}) {
        auto event = BaseEvent();
        event.set_deduplication_id(id);
        items.push_back(UplinkItem::FromChirpStack(event, RecordingLogger()));
    }
    ScopedTz tz("UTC");
    ScopedRootLogger root;
    const auto json = UplinkList(items).ToJson();
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[0]["id"], "a");
    EXPECT_EQ(json[1]["id"], "b");
    EXPECT_EQ(json[2]["id"], "c");
    EXPECT_EQ(json[0]["snrInDb"], -7);
    // An empty list is written as an empty array, not as null, so clients can loop over it without
    // a special case.
    EXPECT_EQ(UplinkList().ToJson(), nlohmann::json::array());
}

// A complete queue item for the downlink tests. Its DevEUI is in upper case, so each test that
// reads it back in lower case also checks the conversion.
api::DeviceQueueItem QueueItem() {
    api::DeviceQueueItem item;
    item.set_id("9a0c1f44-0000-4000-8000-00000000000a");
    item.set_dev_eui("A84041000181C2D5");
    item.set_confirmed(true);
    item.set_f_port(10);
    // The length is given because the data ends in a zero byte. Without it the string would stop
    // there, and the payload would read "0a1b" instead of "0a1b00".
    item.set_data(std::string("\x0A\x1B\x00", 3));
    (*item.mutable_object()->mutable_fields())["tx_period"].set_number_value(15);
    return item;
}

TEST(DownlinkItemModel, FromQueueItem) {
    ScopedTz tz("UTC");
    ScopedRootLogger root;
    RecordingLogger log;
    // The creation time is taken from the clock while the item is built, so it can only be checked
    // to lie between two readings taken around the call.
    const auto before = DateTime::Now();
    const auto item = DownlinkItem::FromChirpStack(QueueItem(), log);
    const auto after = DateTime::Now();
    ASSERT_TRUE(item);
    EXPECT_EQ(Untraced(log), Lines{});
    EXPECT_EQ(item->getId(), "9a0c1f44-0000-4000-8000-00000000000a");
    // A queued downlink has not been sent yet, so it has no spreading factor; the JSON below has
    // no such key and cell 4 is empty.
    EXPECT_FALSE(item->spreadingFactor());
    EXPECT_LE(before, item->createdAt());
    EXPECT_LE(item->createdAt(), after);
    EXPECT_EQ(&item->timeRef(), &item->createdAt());
    EXPECT_EQ(item->frameType(), FrameType::Downlink());

    auto json = item->ToJson();
    // The value depends on the clock, so only its type is checked and the key is then removed,
    // which lets the rest be compared exactly.
    ASSERT_TRUE(json["createdAt"].is_string());
    json.erase("createdAt");
    EXPECT_EQ(json, Json(R"({"deveui": "a84041000181c2d5", "payloadRaw": "0a1b00",
                             "id": "9a0c1f44-0000-4000-8000-00000000000a", "payloadJson": {"tx_period": 15},
                             "port": 10, "confirmed": true, "status": "queued"})"));
    // The uplink cells 4 to 7 stay empty, and the port, creation time and status fill cells 8, 9
    // and 11. The confirmed flag appears in the JSON only.
    const Cells cells = item->ToCsvRow(item->frameType());
    EXPECT_EQ(cells, (Cells{"a84041000181c2d5", "downlink", "0a1b00", R"({"tx_period":15})", "", "", "", "",
                            "10", item->createdAt().ToText(), "", "queued"}));
    EXPECT_EQ(cells[9], item->ToJson()["createdAt"].get<std::string>());  // as the answers give it

    // A queue item without data or decoded object is still valid; the two keys are simply missing
    // from the JSON.
    auto bare = QueueItem();
    bare.clear_object();
    bare.clear_data();
    const auto plain = DownlinkItem::FromChirpStack(bare, log);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->ToJson().contains("payloadRaw"));
    EXPECT_FALSE(plain->ToJson().contains("payloadJson"));

    // One digit short. The last of the expected lines names the queue item's id, so the refused
    // entry can be found in the queue.
    auto wrong = QueueItem();
    wrong.set_dev_eui("a84041000181c2d");
    log.clear();
    EXPECT_EQ(DownlinkItem::FromChirpStack(wrong, log), nullptr);
    EXPECT_EQ(Untraced(log), (Lines{"ERROR Invalid value from data: a84041000181c2d",
                                    "ERROR FromChirpStack: Invalid DevEUI in ChirpStack DeviceQueueItem",
                                    "WARN Invalid link creation base data from ChirpStack downlink event",
                                    "ERROR Failed to build a downlink from ChirpStack queue item "
                                    "9a0c1f44-0000-4000-8000-00000000000a"}));
}

TEST(LinkBaseDataModel, FromQueueItemAndCsvType) {
    RecordingLogger log;
    const auto link = LinkBaseData::FromChirpStack(QueueItem(), log);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->getId(), "9a0c1f44-0000-4000-8000-00000000000a");
    EXPECT_FALSE(link->spreadingFactor());
    ScopedRootLogger root;
    // The base class fills only the columns it knows and leaves the rest empty, but the row still
    // has all twelve. Frame type 2 has no text, so its cell is empty as well.
    EXPECT_EQ(link->ToCsvRow(FrameType(2)), (Cells{"a84041000181c2d5", "", "0a1b00", R"({"tx_period":15})",
                                                   "", "", "", "", "", "", "", ""}));
}

// Reads the body of a downlink request. The DevEUI is turned to lower case, while the payload text
// keeps the case it came in, so "0A1b" stays "0A1b".
TEST(DownlinkCreationModel, FromJsonObject) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<nlohmann::json> want;
        Lines lines;
    };
    // Ports 1 to 223 are accepted, as a number or as a text that is a number as a whole, so "12"
    // passes and "12abc" does not. The value 4294967306 is 2^32 + 10 and would turn into port 10
    // if cut to 32 bits before the range check. An empty payloadRaw is accepted but a missing one
    // is not. Port and confirmed problems are logged at DEBUG, those of the shared base at WARN.
    const Case kCases[] = {
        {"upper-case DevEUI",
         R"({"deveui": "0123456789ABCDEF", "payloadRaw": "01ab", "port": 10, "confirmed": true})",
         Json(R"({"deveui": "0123456789abcdef", "payloadRaw": "01ab", "port": 10, "confirmed": true})"),
         {}},
        // What a web form sends: the number as a text.
        {"port in a string",
         R"({"deveui": "0123456789abcdef", "payloadRaw": "0A1b", "port": "12", "confirmed": false})",
         Json(R"({"deveui": "0123456789abcdef", "payloadRaw": "0A1b", "port": 12, "confirmed": false})"),
         {}},
        {"port in a string that spells no number",
         R"({"deveui": "0123456789abcdef", "payloadRaw": "0A1b", "port": "12abc", "confirmed": false})",
         std::nullopt,
         {"DEBUG Error parsing JSON field 'port': expected number, got a text that is none"}},
        {"port in an empty string",
         R"({"deveui": "0123456789abcdef", "payloadRaw": "0A1b", "port": "", "confirmed": false})",
         std::nullopt,
         {"DEBUG Error parsing JSON field 'port': expected number, got a text that is none"}},
        {"port with a fraction, cut toward zero",
         R"({"deveui": "0123456789abcdef", "payloadRaw": "0A1b", "port": 12.9, "confirmed": false})",
         Json(R"({"deveui": "0123456789abcdef", "payloadRaw": "0A1b", "port": 12, "confirmed": false})"),
         {}},
        {"port 1",
         R"({"deveui": "0123456789abcdef", "payloadRaw": "", "port": 1, "confirmed": false})",
         Json(R"({"deveui": "0123456789abcdef", "payloadRaw": "", "port": 1, "confirmed": false})"),
         {}},
        {"port 223",
         R"({"deveui": "0123456789abcdef", "payloadRaw": "", "port": 223, "confirmed": false})",
         Json(R"({"deveui": "0123456789abcdef", "payloadRaw": "", "port": 223, "confirmed": false})"),
         {}},
        {"port true",
         R"({"deveui": "0123456789abcdef", "payloadRaw": "01", "port": true, "confirmed": true})",
         std::nullopt,
         {"DEBUG Error parsing JSON field 'port': expected number, got: True"}},
        {"port 0",
         R"({"deveui": "0123456789abcdef", "payloadRaw": "01", "port": 0, "confirmed": true})",
         std::nullopt,
         {"DEBUG Invalid value for JSON key: port"}},
        {"port -1",
         R"({"deveui": "0123456789abcdef", "payloadRaw": "01", "port": -1, "confirmed": true})",
         std::nullopt,
         {"DEBUG Invalid value for JSON key: port"}},
        {"port 224",
         R"({"deveui": "0123456789abcdef", "payloadRaw": "01", "port": 224, "confirmed": true})",
         std::nullopt,
         {"DEBUG Invalid value for JSON key: port"}},
        {"port past 32 bits",
         R"({"deveui": "0123456789abcdef", "payloadRaw": "01", "port": 4294967306, "confirmed": true})",
         std::nullopt,
         {"DEBUG Invalid value for JSON key: port"}},
        {"no port",
         R"({"deveui": "0123456789abcdef", "payloadRaw": "01", "confirmed": true})",
         std::nullopt,
         {"DEBUG Missing field: port"}},
        {"no confirmed",
         R"({"deveui": "0123456789abcdef", "payloadRaw": "01", "port": 10})",
         std::nullopt,
         {"DEBUG Missing field: confirmed"}},
        {"confirmed in a string",
         R"({"deveui": "0123456789abcdef", "payloadRaw": "01", "port": 10, "confirmed": "true"})",
         std::nullopt,
         {"DEBUG Error parsing JSON field 'confirmed': value is not boolean"}},
        {"no payloadRaw",
         R"({"deveui": "0123456789abcdef", "port": 10, "confirmed": true})",
         std::nullopt,
         {"WARN Missing field: payloadRaw", "WARN Invalid value from JSON key: payloadRaw",
          "WARN Link creation base is invalid in DownlinkCreation::FromJsonObject()"}},
        {"bad DevEUI",
         R"({"deveui": "0123456789abcdeg", "payloadRaw": "01", "port": 10, "confirmed": true})",
         std::nullopt,
         {"WARN Invalid value for JSON key: deveui", "WARN Invalid value from JSON key: deveui",
          "WARN Link creation base is invalid in DownlinkCreation::FromJsonObject()"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto creation = DownlinkCreation::FromJsonObject(Body(c.body), log);
        // Checked before the assertion below, so a case with the wrong outcome also shows its log
        // lines.
        EXPECT_EQ(Untraced(log), c.lines);
        ASSERT_EQ(creation.has_value(), c.want.has_value());
        if (creation) {
            EXPECT_EQ(creation->ToJson(), *c.want);
        }
    }
}

TEST(DownlinkCreationModel, ToChirpStackAndItem) {
    RecordingLogger log;
    const auto creation = DownlinkCreation::FromJsonObject(
        Body(R"({"deveui": "0123456789ABCDEF", "payloadRaw": "0A1b", "port": 10, "confirmed": true})"), log);
    ASSERT_TRUE(creation);
    api::DeviceQueueItem item;
    // Set beforehand to show that ToChirpStack fills in its own fields and does not reset the rest
    // of the message.
    item.set_is_pending(true);
    creation->ToChirpStack(item);
    EXPECT_EQ(item.dev_eui(), "0123456789abcdef");
    EXPECT_EQ(item.f_port(), 10u);
    EXPECT_TRUE(item.confirmed());
    // The hex text is turned into bytes here, so the mixed case of "0A1b" no longer matters: the
    // result is 0x0A 0x1B.
    EXPECT_EQ(item.data(), std::string("\x0A\x1B"));
    EXPECT_FALSE(item.has_object());
    EXPECT_TRUE(item.is_pending());  // left as it was

    // No payload differs from an empty one: it sends no bytes either, but its key is missing from
    // the JSON, whereas an empty payloadRaw is written back as "".
    const DownlinkCreation noPayload(
        LinkCreationBase(*qim::panel::DevEuiType::Validate("0123456789abcdef"), std::nullopt), 5, false);
    api::DeviceQueueItem empty;
    noPayload.ToChirpStack(empty);
    EXPECT_EQ(empty.data(), "");
    EXPECT_EQ(noPayload.ToJson(), Json(R"({"deveui": "0123456789abcdef", "port": 5, "confirmed": false})"));

    ScopedTz tz("UTC");
    ScopedRootLogger root;
    log.clear();
    // The request has no id of its own; the caller passes the queue's id, which becomes the id of
    // the item.
    const auto downlink = DownlinkItem::FromCreation(*creation, "queue-id-1", log);
    EXPECT_EQ(Untraced(log), Lines{});
    EXPECT_TRUE(
        log.has("[TRACE] downlinkCreation: DownlinkCreation {LinkCreationBase: { deveui: HexType<16> { "
                "value: \"0123456789abcdef\" }, payloadRaw: PayloadRaw: 0A1b\n }, port: 10, confirmed: "
                "true }"))
        << log.all();
    auto json = downlink.ToJson();
    ASSERT_TRUE(json["createdAt"].is_string());
    json.erase("createdAt");
    // The new item starts as queued, and it has neither payloadJson nor spreadingFactor, as a
    // request carries neither.
    EXPECT_EQ(json, Json(R"({"deveui": "0123456789abcdef", "payloadRaw": "0A1b", "id": "queue-id-1",
                             "port": 10, "confirmed": true, "status": "queued"})"));
    const auto cells = downlink.ToCsvRow(downlink.frameType());
    EXPECT_EQ(cells[1], "downlink");
    EXPECT_EQ(cells[10], "");
    EXPECT_EQ(cells[11], "queued");
}

// Follows an item after it has been queued: the setters fill in what was unknown before, and both
// the JSON and the CSV row must show it.
TEST(DownlinkItemModel, SentAndAcked) {
    ScopedTz tz("UTC");
    ScopedRootLogger root;
    RecordingLogger log;
    auto item = DownlinkItem::FromChirpStack(QueueItem(), log);
    ASSERT_TRUE(item);
    item->setStatus(DownlinkStatus(DownlinkStatus::Acked));
    // The second argument does not show in the expected text, which stops at whole seconds.
    item->setSentAt(DateTime(k100005, 250000000));
    item->setSpreadingFactor(7);
    EXPECT_EQ(item->ToJson()["sentAt"], "2026-12-15 10:00:05");
    EXPECT_EQ(item->ToJson()["status"], "acked");
    EXPECT_EQ(item->ToJson()["spreadingFactor"], 7);
    const auto cells = item->ToCsvRow(item->frameType());
    EXPECT_EQ(cells[4], "7");
    EXPECT_EQ(cells[10], "2026-12-15 10:00:05");
    EXPECT_EQ(cells[11], "acked");
}

TEST(DownlinkStatusModel, Texts) {
    // The position in the array is the numeric value of the status, so the order matters: "queued"
    // is 1 and "acked" is 4. The loop checks both directions without any log line.
    const char* const kTexts[] = {"unsent", "queued", "sent", "unacked", "acked"};
    for (int value = 0; value < 5; ++value) {
        RecordingLogger log;
        EXPECT_EQ(DownlinkStatus::ToString(value, log), kTexts[value]);
        const auto back = DownlinkStatus::FromString(kTexts[value], log);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->value(), value);
        EXPECT_EQ(Untraced(log), Lines{});
    }

    ScopedRootLogger root;
    // A value outside the table is written as "unsent" with a warning. ToJson takes no logger, so
    // the line is looked for in the root logger.
    EXPECT_EQ(DownlinkStatus(7).ToJson(), "unsent");
    EXPECT_EQ(Untraced(*root.logger), Lines{"WARN Downlink status 'ToString' not implemented"});

    RecordingLogger log;
    // Matching is case-sensitive, so "Queued" is refused although "queued" is a status.
    EXPECT_FALSE(DownlinkStatus::FromString("Queued", log));
    EXPECT_FALSE(DownlinkStatus::FromJsonObject(Body(R"({"status": "lost"})"), "status", log));
    EXPECT_FALSE(DownlinkStatus::FromJsonObject(Body(R"({"status": 1})"), "status", log));
    EXPECT_EQ(DownlinkStatus::FromJsonObject(Body(R"({"status": "sent"})"), "status", log)->value(),
              DownlinkStatus::Sent);
    // An unknown text read from JSON logs two lines, one from the text lookup and one naming the
    // key. A value of the wrong type logs one, as the lookup is not reached.
    EXPECT_EQ(Untraced(log),
              (Lines{"WARN Downlink status 'Queued' not implemented",
                     "WARN Downlink status 'lost' not implemented", "WARN Invalid value for JSON key: status",
                     "WARN Error parsing JSON field 'status': value is not string"}));
}

TEST(DownlinkListModel, OrdersById) {
    ScopedTz tz("UTC");
    ScopedRootLogger root;
    RecordingLogger log;
    std::vector<std::shared_ptr<const DownlinkItem>> items;
    // Reversed on purpose, so an unsorted list would fail the checks below.
    for (const char* id : {"q2", "q1"}) {
        auto queueItem = QueueItem();
        queueItem.set_id(id);
        items.push_back(DownlinkItem::FromChirpStack(queueItem, log));
    }
    const auto json = DownlinkList(items).ToJson();
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["id"], "q1");
    EXPECT_EQ(json[1]["id"], "q2");
    EXPECT_EQ(json[1]["status"], "queued");
    EXPECT_EQ(DownlinkList().ToJson(), nlohmann::json::array());
}

// Reads the part that uplinks and downlinks share. Each refusal logs two lines, first the cause
// and then the key it was read for, so a wrong type and a missing key can be told apart.
TEST(LinkCreationBaseModel, Readers) {
    RecordingLogger log;
    const auto creation = LinkCreationBase::FromJsonObject(
        Body(R"({"deveui": "0123456789abcdef", "payloadRaw": "01AB"})"), log);
    ASSERT_TRUE(creation);
    EXPECT_EQ(creation->ToJson(), Json(R"({"deveui": "0123456789abcdef", "payloadRaw": "01AB"})"));
    EXPECT_FALSE(LinkCreationBase::FromJsonObject(Body(R"({"deveui": 5, "payloadRaw": "01"})"), log));
    EXPECT_FALSE(LinkCreationBase::FromJsonObject(Body(R"({"payloadRaw": "01"})"), log));
    EXPECT_EQ(Untraced(log), (Lines{"WARN Error parsing JSON field 'deveui': value is not string",
                                    "WARN Invalid value from JSON key: deveui", "WARN Missing field: deveui",
                                    "WARN Invalid value from JSON key: deveui"}));
}

TEST(LinkBaseDataModel, FromJsonObject) {
    ScopedRootLogger root;
    RecordingLogger log;
    // Here payloadJson arrives as a string that holds JSON. It is parsed on reading, so the output
    // has an object in its place and not the quoted text.
    const auto link =
        LinkBaseData::FromJsonObject(Body(R"({"deveui": "0123456789abcdef", "payloadRaw": "01", "id": "x",
                 "payloadJson": "{\"a\": true}", "spreadingFactor": 7})"),
                                     log);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->ToJson(), Json(R"({"deveui": "0123456789abcdef", "payloadRaw": "01", "id": "x",
                                       "payloadJson": {"a": true}, "spreadingFactor": 7})"));
    // The spreading factor may be absent in an object built from a queue item, but this reader
    // requires it. The notice about faked data is logged on both calls, ahead of the missing
    // field, so it does not mean that the read succeeded.
    EXPECT_FALSE(LinkBaseData::FromJsonObject(
        Body(R"({"deveui": "0123456789abcdef", "payloadRaw": "01", "id": "x", "payloadJson": "{}"})"), log));
    EXPECT_EQ(Untraced(log), (Lines{"WARN LinkBaseData::FromJsonObject(): Link base data is faked.",
                                    "WARN LinkBaseData::FromJsonObject(): Link base data is faked.",
                                    "WARN Missing field: spreadingFactor"}));
}

}  // namespace
