// Load driver for panel-server's live channel: the real program on a temporary root with a bridge
// database of 1000 sensors of 20 registers, two websocket clients (Debian's websocket-client module) and
// a publisher on the broker (libmosquitto). Prints the median and 99th-percentile time from publishing
// "bridge/regs/updated" with one sensor's 20 ids to the "modbusRegisterValue" frame, from publishing an
// uplink event to the "uplink" frame, and the uplink rate the log sustains. The times include the
// client's own reading and printing of the frame. Run by hand:
//   panel_server_ws_bench      (GW_BENCH_ROUNDS, GW_BENCH_UPLINKS change the load)
#include <mosquitto.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "apps/panel-server/tests/PanelServerFixture.h"
#include "apps/panel-server/tests/WsClient.h"
#include "foundation/base/Constants.h"
#include "integration/integration.pb.h"
#include "testing/WaitFor.h"

namespace qim::panel::testing {
namespace {

using Clock = std::chrono::steady_clock;

int EnvOr(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// A publisher of our own on the test broker, so that the clock starts at the publish call.
class Publisher {
public:
    explicit Publisher(int port) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new("ws-bench-publisher", true, nullptr);
        connected_ = mosquitto_connect(mosq_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
                     mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
    }
    ~Publisher() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
        mosquitto_lib_cleanup();
    }
    bool connected() const { return connected_; }
    void publish(const std::string& topic, const std::string& bytes) const {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(bytes.size()), bytes.data(), 1,
                          false);
    }

private:
    mosquitto* mosq_ = nullptr;
    bool connected_ = false;
};

std::string PackedIds(const std::vector<std::int64_t>& ids) {
    std::string bytes;
    for (std::int64_t id : ids) {
        for (int i = 0; i < 8; ++i) {
            bytes.push_back(static_cast<char>((static_cast<std::uint64_t>(id) >> (8 * i)) & 0xff));
        }
    }
    return bytes;
}

void PrintTimes(const std::string& title, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        std::cout << "== " << title << ": no samples" << std::endl;
        return;
    }
    const auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    };
    std::printf("== %s: %zu samples, median %.2f ms, p99 %.2f ms, max %.2f ms\n", title.c_str(), ms.size(),
                at(0.5), at(0.99), ms.back());
}

class WsBench : public PanelServerTest {
protected:
    // 1000 sensors of 20 registers, each with a Modbus word and a BACnet object; the ids per sensor.
    std::vector<std::vector<std::int64_t>> seed() const {
        SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db",
                            SQLite::OPEN_READWRITE);
        db.setBusyTimeout(10000);
        SQLite::Transaction tx(db);
        SQLite::Statement device(
            db, "INSERT INTO devices (dev_eui, is_tavrin, dev_idx_in_brand) VALUES (?, ?, ?)");
        SQLite::Statement reg(
            db, "INSERT INTO regs (dev_eui, codec_key, value_type, value, name) VALUES (?, ?, 1, ?, ?)");
        SQLite::Statement modbus(
            db,
            "INSERT INTO modbus_regs (reg_id, modbus_reg_addr, factor, numeric_type) VALUES (?, ?, 1, 1)");
        SQLite::Statement bacnet(db,
                                 "INSERT INTO bacnet_regs (reg_id, object_type, object_index_in_device, "
                                 "object_index_global) VALUES (?, 2, ?, ?)");
        std::vector<std::vector<std::int64_t>> ids(1000);
        for (int d = 0; d < 1000; ++d) {
            char devEui[17];
            std::snprintf(devEui, sizeof(devEui), "70b3d57e%08x", d);
            device.bind(1, devEui);
            device.bind(2, d < 500 ? 1 : 0);
            device.bind(3, d % 500);
            device.exec();
            device.reset();
            for (int r = 0; r < 20; ++r) {
                const std::string key = "field" + std::to_string(r);
                reg.bind(1, devEui);
                reg.bind(2, key);
                reg.bind(3, r * 3 + d % 7);
                reg.bind(4, key);
                reg.exec();
                reg.reset();
                const std::int64_t id = db.getLastInsertRowid();
                ids[d].push_back(id);
                modbus.bind(1, id);
                modbus.bind(2, (d * 20 + r) % 65536);
                modbus.exec();
                modbus.reset();
                bacnet.bind(1, id);
                bacnet.bind(2, r);
                bacnet.bind(3, d * 20 + r);
                bacnet.exec();
                bacnet.reset();
            }
        }
        tx.commit();
        return ids;
    }

    // The next text frame of the named event; nothing when none came in time.
    static bool awaitEvent(WsClient& client, const std::string& name, const std::string& marker = {}) {
        while (true) {
            const auto line = client.next(std::chrono::seconds(10));
            if (!line) {
                return false;
            }
            if (line->find("\"event\":\"" + name + "\"") != std::string::npos &&
                (marker.empty() || line->find(marker) != std::string::npos)) {
                return true;
            }
        }
    }
};

TEST_F(WsBench, RegisterValuesAndUplinksToTwoClients) {
    startServer();
    const auto ids = seed();
    const std::string token = login();
    const std::string wsUrl = "ws://127.0.0.1:" + std::to_string(port) + "/ws/v1";
    WsClient first(wsUrl, {"Authorization: Bearer " + token});
    WsClient second(wsUrl, {"Authorization: Bearer " + token});
    ASSERT_TRUE(first.open() && second.open());
    ASSERT_TRUE(qim::testing::waitFor(
        [&] { return broker->subscribeCount("kesto-lorawan-webui", "bridge/regs/updated") >= 1; }));
    Publisher publisher(broker->port());
    ASSERT_TRUE(publisher.connected());

    const int rounds = EnvOr("GW_BENCH_ROUNDS", 200);
    std::vector<double> regTimes;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        publisher.publish("bridge/regs/updated", PackedIds(ids[(i * 37) % 1000]));
        ASSERT_TRUE(awaitEvent(first, "modbusRegisterValue"));
        regTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ASSERT_TRUE(awaitEvent(first, "bacnetRegisterValue"));
        ASSERT_TRUE(awaitEvent(second, "modbusRegisterValue"));
        ASSERT_TRUE(awaitEvent(second, "bacnetRegisterValue"));
    }
    PrintTimes("bridge/regs/updated (20 ids of 20000) to modbusRegisterValue", regTimes);

    const std::string topic = "application/bench/device/70b3d57e00000001/event/up";
    const auto uplink = [](const std::string& id) {
        integration::UplinkEvent event;
        event.set_deduplication_id(id);
        event.mutable_device_info()->set_dev_eui("70b3d57e00000001");
        event.set_data(std::string("\x01\x02\x03\x04", 4));
        (*event.mutable_object()->mutable_fields())["temperature"].set_number_value(21.5);
        event.add_rx_info()->set_rssi(-80);
        return event.SerializeAsString();
    };
    std::vector<double> upTimes;
    for (int i = 0; i < rounds; ++i) {
        const std::string id = "lat-" + std::to_string(i);
        const auto start = Clock::now();
        publisher.publish(topic, uplink(id));
        ASSERT_TRUE(awaitEvent(first, "uplink", "\"" + id + "\""));
        upTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ASSERT_TRUE(awaitEvent(second, "uplink", "\"" + id + "\""));
    }
    PrintTimes("uplink event to uplink frame", upTimes);

    // As fast as the publisher goes: the rate at which the last one is in the log and pushed. The burst
    // stays below the broker's queue of 1000 messages per client, which would drop the rest.
    const int count = EnvOr("GW_BENCH_UPLINKS", 900);
    std::vector<std::string> payloads;
    for (int i = 0; i < count; ++i) {
        payloads.push_back(uplink("rate-" + std::to_string(i)));
    }
    const auto start = Clock::now();
    for (const auto& payload : payloads) {
        publisher.publish(topic, payload);
    }
    ASSERT_TRUE(awaitEvent(first, "uplink", "\"rate-" + std::to_string(count - 1) + "\""));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("== uplink rate: %d uplinks logged and pushed to two clients in %.2f s, %.0f uplinks/s\n",
                count, seconds, count / seconds);
    const HttpReply newest = http("GET", "/api/v1/uplinks?limit=1", {"Authorization: Bearer " + token});
    EXPECT_NE(newest.body.find("rate-" + std::to_string(count - 1)), std::string::npos);
}

}  // namespace
}  // namespace qim::panel::testing
