// A burst of COV notifications through the whole gateway: the real bacnet-gate in device mode with
// --devices sensors of --registers Analog Inputs, --subscriptions subscriptions in each virtual device
// (its Analog Inputs in turn, one process identifier per turn), all from one subscriber on the other
// side of the namespace pair whose socket keeps the default receive buffer. Then every register gets a
// new value at once and one "bridge/regs/updated" names them all, as a periodic refresh of the
// time-dependent registers does. Meanwhile a second client reads the gateway's Object_Name with
// ReadProperty, a request a millisecond after the last answer. Prints the burst's duration (from the
// update to the last notification), the notifications received of those due, the datagrams the
// subscriber's full buffer dropped, and the median, 99th percentile and slowest of the reads sent during
// the burst beside the same reads without a burst, in the same run. Needs root.
// Usage: bacnet_gate_cov_burst_bench [--devices N] [--registers N] [--subscriptions N] [--bursts N]

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "apps/bacnet-gate/bench/GateBench.h"
#include "bacnet/stack/Stack.h"
#include "bacnet/stack/bench/BipClient.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/db/BridgeDbManager.h"
#include "foundation/base/Constants.h"

namespace gate = qim::bacnetgate::testing;
namespace gb = qim::bacnetgate::bench;
using bacnet::bench::Clock;

namespace {

// Counts the subscriptions notified with the awaited value (none: any value), and when the last of
// them came.
class Subscriber {
public:
    explicit Subscriber(bacnet::bench::BipClient& link) : link_(link), thread_([this] { run(); }) {}
    ~Subscriber() {
        stop_ = true;
        thread_.join();
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    void await(std::optional<float> value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = value;
        heard_.clear();
    }
    size_t heard() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_.size();
    }
    bool heardOf(uint32_t device, uint32_t analogInput, uint32_t process) {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_.count({device, analogInput, process}) != 0;
    }
    Clock::time_point last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }

private:
    void run() {
        while (!stop_) {
            const auto apdu = link_.nextApdu(Clock::now() + std::chrono::milliseconds(100));
            const auto n = apdu ? gb::DecodeNotification(*apdu) : std::nullopt;
            if (!n) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            if ((!value_ || n->value == *value_) &&
                heard_.emplace(n->device, n->analogInput, n->process).second) {
                last_ = Clock::now();
            }
        }
    }

    bacnet::bench::BipClient& link_;
    std::mutex mutex_;
    std::optional<float> value_;
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> heard_;
    Clock::time_point last_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Read {
    Clock::time_point sent;
    double ms;
};
// ReadProperty of the gateway's Object_Name, one a millisecond after the last answer, while `run` is
// set; when each was sent and its latency.
std::vector<Read> Reads(bacnet::bench::BipClient& link, const std::atomic<bool>& run) {
    std::vector<Read> ms;
    uint8_t invoke = 0;
    const uint32_t device = gate::GateNetnsRig::kGatewayInstance;
    while (run) {
        ++invoke;
        const uint8_t npdu[] = {0x01,
                                0x04,
                                0x02,
                                0x75,
                                invoke,
                                bacnet::SERVICE_CONFIRMED_READ_PROPERTY,
                                0x0c,
                                0x02,
                                static_cast<uint8_t>(device >> 16),
                                static_cast<uint8_t>(device >> 8),
                                static_cast<uint8_t>(device),
                                0x19,
                                bacnet::PROP_OBJECT_NAME};
        const auto t0 = Clock::now();
        link.sendNpdu(npdu);
        while (auto apdu = link.nextApdu(t0 + std::chrono::seconds(5))) {
            if (apdu->size() >= 2 && (*apdu)[0] == 0x30 && (*apdu)[1] == invoke) {
                ms.push_back({t0, std::chrono::duration<double, std::milli>(Clock::now() - t0).count()});
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ms;
}

// The datagrams that found a full receive buffer in the client's namespace so far (RcvbufErrors).
unsigned long ReceiveBufferDrops(const std::string& clientNamespace) {
    unsigned long drops = 0;
    std::thread([&] {
        if (!gate::EnterNetworkNamespace(clientNamespace)) return;
        std::ifstream snmp("/proc/thread-self/net/snmp");
        std::string names;
        std::string values;
        while (std::getline(snmp, names) && std::getline(snmp, values)) {
            if (names.rfind("Udp: ", 0) != 0) continue;
            std::istringstream n(names);
            std::istringstream v(values);
            std::string name;
            std::string value;
            while (n >> name && v >> value) {
                if (name == "RcvbufErrors") drops = std::stoul(value);
            }
        }
    }).join();
    return drops;
}

bool WaitHeard(Subscriber& subscriber, size_t due, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    size_t heard = 0;
    auto progress = Clock::now();
    while (Clock::now() < until && (heard = subscriber.heard()) < due) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (subscriber.heard() != heard) {
            progress = Clock::now();
        } else if (Clock::now() - progress > std::chrono::seconds(3)) {
            break;  // nothing more comes
        }
    }
    return subscriber.heard() >= due;
}

}  // namespace

int main(int argc, char** argv) {
    const gb::Options options(argc, argv);
    const unsigned devices = options.number("--devices", 100);
    const unsigned registers = options.number("--registers", 20);
    const unsigned perDevice = std::min(options.number("--subscriptions", 128), 128U);
    const unsigned bursts = options.number("--bursts", 3);
    gate::GateNetnsRig rig(gate::GateNetnsRig::Mode::Device, "bgb", 2);
    if (!rig.failure().empty() || !gb::CreateLoadSensors(rig, devices, 0, registers) ||
        !rig.startGate(std::chrono::minutes(10))) {
        std::fprintf(stderr, "burst bench: %s\n", rig.failure().c_str());
        return 1;
    }
    // Per sensor its Analog Inputs' numbers in the device, and every register id.
    const auto& regs = rig.bridge().core->getBridgeDbManager().bacnetRegsService();
    std::vector<std::vector<uint32_t>> inputs(devices);
    std::vector<std::int64_t> ids;
    for (unsigned n = 0; n < devices; ++n) {
        const auto rows = regs.getRegisters(gb::LoadSensorEui(true, n));
        for (const auto& row : rows ? *rows : std::vector<qim::bridge::model::BacnetRegModel>{}) {
            if (row.getCodecKey().rfind("value", 0) == 0) {
                inputs[n].push_back(static_cast<uint32_t>(row.getObjectIndexInDevice()));
                ids.push_back(row.getId());
            }
        }
        if (inputs[n].empty()) {
            std::fprintf(stderr, "burst bench: no Analog Input for sensor %u\n", n);
            return 1;
        }
    }
    // Both clients' sockets are made in the client's namespace and stay there.
    std::unique_ptr<bacnet::bench::BipClient> subscriberLink;
    std::unique_ptr<bacnet::bench::BipClient> readerLink;
    std::thread([&] {
        gate::EnterNetworkNamespace(rig.pair().clientNamespace());
        for (auto* link : {&subscriberLink, &readerLink}) {
            *link = std::make_unique<bacnet::bench::BipClient>(::qim::testing::NetnsPair::kServerIp,
                                                               gate::GateNetnsRig::kPort,
                                                               ::qim::testing::NetnsPair::kClientIp);
        }
    }).join();
    Subscriber subscriber(*subscriberLink);

    // The subscriptions, at a pace their first notifications can follow.
    const size_t due = static_cast<size_t>(devices) * perDevice;
    subscriber.await(std::nullopt);
    const auto t0 = Clock::now();
    // A request that the gateway's socket had no room for is sent again (a renewal changes nothing).
    unsigned sent = 0;
    for (int pass = 0; pass < 5 && subscriber.heard() < due; ++pass) {
        for (unsigned n = 0; n < devices; ++n) {
            const auto& objects = inputs[n];
            const uint32_t device = gate::GateNetnsRig::kGatewayInstance + 1 + n;
            for (unsigned k = 0; k < perDevice; ++k) {
                const uint32_t object = objects[k % objects.size()];
                const uint32_t process = 1 + k / static_cast<unsigned>(objects.size());
                if (subscriber.heardOf(device, object, process)) continue;
                gb::SubscribeCov(*subscriberLink, true, device, object, process, false,
                                 static_cast<uint8_t>(++sent));
                if (sent % 32 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(8));
            }
        }
        WaitHeard(subscriber, due, std::chrono::seconds(120));
    }
    if (subscriber.heard() < due) {
        std::fprintf(stderr, "burst bench: %zu of %zu first notifications\n", subscriber.heard(), due);
        return 1;
    }
    std::fprintf(stderr,
                 "%zu subscriptions (%zu requests sent again) and their first notifications in %.1f s\n", due,
                 sent - due, std::chrono::duration<double>(Clock::now() - t0).count());

    SQLite::Database store(qim::foundation::constants::BridgeDbFolder() + "/core-gate.db",
                           SQLite::OPEN_READWRITE);
    std::printf(
        "COV burst: %u virtual devices x %u subscriptions (%zu notifications per burst), one subscriber "
        "with the default socket buffer; ReadProperty of the gateway's Object_Name meanwhile\n",
        devices, perDevice, due);
    std::printf("%-8s %10s %12s %14s %10s %16s %16s %14s\n", "burst", "duration s", "received",
                "buffer drops", "reads", "read median ms", "read p99 ms", "read max ms");
    int status = 0;
    for (unsigned b = 0; b <= bursts; ++b) {
        // Burst 0: the reads alone, the reference.
        const bool reference = b == 0;
        const auto value = static_cast<float>(1000 + b);
        std::atomic<bool> reading{true};
        std::vector<Read> reads;
        std::thread reader([&] { reads = Reads(*readerLink, reading); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        double duration = 0;
        size_t heard = 0;
        Clock::time_point from = Clock::now();
        Clock::time_point until = Clock::time_point::max();
        const unsigned long dropsBefore = ReceiveBufferDrops(rig.pair().clientNamespace());
        if (reference) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
        } else {
            subscriber.await(value);
            store.exec("UPDATE regs SET value = " + std::to_string(static_cast<int>(value)) +
                       " WHERE codec_key LIKE 'value%'");
            const auto start = Clock::now();
            if (!rig.bridge().events->publishRegistersUpdate(ids)) {
                std::fprintf(stderr, "burst bench: the update was not published\n");
                status = 1;
            }
            if (!WaitHeard(subscriber, due, std::chrono::seconds(120))) status = 1;
            heard = subscriber.heard();
            from = start;
            until = subscriber.last();
            duration = std::chrono::duration<double>(until - start).count();
        }
        reading = false;
        reader.join();
        // The reads sent while the burst went out.
        std::vector<double> during;
        for (const auto& r : reads) {
            if (r.sent >= from && r.sent <= until) during.push_back(r.ms);
        }
        const double slowest = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
        const auto latency = gb::PercentilesOf(during);
        const unsigned long drops = ReceiveBufferDrops(rig.pair().clientNamespace()) - dropsBefore;
        if (reference) {
            std::printf("%-8s %10s %12s %14lu %10zu %16.2f %16.2f %14.2f\n", "none", "-", "-", drops,
                        during.size(), latency.median, latency.p99, slowest);
        } else {
            std::printf("%-8u %10.2f %6zu/%-5zu %14lu %10zu %16.2f %16.2f %14.2f\n", b, duration, heard, due,
                        drops, during.size(), latency.median, latency.p99, slowest);
        }
        std::fflush(stdout);
    }
    return status;
}
