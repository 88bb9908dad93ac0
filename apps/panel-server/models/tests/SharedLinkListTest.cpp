/*
 * Checks how uplinks and downlinks are merged into one list and exported as JSON and as CSV with
 * semicolons. The helpers build frames with mostly fixed contents, so that the tests vary ids,
 * times and signal values. The CSV text is compared literally and then read back by Python's csv
 * module, whose cells must equal those the items supply, which checks the quoting independently of
 * the writer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/SharedLinkList.h"
#include "apps/panel-server/models/tests/ModelTestSupport.h"
#include "testing/ChildProcess.h"
#include "testing/TempRoot.h"

using qim::panel::DateTime;
using qim::panel::DevEuiType;
using qim::panel::DownlinkItem;
using qim::panel::DownlinkStatus;
using qim::panel::LinkBaseData;
using qim::panel::PayloadJson;
using qim::panel::PayloadRaw;
using qim::panel::SharedLinkList;
using qim::panel::UplinkItem;
using qim::panel::testing::ScopedRootLogger;
using Cells = std::vector<std::string>;

namespace {

// Seconds since the Unix epoch. The date is in UTC, and the times expected in the CSV texts follow
// the same clock.
constexpr std::int64_t k100000 = 1797328800;  // 2026-12-15 10:00:00

// Twelve columns shared by both kinds of frame. An uplink leaves the four downlink columns empty;
// a downlink here leaves those from spreading factor to "Received at" empty.
const std::string kHeader =
    "DEVEUI;Type;Payload raw value;Payload json value;Spreading factor;RSSI;SNR;Received at;Downlink - port;"
    "Downlink - created at;Downlink - sent at;Downlink - status\n";

// A protobuf Struct holds numbers as double, yet a whole one must be written without a fraction:
// 15 appears as 15 in the expected rows.
google::protobuf::Struct Object(const std::string& key, double number) {
    google::protobuf::Struct object;
    (*object.mutable_fields())[key].set_number_value(number);
    return object;
}

// The result of Validate is dereferenced unchecked, so devEui has to be one it accepts.
LinkBaseData Link(const std::string& devEui, const std::string& id, std::optional<PayloadRaw> raw,
                  std::optional<PayloadJson> json, std::optional<std::int32_t> sf) {
    return LinkBaseData(*DevEuiType::Validate(devEui), std::move(raw), id, std::move(json), sf);
}

// The payload is given as the bytes 01 and AB and shows up as "01ab" in the rows, while Downlink
// passes its payload as hex text already.
std::shared_ptr<const UplinkItem> Uplink(const std::string& id, std::int64_t seconds, bool withObject,
                                         std::int32_t rssi, std::int32_t snr) {
    std::optional<PayloadJson> object;
    if (withObject) {
        object = PayloadJson(Object("temperature", 21.5));
    }
    return std::make_shared<const UplinkItem>(
        Link("0123456789abcdef", id, PayloadRaw::FromBytes("\x01\xAB"), std::move(object), 9), rssi, snr,
        DateTime(seconds, 0));
}

// An empty sentAt stands for a downlink not yet sent; its cell in the CSV stays empty.
std::shared_ptr<const DownlinkItem> Downlink(const std::string& id, std::int64_t seconds,
                                             std::optional<DateTime> sentAt, int status) {
    return std::make_shared<const DownlinkItem>(Link("a84041000181c2d5", id, PayloadRaw("0a1b00"),
                                                     PayloadJson(Object("tx_period", 15)), std::nullopt),
                                                10, true, DateTime(seconds, 0), sentAt,
                                                DownlinkStatus(status));
}

// The records of the file as Python's csv module reads them, one JSON array per record.
std::vector<Cells> ReadWithPython(const std::string& csv) {
    // Declared before the child process, so it is destroyed after it and the file stays in place
    // while Python reads.
    qim::testing::TempRoot root;
    root.writeFile("/network_messages_export.csv", csv);
    // json.dumps escapes line breaks, so each record takes exactly one output line even if a cell
    // contains one. newline='' leaves the line ends to the csv module.
    const std::string script =
        "import csv, json, sys\n"
        "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
        "    for row in csv.reader(f, delimiter=';'):\n"
        "        print(json.dumps(row))\n";
    qim::testing::ChildProcess python(
        {"/usr/bin/python3", "-c", script, (root / "/network_messages_export.csv").string()});
    std::vector<Cells> records;
    // The output is read before waiting for the exit, since a child blocked on a full pipe would
    // not end.
    for (const auto& line : python.drain()) {
        records.push_back(nlohmann::json::parse(line).get<Cells>());
    }
    const auto status = python.wait();
    // Without this a script that failed halfway would look like a shorter file.
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    return records;
}

TEST(SharedLinkListModel, EmptyIsTheHeaderLine) {
    EXPECT_EQ(SharedLinkList().ToCsv(), kHeader);
    EXPECT_EQ(SharedLinkList({}, {}).ToCsv(), kHeader);
    EXPECT_EQ(SharedLinkList().ToJson(), nlohmann::json::array());
}

TEST(SharedLinkListModel, CsvNewestFirst) {
    ScopedRootLogger root;
    // Neither input is in the expected order. Relative to k100000 the uplinks' received times are
    // -1 and +5 and the downlinks' created times 0 and -60, so the merged order is +5, 0, -1, -60.
    const SharedLinkList list(
        {Uplink("u-early", k100000 - 1, false, -80, 9), Uplink("u-late", k100000 + 5, true, -112, -7)},
        {Downlink("d-queued", k100000, std::nullopt, DownlinkStatus::Queued),
         Downlink("d-sent", k100000 - 60, DateTime(k100000 - 58, 500000000), DownlinkStatus::Sent)});
    const std::string csv = list.ToCsv();
    // A cell that contains quotes is enclosed in quotes and its inner ones are doubled. Times are
    // cut to whole seconds: sent at 58 seconds before ten, plus half a second, gives 09:59:02.
    EXPECT_EQ(csv, kHeader +
                       "0123456789abcdef;uplink;01ab;\"{\"\"temperature\"\":21.5}\";9;-112;-7;"
                       "2026-12-15 10:00:05;;;;\n"
                       "a84041000181c2d5;downlink;0a1b00;\"{\"\"tx_period\"\":15}\";;;;;10;"
                       "2026-12-15 10:00:00;;queued\n"
                       "0123456789abcdef;uplink;01ab;;9;-80;9;2026-12-15 09:59:59;;;;\n"
                       "a84041000181c2d5;downlink;0a1b00;\"{\"\"tx_period\"\":15}\";;;;;10;"
                       "2026-12-15 09:59:00;2026-12-15 09:59:02;sent\n");

    const auto json = list.ToJson();
    ASSERT_EQ(json.size(), 4u);
    EXPECT_EQ(json[0]["id"], "u-late");
    EXPECT_EQ(json[1]["id"], "d-queued");
    EXPECT_EQ(json[2]["id"], "u-early");
    EXPECT_EQ(json[3]["id"], "d-sent");

    std::vector<Cells> want = {{"DEVEUI", "Type", "Payload raw value", "Payload json value",
                                "Spreading factor", "RSSI", "SNR", "Received at", "Downlink - port",
                                "Downlink - created at", "Downlink - sent at", "Downlink - status"}};
    // ToCsvRow returns the cells before quoting, which is what a CSV reader must recover from the
    // file.
    for (const auto& item : list.items()) {
        want.push_back(item->ToCsvRow(item->frameType()));
    }
    EXPECT_EQ(want[1][3], R"({"temperature":21.5})");
    EXPECT_EQ(ReadWithPython(csv), want);
}

// One item whose time the C library cannot convert leaves the rest of the list readable: the time is
// unknown, null in JSON and an empty cell in the file.
TEST(SharedLinkListModel, AnUnconvertibleTimeIsUnknown) {
    ScopedRootLogger root;
    // The year for INT64_MAX seconds does not fit the C library's calendar structure. Ordering
    // uses the number itself, so this frame still comes first as the newest.
    const auto far = Uplink("u-far", INT64_MAX, false, -80, 9);
    const auto ok = Uplink("u-ok", k100000, false, -81, 8);
    // Here the sent time alone is out of range; the created time stays good and gives the frame
    // its place.
    const auto farSent = Downlink("d-far", k100000 - 1, DateTime(INT64_MIN, 0), DownlinkStatus::Sent);
    const SharedLinkList list({far, ok}, {farSent});
    std::string csv;
    ASSERT_NO_THROW(csv = list.ToCsv());
    EXPECT_EQ(csv, kHeader +
                       "0123456789abcdef;uplink;01ab;;9;-80;9;;;;;\n"
                       "0123456789abcdef;uplink;01ab;;9;-81;8;2026-12-15 10:00:00;;;;\n"
                       "a84041000181c2d5;downlink;0a1b00;\"{\"\"tx_period\"\":15}\";;;;;10;"
                       "2026-12-15 09:59:59;;sent\n");
    nlohmann::json json;
    // The lists of a single kind must cope with such a time too, and the good frame next to the
    // bad one keeps its time.
    ASSERT_NO_THROW(json = qim::panel::UplinkList({far, ok}).ToJson());
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["id"], "u-far");
    EXPECT_EQ(json[0]["receivedAt"], nullptr);
    EXPECT_TRUE(json[1]["receivedAt"].is_string());
    ASSERT_NO_THROW(json = qim::panel::DownlinkList({farSent}).ToJson());
    EXPECT_EQ(json[0]["sentAt"], nullptr);
    EXPECT_TRUE(json[0]["createdAt"].is_string());
}

// A list handed over already merged is ordered by id, not by time: "b" is newer and given first,
// yet "a" leads.
TEST(SharedLinkListModel, ByIdWhenGivenReady) {
    ScopedRootLogger root;
    // Naming the vector type selects the constructor for a merged list over the one that takes
    // uplinks and downlinks separately.
    const SharedLinkList list(std::vector<SharedLinkList::Item>{Uplink("b", k100000, true, -1, 1),
                                                                Downlink("a", k100000 - 5, std::nullopt, 1)});
    const auto json = list.ToJson();
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["id"], "a");
    EXPECT_EQ(json[1]["id"], "b");
}

}  // namespace
