// Uplinks from the broker to the register store: 1000 sensors of 20 registers on a fresh root, a real
// mosquitto broker, the stand-in ChirpStack (for the connection's start only) and the bridge core as
// core-gate runs it (the uplinks handed from the MQTT thread to the intake's store thread). Prints the
// uplinks processed per second (with a bounded number in flight, as the broker would otherwise drop what the
// intake cannot take yet), the same for uplinks handed straight to the intake's store thread (the intake
// without the broker's hops), both against SQLite's own rate on the same file, and the median and
// 99th-percentile time from publishing one uplink to receiving its "bridge/regs/updated". The log levels are
// the shipped ones (INFO, traffic lines at DEBUG), and every uplink gets core-gate's DEBUG traffic line on
// standard output as it is handed over. The log goes into a pipe that a process reads line by line, as the
// service manager's journal does (into journal.log of the root); the figures go to the bench's own standard
// output, with the wake-ups per second of the console writer and the reader's per 1000 uplinks.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "bridge/core/BridgeCoreManager.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/BridgeUplinkQueue.h"
#include "bridge/core/BridgeUplinkService.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/model/DeviceType.h"
#include "bridge/model/RegisterModel.h"
#include "bridge/model/RegisterValue.h"
#include "bridge/model/RegisterValueUnit.h"
#include "foundation/base/Constants.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/TrafficLogger.h"
#include "foundation/mqtt/ChirpStackMqttManager.h"
#include "foundation/mqtt/MqttManager.h"
#include "integration/integration.pb.h"
#include "testing/JournalReader.h"
#include "testing/MosquittoBroker.h"
#include "testing/TempRoot.h"
#include "tools/chirpstack-standin/ChirpStackStandIn.h"

namespace {

using namespace qim;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 1000;
constexpr int kRegisters = 20;
constexpr int kThroughputRounds = 10;
constexpr int kInFlight = 200;
constexpr int kLatencySamples = 1000;
constexpr auto kWaitLimit = std::chrono::seconds(30);
const char* const kToken = "uplink-bench-token";

// The bench's own standard output and error; the log's are the journal's pipe.
std::FILE* report = stdout;
std::FILE* failures = stderr;

std::string devEuiOf(int i) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016x", 0x7000 + i);
    return text;
}

// Counts the "bridge/regs/updated" messages and keeps the arrival time of each, by its first id.
class Replies {
public:
    void onMessage(const void* payload, int length) {
        const auto ids = bridge::core::BridgeEventManager::DecodeRegisterIds(payload, length);
        std::lock_guard lock(mutex_);
        ++count_;
        if (ids && !ids->empty()) {
            last_[ids->front()] = Clock::now();
        }
        changed_.notify_all();
    }
    bool waitCount(long target) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [&] { return count_ >= target; });
    }
    bool waitOutstanding(long published, long limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [&] { return published - count_ < limit; });
    }
    long count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    Clock::time_point arrival(int64_t firstId) const {
        std::lock_guard lock(mutex_);
        return last_.at(firstId);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    long count_ = 0;
    std::map<int64_t, Clock::time_point> last_;
};

// SQLite's own rate on the same file, as the reference the intake is measured against: per uplink one
// IMMEDIATE transaction of 20 prepared single-row UPDATEs of one sensor's registers (statement prepared
// once), with the store's pragmas, on a connection of its own while the bridge is idle.
double sqliteReferenceRate(const std::vector<std::vector<int64_t>>& ids) {
    SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db", SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    for (const char* pragma : {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 1000;",
                               "PRAGMA journal_size_limit = 5242880;", "PRAGMA cache_size = -2000;",
                               "PRAGMA synchronous = NORMAL;", "PRAGMA foreign_keys = ON;"}) {
        db.exec(pragma);
    }
    SQLite::Statement update(db, "UPDATE regs SET value = $new_value WHERE id = $id;");
    const auto start = Clock::now();
    long transactions = 0;
    for (int round = 0; round < kThroughputRounds; ++round) {
        for (const auto& device : ids) {
            SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
            for (std::size_t r = 0; r < device.size(); ++r) {
                update.reset();
                update.bind("$new_value", 1e6 + round * 100.0 + static_cast<double>(r));
                update.bind("$id", static_cast<int64_t>(device[r]));
                update.exec();
            }
            transaction.commit();
            ++transactions;
        }
    }
    return static_cast<double>(transactions) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    testing::TempRoot root;
    // Before any thread starts: the reader is forked. Kept to the process's end, whose exit closes the
    // pipe's last writing end.
    static const auto* journal = new testing::JournalReader(root.path() / "journal.log");
    report = ::fdopen(::dup(STDOUT_FILENO), "w");
    failures = ::fdopen(::dup(STDERR_FILENO), "w");
    if (!journal->started() || report == nullptr || failures == nullptr ||
        ::dup2(journal->writeFd(), STDOUT_FILENO) < 0 || ::dup2(journal->writeFd(), STDERR_FILENO) < 0) {
        std::fprintf(stderr, "journal reader not started\n");
        return 1;
    }
    testing::MosquittoBroker broker(testing::MosquittoBroker::Sessions::LostAtRestart,
                                    testing::MosquittoBroker::Logging::WithoutPackets);
    testing::ChirpStackStandIn standIn(kToken);
    if (!standIn.start()) {
        std::fprintf(failures, "stand-in ChirpStack did not start\n");
        return 1;
    }
    api::Tenant tenant;
    tenant.set_name("ChirpStack");
    standIn.addTenant(tenant);

    logger::LoggerManager loggers(4);
    loggers.init();
    loggers.setDefaultVerbosity(2);
    loggers.setTagVerbosity("traffic", 1);

    bridge::core::ChirpStackSettings settings;
    settings.uri = standIn.target();
    settings.apiToken = kToken;
    bridge::core::ChirpStackManager chirp(loggers, settings);
    chirp.init();

    const foundation::MqttSettings mqttSettings{"127.0.0.1", broker.port(), 2};
    foundation::MqttManager mqtt(mqttSettings, loggers, "bench-core-gate");
    foundation::ChirpStackMqttManager chirpMqtt(loggers, mqtt);
    bridge::core::BridgeEventManager events(loggers, mqtt);
    bridge::core::ChirpStackBridgeManager chirpBridge(loggers, chirp, events);
    bridge::core::BridgeCoreManager core(loggers, events, chirpBridge);
    if (!core.init()) {
        std::fprintf(failures, "bridge core did not start\n");
        return 1;
    }
    const auto& store = core.getBridgeDbManager();

    // 1000 sensors of 20 NUMBER registers, written directly.
    std::vector<std::vector<int64_t>> ids(kDevices);
    const bool seeded = store.protectMultipleRequest(
        [&](const qim::bridge::db::BridgeDbTransaction& tx) {
            for (int d = 0; d < kDevices; ++d) {
                const std::string devEui = devEuiOf(d);
                const bool own = d < kDevices / 2;
                const auto type = own ? bridge::model::DeviceType(bridge::model::DeviceType::TAVRIN)
                                      : bridge::model::DeviceType(bridge::model::DeviceType::THIRD_PARTY);
                if (!store.devicesService().addDevice(tx, devEui, type)) {
                    return false;
                }
                for (int r = 0; r < kRegisters; ++r) {
                    const bridge::model::RegisterModel reg(devEui, "v" + std::to_string(r), false, false,
                                                           bridge::model::RegisterValue(-1.0), "value",
                                                           bridge::model::RegisterValueUnit());
                    const auto id = store.regsService().insertRegister(tx, reg);
                    if (!id) {
                        return false;
                    }
                    ids[d].push_back(*id);
                }
            }
            return true;
        },
        "seedBench");
    if (!seeded) {
        std::fprintf(failures, "register store not seeded\n");
        return 1;
    }

    foundation::MqttManager client(mqttSettings, loggers, "bench-client");
    if (!mqtt.init() || !mqtt.start() || !client.init() || !client.start()) {
        std::fprintf(failures, "MQTT clients did not start\n");
        return 1;
    }
    // As core-gate takes them: handed from the MQTT thread to the intake's store thread.
    const auto intakeLogger = loggers.createSubLogger("chirp/evts", 0);
    const logger::TrafficLogger traffic(*intakeLogger, {"chirp/evts", "lora"}, 1);
    bridge::core::BridgeUplinkQueue uplinks(*intakeLogger, core.getBridgeManager().getUplinkService());
    if (!uplinks.start()) {
        std::fprintf(failures, "uplink store thread did not start\n");
        return 1;
    }
    // core-gate's traffic line of an uplink, then the hand-over.
    auto handOver = [&traffic, &uplinks](integration::UplinkEvent&& event) {
        traffic.debug() << "Uplink event received devEui:" << event.device_info().dev_eui()
                        << ", fPort:" << event.f_port() << ", confirmed:" << (event.confirmed() ? 1 : 0)
                        << ", payloadSize:" << event.data().size() << "B";
        uplinks.submit(std::move(event));
    };
    Replies replies;
    const auto deadline = Clock::now() + kWaitLimit;
    bool subscribed = false;
    while (!subscribed && Clock::now() < deadline) {
        subscribed =
            chirpMqtt
                .subscribeToEventTopic<integration::UplinkEvent>(
                    "application/+/device/+/event/up",
                    [&handOver](const integration::UplinkEvent& e) { handOver(integration::UplinkEvent(e)); })
                .has_value();
        if (!subscribed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    subscribed = subscribed &&
                 client
                     .subscribe(bridge::core::kRegsUpdatedTopic,
                                [&replies](const char*, const void* p, int n) { replies.onMessage(p, n); })
                     .has_value();
    while (subscribed && Clock::now() < deadline &&
           (broker.subscribeCount("bench-core-gate", "application/+/device/+/event/up") == 0 ||
            broker.subscribeCount("bench-client", bridge::core::kRegsUpdatedTopic) == 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!subscribed) {
        std::fprintf(failures, "subscriptions not made\n");
        return 1;
    }

    const std::string application = chirp.getApplicationId();
    long published = 0;
    int round = 0;
    // Every uplink changes all 20 values of its sensor.
    auto uplinkOf = [&](int d) {
        integration::UplinkEvent event;
        event.mutable_device_info()->set_dev_eui(devEuiOf(d));
        event.set_f_port(2);
        event.mutable_time()->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
        auto* gw = event.add_rx_info();
        gw->set_rssi(-90);
        gw->set_snr(5.0F);
        auto& fields = *event.mutable_object()->mutable_fields();
        for (int r = 0; r < kRegisters; ++r) {
            fields["v" + std::to_string(r)].set_number_value(round * 100.0 + r);
        }
        return event;
    };
    auto publish = [&](int d) {
        const std::string bytes = uplinkOf(d).SerializeAsString();
        const std::string topic = "application/" + application + "/device/" + devEuiOf(d) + "/event/up";
        ++published;
        return client.publish(topic, bytes.data(), static_cast<int>(bytes.size()));
    };

    const auto logAtStart = journal->sample(::getpid());
    const auto start = Clock::now();
    for (round = 0; round < kThroughputRounds; ++round) {
        for (int d = 0; d < kDevices; ++d) {
            if (!replies.waitOutstanding(published, kInFlight) || !publish(d)) {
                std::fprintf(failures, "uplinks stalled after %ld\n", published);
                return 1;
            }
        }
    }
    if (!replies.waitCount(published)) {
        std::fprintf(failures, "only %ld of %ld uplinks processed\n", replies.count(), published);
        return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = static_cast<double>(published) / seconds;
    const std::string brokerLog = testing::JournalReader::Rates(logAtStart, journal->sample(::getpid()),
                                                                static_cast<double>(published), "uplinks");
    std::fprintf(report,
                 "uplinks processed: %ld in %.3f s: %.0f uplinks/s (%d sensors x %d registers, at most %d in "
                 "flight)\n",
                 published, seconds, rate, kDevices, kRegisters, kInFlight);

    // The intake without the broker's hops: the same uplinks handed straight to the store thread, as
    // core-gate's MQTT thread hands them over once it has parsed them. Its announcements still go out.
    std::vector<integration::UplinkEvent> direct;
    direct.reserve(static_cast<std::size_t>(kThroughputRounds) * kDevices);
    for (int r = 0; r < kThroughputRounds; ++r, ++round) {
        for (int d = 0; d < kDevices; ++d) {
            direct.push_back(uplinkOf(d));
        }
    }
    const auto storedBefore = uplinks.storedCount();
    const auto logAtDirect = journal->sample(::getpid());
    const auto directStart = Clock::now();
    for (auto& event : direct) {
        handOver(std::move(event));
    }
    while (uplinks.storedCount() - storedBefore < direct.size() && Clock::now() - directStart < kWaitLimit) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double directRate = static_cast<double>(uplinks.storedCount() - storedBefore) /
                              std::chrono::duration<double>(Clock::now() - directStart).count();
    const std::string directLog = testing::JournalReader::Rates(
        logAtDirect, journal->sample(::getpid()), static_cast<double>(direct.size()), "uplinks");
    if (!replies.waitCount(published + static_cast<long>(direct.size()))) {
        std::fprintf(failures, "the uplinks handed over directly were not all announced\n");
        return 1;
    }
    published += static_cast<long>(direct.size());

    const double reference = sqliteReferenceRate(ids);
    std::fprintf(report, "SQLite alone, one transaction of %d prepared single-row UPDATEs: %.0f per s\n",
                 kRegisters, reference);
    std::fprintf(report, "intake through the broker: %.2fx SQLite's rate; %s\n", rate / reference,
                 brokerLog.c_str());
    std::fprintf(
        report,
        "intake with uplinks handed straight to its store thread: %.0f uplinks/s, %.2fx SQLite's rate; %s\n",
        directRate, directRate / reference, directLog.c_str());

    std::vector<double> latencies;
    for (int i = 0; i < kLatencySamples; ++i, ++round) {
        const int d = i % kDevices;
        const long before = replies.count();
        const auto sent = Clock::now();
        if (!publish(d) || !replies.waitCount(before + 1)) {
            std::fprintf(failures, "no reply to uplink %d\n", i);
            return 1;
        }
        latencies.push_back(
            std::chrono::duration<double, std::milli>(replies.arrival(ids[d].front()) - sent).count());
    }
    std::sort(latencies.begin(), latencies.end());
    std::fprintf(report, "publish to bridge/regs/updated over %d uplinks: median %.3f ms, p99 %.3f ms\n",
                 kLatencySamples, latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]);

    client.stop();
    uplinks.stop();
    mqtt.stop();
    standIn.stop();
    return 0;
}
