// COV latency through the whole gateway: the time from an uplink published on the broker, as ChirpStack
// publishes it, to the change-of-value notification at a subscribed client on the other side of the
// namespace pair. core-gate stores the uplink and announces the changed registers; bacnet-gate
// refreshes its object and notifies. Five cases, each in a run of its own (one namespace pair per
// process): 1, 20 and 128 subscriptions on the gateway device in object mode (one sensor's first Analog
// Input each), one subscription in each of 100 virtual devices in device mode, and one confirmed
// subscription whose subscriber answers each notification 100 ms after it came while the sensor's
// second uplink follows the first by 50 ms: its latency is the second change's, and the time from the
// answer to the notification of the second change is shown beside it. The uplinks go to the subscribed
// sensors in turn, each with a new value. Prints the median and the 99th percentile per case, and the
// notifications that never came. Needs root.
// Usage: bacnet_gate_cov_latency_bench [--samples N] [--registers N] [--wait-s S] [--case 0..4]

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
    bool confirmed = false;
};
const Case kCases[] = {
    {"1 subscription, one device", gate::GateNetnsRig::Mode::Object, 1},
    {"20 subscriptions, one device", gate::GateNetnsRig::Mode::Object, 20},
    {"128 subscriptions, one device", gate::GateNetnsRig::Mode::Object, 128},
    {"1 subscription in each of 100 devices", gate::GateNetnsRig::Mode::Device, 100},
    {"confirmed, answered after 100 ms, 2nd change 50 ms after 1st", gate::GateNetnsRig::Mode::Object, 1,
     true},
};
constexpr auto kAnswerDelay = std::chrono::milliseconds(100);
constexpr auto kSecondChange = std::chrono::milliseconds(50);

// What one subscription watches: the device that notifies, and the object.
struct Watched {
    std::string devEui;
    uint32_t device = 0;
    uint32_t analogInput = 0;
};

// The next notification of our subscriptions before `until`.
std::optional<gb::Notified> NextNotification(bacnet::bench::BipClient& link, Clock::time_point until) {
    while (auto apdu = link.nextApdu(until)) {
        const auto n = gb::DecodeNotification(*apdu);
        if (n && n->process == kProcess) {
            return n;
        }
    }
    return std::nullopt;
}

// The notification of the value from the watched object, answered at once when confirmed unless
// `answer` is false; the others that come first are answered and passed over.
std::optional<gb::Notified> AwaitValue(bacnet::bench::BipClient& link, const Watched& w, float value,
                                       Clock::time_point until, bool answer = true) {
    while (auto n = NextNotification(link, until)) {
        const bool wanted = n->device == w.device && n->analogInput == w.analogInput && n->value == value;
        if (n->invoke && (answer || !wanted)) {
            gb::AnswerNotification(link, *n->invoke);
        }
        if (wanted) {
            return n;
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
        gb::SubscribeCov(*link, routed, watched[i].device, watched[i].analogInput, kProcess, c.confirmed,
                         static_cast<uint8_t>(i + 1));
    }
    // Every subscription's first notification before the measurement.
    std::vector<bool> first(watched.size(), false);
    size_t firsts = 0;
    const auto firstUntil = Clock::now() + wait;
    while (firsts < watched.size()) {
        const auto n = NextNotification(*link, firstUntil);
        if (!n) break;
        if (n->invoke) gb::AnswerNotification(*link, *n->invoke);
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
    const auto since = [](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    const auto uplink = [&](const Watched& w, int value) {
        return rig.publishUplink(w.devEui, "{\"value0\": " + std::to_string(value) + "}");
    };
    std::vector<double> ms;
    std::vector<double> afterAnswer;
    unsigned lost = 0;
    for (unsigned s = 1; s <= samples; ++s) {
        const Watched& w = watched[s % watched.size()];
        // Every sample a value its sensor did not have.
        const int value = static_cast<int>(s % 15000) * 2 + 1;
        const auto t0 = Clock::now();
        if (!uplink(w, value)) {
            ++lost;
            continue;
        }
        if (!c.confirmed) {
            if (AwaitValue(*link, w, static_cast<float>(value), t0 + wait)) {
                ms.push_back(since(t0));
            } else {
                ++lost;
            }
            continue;
        }
        // The first change's notification, answered after the delay; the second change meanwhile.
        const auto n = AwaitValue(*link, w, static_cast<float>(value), t0 + wait, false);
        const auto answerAt = Clock::now() + kAnswerDelay;
        std::this_thread::sleep_until(t0 + kSecondChange);
        const auto t1 = Clock::now();
        if (!n || !uplink(w, value + 1)) {
            ++lost;
            continue;
        }
        std::this_thread::sleep_until(answerAt);
        const auto answered = Clock::now();
        gb::AnswerNotification(*link, *n->invoke);
        const auto second = AwaitValue(*link, w, static_cast<float>(value + 1), t1 + wait, false);
        if (!second) {
            ++lost;
            continue;
        }
        ms.push_back(since(t1));
        afterAnswer.push_back(since(answered));
        std::this_thread::sleep_for(kAnswerDelay);
        gb::AnswerNotification(*link, *second->invoke);
    }
    if (ms.empty()) {
        std::printf("RESULT 0 - - %u\n", lost);
        return 1;
    }
    const auto latency = gb::PercentilesOf(ms);
    std::printf("RESULT %zu %.1f %.1f %u", ms.size(), latency.median, latency.p99, lost);
    if (!afterAnswer.empty()) {
        const auto gap = gb::PercentilesOf(afterAnswer);
        std::printf(" %.1f %.1f", gap.median, gap.p99);
    }
    std::printf("\n");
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
    std::printf("%-62s %8s %10s %10s %6s  %s\n", "case", "samples", "median ms", "p99 ms", "lost",
                "answer to notification: median, p99 ms");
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
        char median[32] = "-", p99[32] = "-", gapMedian[32] = "", gapP99[32] = "";
        if (result.empty() || std::sscanf(result.c_str(), "%u %31s %31s %u %31s %31s", &n, median, p99, &lost,
                                          gapMedian, gapP99) < 4) {
            std::printf("%-62s %8s\n", kCases[i].name, "failed");
            status = 1;
        } else {
            std::printf("%-62s %8u %10s %10s %6u  %s %s\n", kCases[i].name, n, median, p99, lost, gapMedian,
                        gapP99);
            if (exit != 0 || lost != 0) status = 1;
        }
        std::fflush(stdout);
    }
    return status;
}
