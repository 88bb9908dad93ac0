// COV latency through the whole gateway: the time from an uplink published on the broker, as ChirpStack
// publishes it, to the change-of-value notification at a subscribed client on the other side of the
// namespace pair. core-gate stores the uplink and announces the changed registers; bacnet-gate
// refreshes its object and notifies. The register store holds --own sensors of --registers Analog
// Inputs; the client subscribes to the first one's first Analog Input. Prints the median and the 99th
// percentile. Needs root.
// Usage: bacnet_gate_cov_latency_bench [--samples N] [--own N] [--registers N]

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "apps/bacnet-gate/bench/GateBench.h"
#include "bacnet/stack/Stack.h"
#include "bacnet/stack/bench/BipClient.h"

namespace gate = qim::bacnetgate::testing;
namespace gb = qim::bacnetgate::bench;
using bacnet::bench::Clock;

namespace {

constexpr uint32_t kProcess = 42;

void Subscribe(bacnet::bench::BipClient& link, uint32_t analogInput) {
    uint8_t apdu[64];
    bacnet::Writer w(apdu);
    bacnet::BACNET_SUBSCRIBE_COV_DATA data;
    data.subscriberProcessIdentifier = kProcess;
    data.monitoredObjectIdentifier = bacnet::ObjectId{bacnet::OBJECT_ANALOG_INPUT, analogInput};
    data.lifetime = 0;
    bacnet::encodeSubscribeCovRequest(w, 1, data);
    std::vector<uint8_t> npdu = {0x01, 0x04};
    npdu.insert(npdu.end(), w.written().begin(), w.written().end());
    link.sendNpdu(npdu);
}

// The Present_Value of the next notification of our subscription before `until`.
std::optional<float> NextNotifiedValue(bacnet::bench::BipClient& link, Clock::time_point until) {
    using namespace bacnet;
    while (auto apdu = link.nextApdu(until)) {
        std::span<const uint8_t> a(*apdu);
        if (a.size() < 2 || a[0] != 0x10 || a[1] != SERVICE_UNCONFIRMED_COV_NOTIFICATION) continue;
        Reader r(a.subspan(2));
        const auto pid = decodeCtx<uint64_t>(r, 0);
        if (!pid || *pid != kProcess || !decodeCtx<ObjectId>(r, 1) || !decodeCtx<ObjectId>(r, 2) ||
            !decodeCtx<uint64_t>(r, 3) || !r.readOpening(4) || !decodeCtx<Enumerated>(r, 0) ||
            !r.readOpening(2)) {
            continue;
        }
        const auto value = decodeAppValue(r);
        if (value && std::holds_alternative<float>(*value)) return std::get<float>(*value);
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    const gb::Options options(argc, argv);
    const unsigned samples = options.number("--samples", 200);
    gate::GateNetnsRig rig(gate::GateNetnsRig::Mode::Object, "bgc", 2);
    if (!rig.failure().empty() ||
        !gb::CreateLoadSensors(rig, options.number("--own", 100), 0, options.number("--registers", 20)) ||
        !rig.startCoreGate() || !rig.startGate(std::chrono::minutes(5))) {
        std::fprintf(stderr, "cov bench: %s\n", rig.failure().c_str());
        return 1;
    }
    // The client's socket is made in the client's namespace and stays there.
    std::unique_ptr<bacnet::bench::BipClient> link;
    std::thread([&] {
        gate::EnterNetworkNamespace(rig.pair().clientNamespace());
        link = std::make_unique<bacnet::bench::BipClient>(::qim::testing::NetnsPair::kServerIp,
                                                          gate::GateNetnsRig::kPort,
                                                          ::qim::testing::NetnsPair::kClientIp);
    }).join();
    const std::string sensor = gb::LoadSensorEui(true, 0);
    Subscribe(*link, 1000);
    if (!NextNotifiedValue(*link, Clock::now() + std::chrono::seconds(10))) {
        std::fprintf(stderr, "cov bench: no first notification\n%s\n", rig.gateOutput().c_str());
        return 1;
    }
    std::vector<double> ms;
    unsigned lost = 0;
    for (unsigned s = 1; s <= samples; ++s) {
        const float value = static_cast<float>(s * 10 % 30000);
        const auto t0 = Clock::now();
        if (!rig.publishUplink(sensor, "{\"value0\": " + std::to_string(static_cast<int>(value)) + "}")) {
            ++lost;
            continue;
        }
        bool got = false;
        while (auto v = NextNotifiedValue(*link, t0 + std::chrono::seconds(10))) {
            if (*v == value) {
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
    std::printf(
        "COV latency, uplink published on the broker to the notification at the client; %u sensors of %u "
        "Analog Inputs\n",
        options.number("--own", 100), options.number("--registers", 20));
    std::printf("%10s %12s %12s %8s\n", "samples", "median ms", "p99 ms", "lost");
    if (ms.empty()) {
        std::printf("%10u %12s %12s %8u\n", 0u, "-", "-", lost);
        return 1;
    }
    std::printf("%10zu %12.1f %12.1f %8u\n", ms.size(), ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, static_cast<size_t>(static_cast<double>(ms.size()) * 0.99))],
                lost);
    return 0;
}
