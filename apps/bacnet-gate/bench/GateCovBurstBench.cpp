// A burst of COV notifications through the whole gateway: the real bacnet-gate in device mode with
// --devices sensors of --registers Analog Inputs, --subscriptions subscriptions in each virtual device
// (its Analog Inputs in turn, one process identifier per turn), all from one subscriber on the other
// side of the namespace pair whose socket keeps the default receive buffer. Then every register gets a
// new value at once and one "bridge/regs/updated" names them all, as a periodic refresh of the
// time-dependent registers does. Meanwhile a second client reads the gateway's Object_Name with
// ReadProperty, a request a millisecond after the last answer. Prints the burst's duration (from the
// update to the last notification), the notifications received of those due, the datagrams the
// subscriber's full buffer dropped, and the median, 99th percentile and slowest of the reads sent during
// the burst beside the same reads without a burst, in the same run.
// During each burst, every --fresh x 100 ms --fresh registers of other sensors (one by default;
// several within 50 ms) get a fresh value, each through an update of its own: the time from its update to a
// ReadProperty showing the value and to its first notification, median, 99th percentile and slowest,
// and the notifications of an older value heard after a newer one.
// With --group N, in place of those: --group-after ms (200) into each burst N sensors spread over the devices
// get a new value in every Analog Input, all through one update (a group that core-gate commits together):
// how many sensors are first notified (any of their Analog Inputs) within 0.1 s of the update, the median and
// the slowest.
// Last, a stop (SIGTERM) --stop-after ms into a burst: the time to the "BACnet bridge stopped" line and
// to the program's end, and the notifications received after that line, beside a stop without a burst
// of the program started again. Needs root.
// Usage: bacnet_gate_cov_burst_bench [--devices N] [--registers N] [--subscriptions N] [--bursts N]
//        [--stop-after MS] [--fresh N] [--group N] [--group-after MS]

#include <SQLiteCpp/Database.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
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

// Counts the subscriptions notified with the awaited value or a newer one (none: any value), and when
// the last of them came; notes the first arrival of watched values, every arrival's time, and each
// notification of an older value than one the subscription heard before.
class Subscriber {
public:
    explicit Subscriber(bacnet::bench::BipClient& link) : link_(link), thread_([this] { run(); }) {}
    ~Subscriber() {
        stop_ = true;
        thread_.join();
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    using Key = std::tuple<uint32_t, uint32_t, uint32_t>;
    void await(std::optional<float> value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = value;
        heard_.clear();
        lastValue_.clear();
        stale_ = 0;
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
    size_t stale() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stale_;
    }
    // The first notification of that value of the object, from now on.
    void watch(uint32_t device, uint32_t analogInput, float value) {
        std::lock_guard<std::mutex> lock(mutex_);
        watched_[{device, analogInput, value}] = std::nullopt;
    }
    std::optional<Clock::time_point> watched(uint32_t device, uint32_t analogInput, float value) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = watched_.find({device, analogInput, value});
        return it == watched_.end() ? std::nullopt : it->second;
    }
    size_t arrivedAfter(Clock::time_point t) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(
            std::count_if(arrivals_.begin(), arrivals_.end(), [t](Clock::time_point a) { return a > t; }));
    }

private:
    void run() {
        while (!stop_) {
            const auto apdu = link_.nextApdu(Clock::now() + std::chrono::milliseconds(100));
            const auto n = apdu ? gb::DecodeNotification(*apdu) : std::nullopt;
            if (!n) continue;
            const auto now = Clock::now();
            std::lock_guard<std::mutex> lock(mutex_);
            arrivals_.push_back(now);
            const Key key{n->device, n->analogInput, n->process};
            const auto before = lastValue_.find(key);
            if (before != lastValue_.end() && n->value < before->second) ++stale_;
            lastValue_[key] = n->value;
            const auto w = watched_.find({n->device, n->analogInput, n->value});
            if (w != watched_.end() && !w->second) w->second = now;
            if ((!value_ || n->value >= *value_) && heard_.emplace(key).second) {
                last_ = now;
            }
        }
    }

    bacnet::bench::BipClient& link_;
    std::mutex mutex_;
    std::optional<float> value_;
    std::set<Key> heard_;
    std::map<Key, float> lastValue_;
    size_t stale_ = 0;
    std::map<std::tuple<uint32_t, uint32_t, float>, std::optional<Clock::time_point>> watched_;
    std::vector<Clock::time_point> arrivals_;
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

// ReadProperty of an Analog Input's Present_Value in a virtual device, one after the other's answer,
// until it shows the value; when it did, none within the limit.
std::optional<Clock::time_point> ReadUntil(bacnet::bench::BipClient& link, uint32_t device,
                                           uint32_t analogInput, float value, Clock::time_point limit) {
    static uint8_t invoke = 0;
    while (Clock::now() < limit) {
        ++invoke;
        std::vector<uint8_t> npdu = gb::RequestNpdu(true, device);
        const uint8_t apdu[] = {0x00,
                                0x05,
                                invoke,
                                bacnet::SERVICE_CONFIRMED_READ_PROPERTY,
                                0x0c,
                                static_cast<uint8_t>(analogInput >> 24),
                                static_cast<uint8_t>(analogInput >> 16),
                                static_cast<uint8_t>(analogInput >> 8),
                                static_cast<uint8_t>(analogInput),
                                0x19,
                                bacnet::PROP_PRESENT_VALUE};
        npdu.insert(npdu.end(), std::begin(apdu), std::end(apdu));
        link.sendNpdu(npdu);
        const auto sent = Clock::now();
        while (auto answer = link.nextApdu(sent + std::chrono::seconds(2))) {
            if (answer->size() < 3 || (*answer)[0] != 0x30 || (*answer)[1] != invoke) continue;
            // ...0x3e, an application REAL (0x44) and its four octets, 0x3f.
            const auto& a = *answer;
            for (size_t i = 0; i + 5 < a.size(); ++i) {
                if (a[i] == 0x3e && a[i + 1] == 0x44) {
                    const uint32_t bits = static_cast<uint32_t>(a[i + 2]) << 24 |
                                          static_cast<uint32_t>(a[i + 3]) << 16 |
                                          static_cast<uint32_t>(a[i + 4]) << 8 | a[i + 5];
                    float read = 0;
                    std::memcpy(&read, &bits, sizeof read);
                    if (read == value) return Clock::now();
                    break;
                }
            }
            break;
        }
    }
    return std::nullopt;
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
    const unsigned stopAfterMs = options.number("--stop-after", 1000);
    const unsigned freshTogether = std::clamp(options.number("--fresh", 1), 1U, 50U);
    const unsigned group = options.number("--group", 0);
    const unsigned groupAfterMs = options.number("--group-after", 200);
    gate::GateNetnsRig rig(gate::GateNetnsRig::Mode::Device, "bgb", 2);
    if (!rig.failure().empty() || !gb::CreateLoadSensors(rig, devices, 0, registers) ||
        !rig.startGate(std::chrono::minutes(10))) {
        std::fprintf(stderr, "burst bench: %s\n", rig.failure().c_str());
        return 1;
    }
    // Per sensor its Analog Inputs' numbers in the device, and every register id.
    const auto& regs = rig.bridge().core->getBridgeDbManager().bacnetRegsService();
    std::vector<std::vector<uint32_t>> inputs(devices);
    std::vector<std::vector<std::int64_t>> inputIds(devices);
    std::vector<std::int64_t> ids;
    for (unsigned n = 0; n < devices; ++n) {
        const auto rows = regs.getRegisters(gb::LoadSensorEui(true, n));
        for (const auto& row : rows ? *rows : std::vector<qim::bridge::model::BacnetRegModel>{}) {
            if (row.getCodecKey().rfind("value", 0) == 0) {
                inputs[n].push_back(static_cast<uint32_t>(row.getObjectIndexInDevice()));
                inputIds[n].push_back(row.getId());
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
    std::unique_ptr<bacnet::bench::BipClient> probeLink;
    std::thread([&] {
        gate::EnterNetworkNamespace(rig.pair().clientNamespace());
        for (auto* link : {&subscriberLink, &readerLink, &probeLink}) {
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
        const std::string out = rig.gateOutput();
        std::fprintf(stderr, "%s\n", out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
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
    // late: the fresh changes whose value or notification did not come within 10 s (left out of the
    // percentiles).
    std::printf("fresh changes: %u every %u ms%s\n", freshTogether, 100 * freshTogether,
                freshTogether > 1 ? ", within 50 ms, each through an update of its own" : "");
    std::printf("%-6s %10s %12s %8s %6s %11s %9s %9s | %6s %9s %9s %9s %9s %9s %9s %5s %6s\n", "burst",
                "duration s", "received", "drops", "reads", "read med ms", "p99 ms", "max ms", "fresh",
                "RP med ms", "RP p99 ms", "RP max ms", "COV med", "COV p99", "COV max", "late", "stale");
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
        // The fresh changes made during the burst: from their update to the ReadProperty showing them
        // and to their first notification.
        std::vector<double> freshRead;
        std::vector<double> freshCov;
        unsigned freshMade = 0;
        unsigned freshLate = 0;
        std::vector<double> groupCov;
        unsigned groupLate = 0;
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
            std::atomic<bool> bursting{true};
            std::thread fresher([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(group > 0 ? groupAfterMs : 200));
                if (group > 0) {
                    // The group's sensors, spread over the devices, each one's Analog Inputs watched.
                    std::set<unsigned> members;
                    for (unsigned k = 0; members.size() < std::min(group, devices); ++k) {
                        members.insert((k * 7919U) % devices);
                    }
                    const auto fresh = static_cast<float>(20000 + b);
                    std::vector<std::int64_t> changed;
                    std::string list;
                    for (const unsigned n : members) {
                        for (const auto input : inputs[n]) {
                            subscriber.watch(gate::GateNetnsRig::kGatewayInstance + 1 + n, input, fresh);
                        }
                        for (const auto id : inputIds[n]) {
                            changed.push_back(id);
                            list += (list.empty() ? "" : ",") + std::to_string(id);
                        }
                    }
                    store.exec("UPDATE regs SET value = " + std::to_string(static_cast<int>(fresh)) +
                               " WHERE id IN (" + list + ")");
                    const auto published = Clock::now();
                    if (!rig.bridge().events->publishRegistersUpdate(changed)) {
                        std::fprintf(stderr, "burst bench: the group's update was not published\n");
                        return;
                    }
                    for (const unsigned n : members) {
                        const uint32_t device = gate::GateNetnsRig::kGatewayInstance + 1 + n;
                        // The sensor's first notification: the earliest of its inputs, once one has come.
                        const auto first = [&]() -> std::optional<Clock::time_point> {
                            std::optional<Clock::time_point> earliest;
                            for (const auto input : inputs[n]) {
                                const auto at = subscriber.watched(device, input, fresh);
                                if (at && (!earliest || *at < *earliest)) earliest = at;
                            }
                            return earliest;
                        };
                        std::optional<Clock::time_point> notified;
                        while (!(notified = first()) && Clock::now() < published + std::chrono::seconds(10)) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                        if (notified) {
                            groupCov.push_back(std::chrono::duration<double>(*notified - published).count());
                        } else {
                            ++groupLate;
                        }
                    }
                    return;
                }
                struct Fresh {
                    uint32_t device;
                    uint32_t analogInput;
                    float value;
                    Clock::time_point published;
                    bool shown;
                };
                for (unsigned k = 0; bursting;) {
                    const auto next = Clock::now() + std::chrono::milliseconds(100) * freshTogether;
                    std::vector<Fresh> made;
                    for (unsigned g = 0; g < freshTogether && bursting; ++g, ++k) {
                        const auto slot = Clock::now() + std::chrono::milliseconds(50) / freshTogether;
                        const unsigned n = (devices / 2 + k * 7919U) % devices;
                        const size_t r = k % inputs[n].size();
                        const uint32_t device = gate::GateNetnsRig::kGatewayInstance + 1 + n;
                        const auto fresh = static_cast<float>(10000 + b * 1000 + k);
                        subscriber.watch(device, inputs[n][r], fresh);
                        store.exec("UPDATE regs SET value = " + std::to_string(static_cast<int>(fresh)) +
                                   " WHERE id = " + std::to_string(inputIds[n][r]));
                        const auto published = Clock::now();
                        if (!rig.bridge().events->publishRegistersUpdate({inputIds[n][r]})) {
                            std::fprintf(stderr, "burst bench: a fresh update was not published\n");
                            continue;
                        }
                        ++freshMade;
                        const auto shown = ReadUntil(*probeLink, device, inputs[n][r], fresh,
                                                     published + std::chrono::seconds(10));
                        if (shown) {
                            freshRead.push_back(
                                std::chrono::duration<double, std::milli>(*shown - published).count());
                        }
                        made.push_back({device, inputs[n][r], fresh, published, shown.has_value()});
                        if (g + 1 < freshTogether) std::this_thread::sleep_until(slot);
                    }
                    for (const auto& f : made) {
                        std::optional<Clock::time_point> notified;
                        const auto limit = f.published + std::chrono::seconds(10);
                        while (!(notified = subscriber.watched(f.device, f.analogInput, f.value)) &&
                               Clock::now() < limit) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                        if (notified) {
                            freshCov.push_back(
                                std::chrono::duration<double, std::milli>(*notified - f.published).count());
                        }
                        freshLate += !f.shown || !notified;
                    }
                    std::this_thread::sleep_until(next);
                }
            });
            if (!WaitHeard(subscriber, due, std::chrono::seconds(120))) status = 1;
            bursting = false;
            fresher.join();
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
            std::printf("%-6s %10s %12s %8lu %6zu %11.2f %9.2f %9.2f |\n", "none", "-", "-", drops,
                        during.size(), latency.median, latency.p99, slowest);
        } else {
            const auto readFresh = gb::PercentilesOf(freshRead);
            const auto covFresh = gb::PercentilesOf(freshCov);
            auto largest = [](const std::vector<double>& v) {
                return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
            };
            std::printf(
                "%-6u %10.2f %6zu/%-5zu %8lu %6zu %11.2f %9.2f %9.2f | %6u %9.2f %9.2f %9.2f %9.2f %9.2f "
                "%9.2f "
                "%5u %6zu\n",
                b, duration, heard, due, drops, during.size(), latency.median, latency.p99, slowest,
                freshMade, readFresh.median, readFresh.p99, largest(freshRead), covFresh.median, covFresh.p99,
                largest(freshCov), freshLate, subscriber.stale());
            if (group > 0) {
                const auto soon =
                    std::count_if(groupCov.begin(), groupCov.end(), [](double t) { return t <= 0.1; });
                const auto cov = gb::PercentilesOf(groupCov);
                std::printf(
                    "       group of %u in one update: %ld first notified within 0.1 s, median %.3f s, "
                    "slowest %.3f s, %u not within 10 s\n",
                    group, static_cast<long>(soon), cov.median, largest(groupCov), groupLate);
            }
        }
        std::fflush(stdout);
    }

    // A stop during a burst, then one without a burst after a new start. The log is read from where it
    // stood at the signal, only its new bytes, on a thread of its own; the end is the moment waitpid
    // returns.
    auto stopGate = [&](const char* what) {
        auto* gateProcess = rig.gateProcess();
        const std::string line = "BACnet bridge stopped";
        std::uintmax_t offset = gateProcess->outputSize();
        std::atomic<bool> done{false};
        std::optional<Clock::time_point> stopped;
        std::string tail;
        const auto signalled = Clock::now();
        ::kill(gateProcess->pid(), SIGTERM);
        std::thread watcher([&] {
            while (!done) {
                tail += gateProcess->outputFrom(offset);
                if (tail.find(line) != std::string::npos) {
                    stopped = Clock::now();
                    return;
                }
                // A line cut between two reads is found the next time.
                if (tail.size() > line.size()) tail.erase(0, tail.size() - line.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::optional<Clock::time_point> ended;
        if (gateProcess->waitBlocking(std::chrono::seconds(30))) ended = Clock::now();
        done = true;
        watcher.join();
        if (!stopped) {
            tail += gateProcess->outputFrom(offset);
            if (tail.find(line) != std::string::npos) stopped = ended;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto seconds = [&](const std::optional<Clock::time_point>& t) {
            return t ? std::chrono::duration<double>(*t - signalled).count() : -1.0;
        };
        std::printf("stop %-24s stopped line %6.3f s, end %6.3f s, notifications after the line %zu\n", what,
                    seconds(stopped), seconds(ended), stopped ? subscriber.arrivedAfter(*stopped) : 0);
        std::fflush(stdout);
        if (!ended) status = 1;
    };
    {
        const auto value = static_cast<float>(1000 + bursts + 1);
        subscriber.await(value);
        store.exec("UPDATE regs SET value = " + std::to_string(static_cast<int>(value)) +
                   " WHERE codec_key LIKE 'value%'");
        rig.bridge().events->publishRegistersUpdate(ids);
        std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs));
        char what[64];
        std::snprintf(what, sizeof what, "%u ms into a burst:", stopAfterMs);
        stopGate(what);
    }
    if (rig.startGate(std::chrono::minutes(10))) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        stopGate("without a burst:");
    } else {
        std::fprintf(stderr, "burst bench: the second start failed: %s\n", rig.failure().c_str());
        status = 1;
    }
    return status;
}
