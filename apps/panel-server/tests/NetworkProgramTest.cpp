// The network page of the real panel-server: the live uplink and downlink log fed with ChirpStack-shaped
// events (protobuf, published with mosquitto_pub -f), the stand-in ChirpStack's queues, the CSV export
// and the IP settings, driven with curl and the websocket client.
#include <mosquitto.h>
#include <fstream>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/device.pb.h"
#include "apps/panel-server/tests/ChirpEvents.h"
#include "apps/panel-server/tests/PanelServerFixture.h"
#include "apps/panel-server/tests/WsClient.h"
#include "foundation/base/Constants.h"
#include "integration/integration.pb.h"
#include "testing/WaitFor.h"

namespace qim::panel::testing {
namespace {

using nlohmann::json;

// The letters in this DevEUI matter: the filter test upper-cases it, which would change nothing in
// an id of digits alone.
constexpr const char* kSensorA = "70b3d57ed0000c01";
constexpr const char* kSensorB = "70b3d57ed0000c02";
constexpr const char* kQueueRead = "/api.DeviceService/GetQueue";

// Adds spreading factor 9 to the event of SensorUplink, the value the list and the CSV test look
// for. Without rx info the event has no signal readings, and the server is expected to report 0
// for both.
integration::UplinkEvent Uplink(const std::string& devEui, const std::string& id, bool withRxInfo = true) {
    integration::UplinkEvent event = SensorUplink(devEui, id);
    if (!withRxInfo) {
        event.clear_rx_info();
    }
    event.mutable_tx_info()->mutable_modulation()->mutable_lora()->set_spreading_factor(9);
    return event;
}

// Publishes the payloads in order at QoS 1 through one connection; true once the broker acknowledged all.
bool PublishAll(int port, const std::string& topicName, const std::vector<std::string>& payloads) {
    mosquitto_lib_init();
    // The callback reaches this counter through the client's user pointer. No network thread is
    // started here, so the callback runs inside mosquitto_loop on this thread and a plain integer
    // is enough.
    struct Acked {
        std::size_t count = 0;
    } acked;
    mosquitto* client = mosquitto_new(nullptr, true, &acked);
    if (client == nullptr) {
        return false;
    }
    mosquitto_publish_callback_set(client,
                                   [](mosquitto*, void* user, int) { ++static_cast<Acked*>(user)->count; });
    bool ok = mosquitto_connect(client, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS;
    // The acknowledgements are read only by the loop further down, so success here means that
    // libmosquitto took the message, not that the broker has it. The first refusal stops the
    // sending through ok.
    for (std::size_t i = 0; ok && i < payloads.size(); ++i) {
        ok = mosquitto_publish(client, nullptr, topicName.c_str(), static_cast<int>(payloads[i].size()),
                               payloads[i].data(), 1, false) == MOSQ_ERR_SUCCESS;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Ends when all are acknowledged, on a connection error or after 60 seconds. A call waits at
    // most 100 ms for network activity, so the deadline is checked regularly; the count check
    // below turns a timeout into false.
    while (ok && acked.count < payloads.size() && std::chrono::steady_clock::now() < deadline) {
        ok = mosquitto_loop(client, 100, 1) == MOSQ_ERR_SUCCESS;
    }
    ok = ok && acked.count == payloads.size();
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
    return ok;
}

class NetworkTest : public PanelServerTest {
protected:
    void SetUp() override {
        PanelServerTest::SetUp();
        const std::string tenantId = standIn->tenants().front().id();
        applicationId = addGatewayApplication();
        api::DeviceProfile profile;
        profile.set_name("third-party sensor");
        profile.set_tenant_id(tenantId);
        const std::string profileId = standIn->addDeviceProfile(profile);
        for (const char* devEui : {kSensorA, kSensorB}) {
            api::Device device;
            device.set_dev_eui(devEui);
            device.set_name(devEui);
            device.set_application_id(applicationId);
            device.set_device_profile_id(profileId);
            standIn->addDevice(device);
        }
    }

    // For kSensorA and "up" this gives
    // application/<applicationId>/device/70b3d57ed0000c01/event/up, which the subscription
    // application/+/device/+/event/up matches.
    std::string topic(const std::string& devEui, const std::string& event) const {
        return "application/" + applicationId + "/device/" + devEui + "/event/" + event;
    }
    // Publishes the message's bytes as they are (mosquitto_pub -f).
    void publish(const std::string& topicName, const google::protobuf::Message& message) const {
        // The same file is overwritten for each message. The temporary stream closes it at the end
        // of its statement, before mosquitto_pub reads it, and Shell returns only when
        // mosquitto_pub has ended, so the next call cannot change a file still in use.
        const auto file = root->path() / "message.bin";
        std::ofstream(file, std::ios::binary) << message.SerializeAsString();
        Shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker->port()) + " -q 1 -t " +
              Quote(topicName) + " -f " + Quote(file.string()));
    }
    // The topic takes its DevEUI from the event itself, so topic and payload name the same device.
    void publishUplink(const integration::UplinkEvent& event) const {
        publish(topic(event.device_info().dev_eui(), "up"), event);
    }
    std::unique_ptr<WsClient> connect(const std::string& token) const {
        return std::make_unique<WsClient>("ws://127.0.0.1:" + std::to_string(port) + "/ws/v1",
                                          std::vector<std::string>{Bearer(token)});
    }
    // A status other than 200 is recorded as a failure but does not end the test. A body that is
    // not JSON comes back as a discarded value, which is why awaitList checks for an array before
    // it counts.
    json get(const std::string& path, const std::string& token) const {
        const HttpReply reply = http("GET", path, {Bearer(token)});
        EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
        return Body(reply);
    }
    // The log's items once it holds `count` of them.
    json awaitList(const std::string& path, const std::string& token, std::size_t count) const {
        // Whether the wait succeeded is not reported: after a timeout the last answer is returned
        // as it was, and it may also hold more than count items. Tests that depend on the number
        // therefore compare the size themselves.
        json list;
        qim::testing::waitFor([&] {
            list = get(path, token);
            return list.is_array() && list.size() >= count;
        });
        return list;
    }
    // The result points into the given list, so the list has to be a named value that outlives the
    // pointer; null means that no item has the id.
    static const json* ById(const json& list, const std::string& id) {
        for (const auto& item : list) {
            if (item.value("id", "") == id) {
                return &item;
            }
        }
        return nullptr;
    }

    std::string applicationId;
};

// Sends three uplinks of which two share an id, then checks the list, the pushed frames, the
// device filter and which routes need a token.
TEST_F(NetworkTest, UplinksAreListedOnceWithTheirMembersAndFiltered) {
    startServer();
    const std::string token = login();
    auto client = connect(token);
    ASSERT_TRUE(client->open());
    // The broker does not keep these messages for later subscribers, so an uplink published before
    // the server has subscribed would be lost and the list would stay short.
    ASSERT_TRUE(qim::testing::waitFor([&] {
        return broker->subscribeCount("kesto-lorawan-webui", "application/+/device/+/event/up") >= 1;
    }));

    publishUplink(Uplink(kSensorA, "dedup-1"));
    publishUplink(Uplink(kSensorA, "dedup-1"));  // ChirpStack delivering the same uplink again
    publishUplink(Uplink(kSensorB, "dedup-2", false));
    const json list = awaitList("/api/v1/uplinks", token, 2);
    // awaitList is content with two or more, so the exact size is what shows that the repeated
    // uplink was not stored as a third item.
    ASSERT_EQ(list.size(), 2u) << list;
    const json* first = ById(list, "dedup-1");
    ASSERT_NE(first, nullptr) << list;
    EXPECT_EQ((*first)["deveui"], kSensorA);
    EXPECT_EQ((*first)["payloadRaw"], "0102ab");
    EXPECT_EQ((*first)["payloadJson"], json::parse(R"({"temperature":21.5})"));
    EXPECT_EQ((*first)["rssiInDbm"], -87);
    EXPECT_EQ((*first)["snrInDb"], 8);
    EXPECT_EQ((*first)["spreadingFactor"], 9);
    EXPECT_TRUE((*first)["receivedAt"].is_string());
    const json* noRx = ById(list, "dedup-2");
    ASSERT_NE(noRx, nullptr);
    // An uplink without rx info still has both members, with 0 in place of a reading.
    EXPECT_EQ((*noRx)["rssiInDbm"], 0);
    EXPECT_EQ((*noRx)["snrInDb"], 0);

    // One "uplink" frame per uplink, the repeated one included only once.
    std::vector<std::string> ids;
    // Each frame is pushed once its uplink is listed, so the last may come a moment after the list.
    for (const auto& event :
         client->eventsUntil([](const auto& got) { return got.size() >= 2; }, "uplinks")) {
        EXPECT_EQ(event.value("event", ""), "uplink");
        ids.push_back(event["data"].value("id", ""));
    }
    // A frame for the repeated uplink would take the second place and give dedup-1 twice, so this
    // comparison covers repetition as well as order.
    EXPECT_EQ(ids, (std::vector<std::string>{"dedup-1", "dedup-2"}));

    // The device filter ignores letter case; ChirpStack is asked whether the device exists.
    std::string upper = kSensorA;
    // Turns 70b3d57ed0000c01 into 70B3D57ED0000C01. The cast to unsigned char is needed because
    // std::toupper is undefined for negative values other than EOF.
    for (char& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    const json filtered = get("/api/v1/uplinks?deveui=" + upper, token);
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0]["id"], "dedup-1");
    // A device that ChirpStack does not have gives 404 with an empty body, not an empty list; the
    // downlink route answers with the same status.
    const HttpReply unknown = http("GET", "/api/v1/uplinks?deveui=70b3d57ed00000ff", {Bearer(token)});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "");
    EXPECT_EQ(http("GET", "/api/v1/downlinks?deveui=70b3d57ed00000ff", {Bearer(token)}).status, 404);
    // Sent without a token: the log refuses it, while ping answers anyone.
    EXPECT_EQ(http("GET", "/api/v1/uplinks").status, 401);
    EXPECT_EQ(http("HEAD", "/api/v1/ping").status, 200);
}

// Sends 801 uplinks, one more than the log holds, so that exactly the first, up-0000, has to go.
// The 800 left are up-0001 to up-0800, and the page checks below count on these numbers.
TEST_F(NetworkTest, TheLogKeepsTheLatest800AndPagesThem) {
    startServer();
    const std::string token = login();
    ASSERT_TRUE(qim::testing::waitFor([&] {
        return broker->subscribeCount("kesto-lorawan-webui", "application/+/device/+/event/up") >= 1;
    }));
    // In name order, which is the order of the ids, through one connection: a mosquitto_pub per message
    // takes minutes on a loaded machine.
    std::vector<std::string> payloads;
    for (int i = 0; i < 801; ++i) {
        // The zero padding makes text order and number order agree: up-0099 sorts before up-0100,
        // while up-99 would sort after up-100.
        char id[16];
        std::snprintf(id, sizeof(id), "up-%04d", i);
        payloads.push_back(Uplink(kSensorA, id).SerializeAsString());
    }
    ASSERT_TRUE(PublishAll(broker->port(), topic(kSensorA, "up"), payloads));
    // The broker acknowledges a message to its sender without waiting for the server to store it.
    // The last uplink showing up as the newest item is the sign that the log has caught up.
    ASSERT_TRUE(qim::testing::waitFor([&] {
        const json newest = get("/api/v1/uplinks?limit=1", token);
        return newest.size() == 1 && newest[0]["id"] == "up-0800";
    }));
    // A limit of 0 lifts the page size and returns the whole log. Without a limit a page holds 100
    // items, and a larger limit such as 500 is cut to 100 too.
    const json all = get("/api/v1/uplinks?limit=0", token);
    EXPECT_EQ(all.size(), 800u);
    EXPECT_EQ(ById(all, "up-0000"), nullptr);  // the oldest left
    EXPECT_EQ(all.front()["id"], "up-0001");   // sent in the order of the ids
    EXPECT_EQ(get("/api/v1/uplinks", token).size(), 100u);
    EXPECT_EQ(get("/api/v1/uplinks?limit=500", token).size(), 100u);
    // The offset counts from the newest: the last 5 positions are the 5 oldest.
    const json oldest = get("/api/v1/uplinks?limit=10&offset=795", token);
    // Skipping the 795 newest of 800 leaves 5, fewer than the limit of 10. Inside the page the
    // oldest still comes first, so it runs from up-0001 to up-0005; an offset of 800 leaves
    // nothing and gives an empty array.
    ASSERT_EQ(oldest.size(), 5u);
    EXPECT_EQ(oldest.front()["id"], "up-0001");
    EXPECT_EQ(oldest.back()["id"], "up-0005");
    EXPECT_EQ(get("/api/v1/uplinks?offset=800", token), json::array());
}

// Follows one downlink from the queue through sent and unacked to acked, with a second one that
// stays queued, and then clears the log. The steps build on each other: the last check needs the
// first downlink acked and the second still queued.
TEST_F(NetworkTest, DownlinksFromQueuesNotificationsAndAcknowledgements) {
    // Queued before the server starts and never notified over MQTT, so the server can learn of it
    // only by reading the device queues itself.
    const std::string atStart = standIn->addQueueItem(QueueItem(kSensorA, "", true));
    startServer();
    const std::string token = login();
    json list = awaitList("/api/v1/downlinks", token, 1);
    ASSERT_EQ(list.size(), 1u) << list;
    EXPECT_EQ(list[0]["id"], atStart);
    EXPECT_EQ(list[0]["status"], "queued");
    EXPECT_EQ(list[0]["deveui"], kSensorA);
    EXPECT_EQ(list[0]["confirmed"], true);

    // The client connects before the notifications are published, because it has to be listening
    // when the downlink is announced.
    auto client = connect(token);
    ASSERT_TRUE(client->open());
    ASSERT_TRUE(qim::testing::waitFor(
        [&] { return broker->subscribeCount("kesto-lorawan-webui", "bridge/downlink/queued") >= 1; }));
    // A downlink enqueued by another program, notified three times: announced once, by the log, then
    // the device's queue is read about a second after the last of a burst.
    const std::string enqueued = standIn->addQueueItem(QueueItem(kSensorB, "", false));
    // Drops the queue reads made at the start, so that those counted below come from the
    // notifications. It has to stay ahead of the first publish.
    standIn->clearJournal();
    for (int i = 0; i < 3; ++i) {
        publish("bridge/downlink/queued", QueueItem(kSensorB, enqueued, false));
        // Well inside the second that folds a burst, also when a loaded machine delays one of them.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(qim::testing::waitFor([&] { return standIn->callCount(kQueueRead) >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // room for a second read, if any
    // Folded into one read unless a loaded machine spread the notifications over more than the delay
    // that folds them (the folding itself is the event log's own test); never more than one a notice,
    // and only of the device they name.
    const auto reads = standIn->calls(kQueueRead);
    ASSERT_FALSE(reads.empty());
    EXPECT_LE(reads.size(), 3u);
    for (const auto& read : reads) {
        EXPECT_EQ(read.requestAs<api::GetDeviceQueueItemsRequest>()->dev_eui(), kSensorB);
    }
    // The same item notified again, and read back from the queue unchanged, is not announced again.
    const auto frames = client->eventsBeforePong("queued");
    ASSERT_EQ(frames.size(), 1u) << json(frames);
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.value("event", ""), "downlink");
        EXPECT_EQ(frame["data"]["id"], enqueued);
        EXPECT_EQ(frame["data"]["status"], "queued");
    }

    // Sent, then a nack and an ack: acked; a nack after the ack changes nothing.
    integration::TxAckEvent txAck;
    txAck.set_queue_item_id(atStart);
    txAck.mutable_time()->set_seconds(1765800100);
    txAck.mutable_tx_info()->mutable_modulation()->mutable_lora()->set_spreading_factor(10);
    publish(topic(kSensorA, "txack"), txAck);
    // Polls because an event reaches the log through the broker some time after publish returns.
    // False means that the wanted status did not appear in time.
    const auto statusOf = [&](const std::string& want) {
        return qim::testing::waitFor([&] {
            const json downlinks = get("/api/v1/downlinks", token);
            const json* item = ById(downlinks, atStart);
            return item != nullptr && (*item)["status"] == want;
        });
    };
    ASSERT_TRUE(statusOf("sent"));
    // The answer is kept in a variable because ById returns a pointer into it; sent is then a copy
    // of its own.
    const json downlinks = get("/api/v1/downlinks", token);
    ASSERT_NE(ById(downlinks, atStart), nullptr);
    const json sent = *ById(downlinks, atStart);
    EXPECT_EQ(sent["spreadingFactor"], 10);
    EXPECT_TRUE(sent["sentAt"].is_string()) << sent;
    const auto ack = [&](bool acknowledged) {
        integration::AckEvent event;
        event.set_queue_item_id(atStart);
        event.set_acknowledged(acknowledged);
        publish(topic(kSensorA, "ack"), event);
    };
    ack(false);
    EXPECT_TRUE(statusOf("unacked"));
    ack(true);
    EXPECT_TRUE(statusOf("acked"));
    ack(false);
    // The status is acked before and after the late nack, so it cannot show whether the nack has
    // arrived. Waiting for the log line proves that it was handled; without it the next check
    // could pass too early.
    ASSERT_TRUE(qim::testing::waitFor([&] {
        return log().find("but this downlink is already acknowledged, ignoring it") != std::string::npos;
    }));
    EXPECT_TRUE(statusOf("acked"));

    // Clearing keeps what is still in progress.
    publishUplink(Uplink(kSensorA, "dedup-9"));
    awaitList("/api/v1/uplinks", token, 1);
    struct Case {
        const char* name;
        std::string body;
        int status;
        json error;
    };
    // A false clearAll is a readable request with a value that is not accepted and gets code 3
    // naming the field. A missing clearAll gives the same code 8 as text that is not JSON.
    const Case kCases[] = {
        {"false", R"({"clearAll": false})", 400,
         json::parse(
             R"({"code":3,"source":"clearAll","message":"The clearAll field must be set to true to clear network data"})")},
        {"empty object", "{}", 400,
         json::parse(R"({"code":8,"source":"json","message":"The sent clear network model is not valid"})")},
        {"not JSON", "clear", 400,
         json::parse(R"({"code":8,"source":"json","message":"The sent clear network model is not valid"})")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = http("POST", "/api/v1/clear-network-msgs", {Bearer(token)}, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(Body(reply), c.error);
    }
    // None of the refused requests has removed anything.
    EXPECT_EQ(get("/api/v1/uplinks", token).size(), 1u);
    const HttpReply cleared =
        http("POST", "/api/v1/clear-network-msgs", {Bearer(token)}, R"({"clearAll": true})");
    EXPECT_EQ(cleared.status, 204);
    EXPECT_EQ(cleared.body, "");
    EXPECT_EQ(get("/api/v1/uplinks", token), json::array());
    const json kept = get("/api/v1/downlinks", token);
    ASSERT_EQ(kept.size(), 1u) << kept;
    EXPECT_EQ(kept[0]["id"], enqueued);  // still queued; the acked one is gone
}

// A sent downlink that asks for confirmation still waits for the device's answer, so clearing
// keeps it. An unconfirmed one is finished once sent and is removed.
TEST_F(NetworkTest, ConfirmedSentDownlinksSurviveClearing) {
    const std::string confirmed = standIn->addQueueItem(QueueItem(kSensorA, "", true));
    const std::string unconfirmed = standIn->addQueueItem(QueueItem(kSensorB, "", false));
    startServer();
    const std::string token = login();
    ASSERT_EQ(awaitList("/api/v1/downlinks", token, 2).size(), 2u);
    // These events carry the queue item id alone, without time or radio settings, and that is
    // enough to move a downlink to sent.
    for (const auto& [devEui, id] : {std::pair{kSensorA, confirmed}, std::pair{kSensorB, unconfirmed}}) {
        integration::TxAckEvent txAck;
        txAck.set_queue_item_id(id);
        publish(topic(devEui, "txack"), txAck);
    }
    // Both have to be sent before the clearing: a downlink still queued is kept whether confirmed
    // or not, and the list would then hold two items.
    ASSERT_TRUE(qim::testing::waitFor([&] {
        const json list = get("/api/v1/downlinks", token);
        return list.size() == 2 && list[0]["status"] == "sent" && list[1]["status"] == "sent";
    }));
    EXPECT_EQ(http("POST", "/api/v1/clear-network-msgs", {Bearer(token)}, R"({"clearAll": true})").status,
              204);
    const json kept = get("/api/v1/downlinks", token);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["id"], confirmed);
}

// Exports the log twice, empty for the header line and the reply headers, then with one uplink
// whose cells are compared with what was sent and listed.
TEST_F(NetworkTest, ExportOfTheMessagesAsCsv) {
    startServer();
    const std::string token = login();
    const HttpReply empty = http("GET", "/api/v1/network-msgs/export/csv", {Bearer(token)});
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("content-type"), "text/csv");
    EXPECT_EQ(empty.header("content-disposition"), "attachment; filename=network_messages_export.csv");
    ExpectCors(empty);
    ASSERT_FALSE(empty.body.empty());
    // The first line end is also the last character, so there is one line and it is terminated.
    EXPECT_EQ(empty.body.find('\n'), empty.body.size() - 1) << empty.body;  // the header line alone

    ASSERT_TRUE(qim::testing::waitFor([&] {
        return broker->subscribeCount("kesto-lorawan-webui", "application/+/device/+/event/up") >= 1;
    }));
    publishUplink(Uplink(kSensorA, "dedup-csv"));
    const json listed = awaitList("/api/v1/uplinks", token, 1);
    ASSERT_EQ(listed.size(), 1u) << listed;
    const HttpReply full = http("GET", "/api/v1/network-msgs/export/csv", {Bearer(token)});
    ASSERT_EQ(full.status, 200);
    const auto csvFile = root->path() / "export.csv";
    // Written in binary so that Python gets the line ends exactly as the server sent them.
    std::ofstream(csvFile, std::ios::binary) << full.body;
    // Python's csv module, a reader nobody here wrote.
    const std::string cells = Shell(
        "/usr/bin/python3 -c " +
        Quote("import csv, sys\nrows = list(csv.reader(open(sys.argv[1], newline=''), delimiter=';'))\n"
              "print(len(rows), len(rows[1]), rows[1][0], rows[1][1], rows[1][2], rows[1][4], rows[1][7])") +
        " " + Quote(csvFile.string()));
    // Its time as the answers give it.
    ASSERT_TRUE(listed[0]["receivedAt"].is_string()) << listed;
    // Two rows, the header and the uplink, with 12 cells in the second. The cells picked are the
    // DevEUI, the direction, the payload, spreading factor 9 in column 4 and the time in column 7.
    // If Python fails, for instance because the second row is missing, nothing is printed and the
    // comparison fails.
    EXPECT_EQ(cells, std::string("2 12 ") + kSensorA + " uplink 0102ab 9 " +
                         listed[0]["receivedAt"].get<std::string>() + "\n");
}

// Sends valid and invalid settings one after the other and looks at the reply, the stored values
// and the reboot mark.
TEST_F(NetworkTest, NetworkConfigurationIsStoredAndMarksTheReboot) {
    startServer();
    const std::string token = login();
    // The settings as they stand before any request has changed them; each stored list below is a
    // change from these.
    EXPECT_EQ(
        get("/api/v1/network-config", token),
        json::parse(
            R"({"dhcp":true,"ipAddress":"192.168.1.100","subnetMask":"255.255.255.0","gateway":"192.168.1.1"})"));
    // Connected before the first PUT, since the reboot mark is pushed when that request succeeds.
    auto client = connect(token);
    ASSERT_TRUE(client->open());

    struct Case {
        const char* name;
        std::string body;
        int status;
        json reply;
        std::vector<std::string> stored;  // dhcp, ip, mask, gateway afterwards
    };
    const std::string invalid =
        R"({"code":8,"source":"json","message":"Network configuration request is not valid."})";
    const Case kCases[] = {
        {"static",
         R"({"dhcp":false,"ipAddress":"10.0.0.5","subnetMask":"255.0.0.0","gateway":"10.0.0.1"})",
         200,
         json::parse(
             R"({"dhcp":false,"ipAddress":"10.0.0.5","subnetMask":"255.0.0.0","gateway":"10.0.0.1"})"),
         {"0", "10.0.0.5", "255.0.0.0", "10.0.0.1"}},
        {"dhcp alone keeps the static address",
         R"({"dhcp":true,"ipAddress":"10.9.9.9"})",
         200,
         json::parse(R"({"dhcp":true})"),
         {"1", "10.0.0.5", "255.0.0.0", "10.0.0.1"}},
        {"static without address",
         R"({"dhcp":false})",
         400,
         json::parse(invalid),
         {"1", "10.0.0.5", "255.0.0.0", "10.0.0.1"}},
        {"gateway part 256",
         R"({"dhcp":false,"ipAddress":"10.0.0.5","subnetMask":"255.0.0.0","gateway":"10.0.0.256"})",
         400,
         json::parse(invalid),
         {"1", "10.0.0.5", "255.0.0.0", "10.0.0.1"}},
        {"dhcp as text",
         R"({"dhcp":"true"})",
         400,
         json::parse(invalid),
         {"1", "10.0.0.5", "255.0.0.0", "10.0.0.1"}},
        {"not JSON", "dhcp", 400, json::parse(invalid), {"1", "10.0.0.5", "255.0.0.0", "10.0.0.1"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = http("PUT", "/api/v1/network-config", {Bearer(token)}, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(Body(reply), c.reply);
        // Read from the database file and not through the API, so that a value the server merely
        // remembers would not pass.
        EXPECT_EQ((std::vector<std::string>{
                      storedConf("network.dhcp.enabled"), storedConf("network.static.ip"),
                      storedConf("network.static.mask"), storedConf("network.static.gateway")}),
                  c.stored);
    }
    // The first success raised the reboot mark and pushed it once.
    const auto frames = client->eventsBeforePong("config");
    // Two requests succeeded, but the mark was already set at the second, so there is one frame
    // and not two.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["event"], "globalInfo");
    EXPECT_EQ(frames[0]["data"]["rebootStatus"], "needed");
    EXPECT_EQ(get("/api/v1/global-info", token)["rebootStatus"], "needed");
}

TEST_F(NetworkTest, AFailedTransactionChangesNothing) {
    startServer();
    const std::string token = login();
    // The last item of the write is gone: the whole write rolls back.
    Shell("sqlite3 " + Quote(foundation::constants::ConfDbFolder() + "/configuration.db") +
          " \"DELETE FROM settings WHERE key = 'network.static.gateway'\"");
    const HttpReply reply =
        http("PUT", "/api/v1/network-config", {Bearer(token)},
             R"({"dhcp":false,"ipAddress":"10.0.0.5","subnetMask":"255.0.0.0","gateway":"10.0.0.1"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(
        Body(reply),
        json::parse(R"({"code":500,"message":"Failed to apply network configuration to ConfManager."})"));
    EXPECT_EQ(storedConf("network.dhcp.enabled"), "1");
    EXPECT_EQ(storedConf("network.static.ip"), "192.168.1.100");
    EXPECT_EQ(storedConf("network.static.mask"), "255.255.255.0");
    // As nothing was changed, no reboot is asked for.
    EXPECT_EQ(get("/api/v1/global-info", token)["rebootStatus"], "notNeeded");
}

}  // namespace
}  // namespace qim::panel::testing
