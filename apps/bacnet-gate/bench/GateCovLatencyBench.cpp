// COV latency through the whole gateway: the time from an uplink published on the broker, as ChirpStack
// publishes it, to the change-of-value notification at a subscribed client on the other side of the
// namespace pair. core-gate stores the uplink and announces the changed registers; bacnet-gate
// refreshes its object and notifies. Four cases, each in a run of its own (one namespace pair per
// process): 1, 20 and 128 subscriptions on the gateway device in object mode (one sensor's first Analog
// Input each), and one subscription in each of 100 virtual devices in device mode. The uplinks go to
// the subscribed sensors in turn, each with a new value. Prints the median and the 99th percentile per
// case, and the notifications that never came. Needs root.
// Usage: bacnet_gate_cov_latency_bench [--samples N] [--registers N] [--wait-s S] [--case 0..3]

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/bacnet-gate/bench/GateBench.h"
#include "bacnet/stack/Stack.h"
#include "bacnet/stack/bench/BipClient.h"
#include "bridge/db/BridgeDbManager.h"

namespace gate = qim::bacnetgate::testing;
namespace gb = qim::bacnetgate::bench;
using bacnet::bench::Clock;

namespace {

constexpr uint32_t kProcess = 42;

struct Case {
    const char* name;
    gate::GateNetnsRig::Mode mode;
    unsigned sensors;  // one subscription each
};
const Case kCases[] = {
    {"1 subscription, one device", gate::GateNetnsRig::Mode::Object, 1},
    {"20 subscriptions, one device", gate::GateNetnsRig::Mode::Object, 20},
    {"128 subscriptions, one device", gate::GateNetnsRig::Mode::Object, 128},
    {"1 subscription in each of 100 devices", gate::GateNetnsRig::Mode::Device, 100},
};

// What one subscription watches: the device that notifies, and the object.
struct Watched {
    std::string devEui;
    uint32_t device = 0;
    uint32_t analogInput = 0;
};

void Subscribe(bacnet::bench::BipClient& link, const Watched& w, bool routed, uint8_t invoke) {
    uint8_t apdu[64];
    bacnet::Writer writer(apdu);
    bacnet::BACNET_SUBSCRIBE_COV_DATA data;
    data.subscriberProcessIdentifier = kProcess;
    data.monitoredObjectIdentifier = bacnet::ObjectId{bacnet::OBJECT_ANALOG_INPUT, w.analogInput};
    data.lifetime = 0;
    bacnet::encodeSubscribeCovRequest(writer, invoke, data);
    std::vector<uint8_t> npdu = {0x01, 0x04};
    if (routed) {
        // To the virtual network, the device's 4-byte address, hop count 255.
        npdu = {0x01,
                0x24,
                0x00,
                gate::GateNetnsRig::kVirtualNetwork,
                0x04,
                static_cast<uint8_t>(w.device >> 24),
                static_cast<uint8_t>(w.device >> 16),
                static_cast<uint8_t>(w.device >> 8),
                static_cast<uint8_t>(w.device),
                0xff};
    }
    npdu.insert(npdu.end(), writer.written().begin(), writer.written().end());
    link.sendNpdu(npdu);
}

struct Notified {
    uint32_t device = 0;
    uint32_t analogInput = 0;
    float value = 0;
};

// The next notification of our subscriptions before `until`.
std::optional<Notified> NextNotification(bacnet::bench::BipClient& link, Clock::time_point until) {
    using namespace bacnet;
    while (auto apdu = link.nextApdu(until)) {
        std::span<const uint8_t> a(*apdu);
        if (a.size() < 2 || a[0] != 0x10 || a[1] != SERVICE_UNCONFIRMED_COV_NOTIFICATION) continue;
        Reader r(a.subspan(2));
        const auto pid = decodeCtx<uint64_t>(r, 0);
        const auto device = pid ? decodeCtx<ObjectId>(r, 1) : std::nullopt;
        const auto object = device ? decodeCtx<ObjectId>(r, 2) : std::nullopt;
        if (!object || *pid != kProcess || !decodeCtx<uint64_t>(r, 3) || !r.readOpening(4) ||
            !decodeCtx<Enumerated>(r, 0) || !r.readOpening(2)) {
            continue;
        }
        const auto value = decodeAppValue(r);
        if (value && std::holds_alternative<float>(*value)) {
            return Notified{device->instance, object->instance, std::get<float>(*value)};
        }
    }
    return std::nullopt;
}

// One case in this process; prints "RESULT <samples> <median ms> <p99 ms> <lost>".
int RunCase(const Case& c, unsigned samples, unsigned registers, std::chrono::seconds wait) {
    const bool routed = c.mode == gate::GateNetnsRig::Mode::Device;
    gate::GateNetnsRig rig(c.mode, "bgc", 2);
    if (!rig.failure().empty() || !gb::CreateLoadSensors(rig, c.sensors, 0, registers) ||
        !rig.startCoreGate() || !rig.startGate(std::chrono::minutes(5))) {
        std::fprintf(stderr, "cov bench: %s\n", rig.failure().c_str());
        return 1;
    }
    std::vector<Watched> watched;
    const auto& regs = rig.bridge().core->getBridgeDbManager().bacnetRegsService();
    for (unsigned n = 0; n < c.sensors; ++n) {
        Watched w;
        w.devEui = gb::LoadSensorEui(true, n);
        const auto rows = regs.getRegisters(w.devEui);
        std::optional<uint32_t> instance;
        for (const auto& row : rows ? *rows : std::vector<qim::bridge::model::BacnetRegModel>{}) {
            if (row.getCodecKey() == "value0") {
                instance =
                    static_cast<uint32_t>(routed ? row.getObjectIndexInDevice() : row.getObjectIndexGlobal());
            }
        }
        if (!instance) {
            std::fprintf(stderr, "cov bench: no first Analog Input for %s\n", w.devEui.c_str());
            return 1;
        }
        w.analogInput = *instance;
        w.device =
            routed ? gate::GateNetnsRig::kGatewayInstance + 1 + n : gate::GateNetnsRig::kGatewayInstance;
        watched.push_back(w);
    }
    // The client's socket is made in the client's namespace and stays there.
    std::unique_ptr<bacnet::bench::BipClient> link;
    std::thread([&] {
        gate::EnterNetworkNamespace(rig.pair().clientNamespace());
        link = std::make_unique<bacnet::bench::BipClient>(::qim::testing::NetnsPair::kServerIp,
                                                          gate::GateNetnsRig::kPort,
                                                          ::qim::testing::NetnsPair::kClientIp);
    }).join();
    for (size_t i = 0; i < watched.size(); ++i) {
        Subscribe(*link, watched[i], routed, static_cast<uint8_t>(i + 1));
    }
    // Every subscription's first notification before the measurement.
    std::vector<bool> first(watched.size(), false);
    size_t firsts = 0;
    const auto firstUntil = Clock::now() + wait;
    while (firsts < watched.size()) {
        const auto n = NextNotification(*link, firstUntil);
        if (!n) break;
        for (size_t i = 0; i < watched.size(); ++i) {
            if (!first[i] && watched[i].device == n->device && watched[i].analogInput == n->analogInput) {
                first[i] = true;
                ++firsts;
            }
        }
    }
    if (firsts < watched.size()) {
        std::fprintf(stderr, "cov bench: %zu of %zu first notifications\n%s\n", firsts, watched.size(),
                     rig.gateOutput().c_str());
        return 1;
    }
    std::vector<double> ms;
    unsigned lost = 0;
    for (unsigned s = 1; s <= samples; ++s) {
        const Watched& w = watched[s % watched.size()];
        // Every sample a value its sensor did not have.
        const int value = static_cast<int>(s % 30000) + 1;
        const auto t0 = Clock::now();
        if (!rig.publishUplink(w.devEui, "{\"value0\": " + std::to_string(value) + "}")) {
            ++lost;
            continue;
        }
        bool got = false;
        while (auto n = NextNotification(*link, t0 + wait)) {
            if (n->device == w.device && n->analogInput == w.analogInput &&
                n->value == static_cast<float>(value)) {
                got = true;
                break;
            }
        }
        if (got) {
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        } else {
            ++lost;
        }
    }
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        std::printf("RESULT 0 - - %u\n", lost);
        return 1;
    }
    std::printf("RESULT %zu %.1f %.1f %u\n", ms.size(), ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, static_cast<size_t>(static_cast<double>(ms.size()) * 0.99))],
                lost);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const gb::Options options(argc, argv);
    const unsigned samples = options.number("--samples", 200);
    const unsigned registers = options.number("--registers", 20);
    const auto wait = std::chrono::seconds(options.number("--wait-s", 10));
    const unsigned only = options.number("--case", 99);
    if (only < std::size(kCases)) {
        return RunCase(kCases[only], samples, registers, wait);
    }
    std::printf(
        "COV latency, uplink published on the broker to the notification at the client; sensors of %u "
        "Analog Inputs, %u samples per case\n",
        registers, samples);
    std::printf("%-40s %8s %10s %10s %6s\n", "case", "samples", "median ms", "p99 ms", "lost");
    std::fflush(stdout);
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        std::fprintf(stderr, "cov bench: cannot find its own program\n");
        return 1;
    }
    int status = 0;
    for (unsigned i = 0; i < std::size(kCases); ++i) {
        // Each case in a process of its own: a namespace pair per process.
        const std::string command = std::string(self) + " --case " + std::to_string(i) + " --samples " +
                                    std::to_string(samples) + " --registers " + std::to_string(registers) +
                                    " --wait-s " + std::to_string(wait.count());
        FILE* child = ::popen(command.c_str(), "r");
        char line[256];
        std::string result;
        while (child != nullptr && std::fgets(line, sizeof line, child) != nullptr) {
            if (std::string(line).rfind("RESULT ", 0) == 0) result = line + 7;
        }
        const int exit = child != nullptr ? ::pclose(child) : -1;
        unsigned n = 0, lost = 0;
        char median[32] = "-", p99[32] = "-";
        if (result.empty() || std::sscanf(result.c_str(), "%u %31s %31s %u", &n, median, p99, &lost) != 4) {
            std::printf("%-40s %8s\n", kCases[i].name, "failed");
            status = 1;
        } else {
            std::printf("%-40s %8u %10s %10s %6u\n", kCases[i].name, n, median, p99, lost);
            if (exit != 0 || lost != 0) status = 1;
        }
        std::fflush(stdout);
    }
    return status;
}
