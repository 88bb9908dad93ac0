// ReadProperty and ReadPropertyMultiple load against the real bacnet-gate in object mode, its register
// store filled with 1000 sensors (500 own-brand, 500 third-party) of 20 Analog Inputs each, from
// clients on the other side of the namespace pair. Prints requests per second and latency percentiles
// and, with --reference HOST:PORT (a server reached from this machine's own network), the same for it.
// Needs root.
// Usage: bacnet_gate_read_bench [--clients N] [--seconds S] [--own N] [--third N] [--registers N]
//                               [--reference HOST:PORT]

#include <cstdio>
#include <optional>

#include "apps/bacnet-gate/bench/GateBench.h"
#include "bacnet/stack/bench/ReadLoad.h"

namespace gate = qim::bacnetgate::testing;
namespace gb = qim::bacnetgate::bench;

int main(int argc, char** argv) {
    const gb::Options options(argc, argv);
    const unsigned clients = options.number("--clients", 4);
    const unsigned seconds = options.number("--seconds", 5);
    const unsigned registers = options.number("--registers", 20);
    const std::string reference = options.text("--reference");
    const gb::HomeNamespace home;

    gate::GateNetnsRig rig(gate::GateNetnsRig::Mode::Object, "bgr", 2);
    if (!rig.failure().empty() || !gb::CreateLoadSensors(rig, options.number("--own", 500),
                                                         options.number("--third", 500), registers)) {
        std::fprintf(stderr, "read bench: %s\n", rig.failure().c_str());
        return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (!rig.startGate(std::chrono::minutes(10))) {
        std::fprintf(stderr, "read bench: %s\n", rig.failure().c_str());
        return 1;
    }
    std::fprintf(stderr, "bacnet-gate started in %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

    const std::string clientNamespace = rig.pair().clientNamespace();
    bacnet::bench::Target target{::qim::testing::NetnsPair::kServerIp, gate::GateNetnsRig::kPort,
                                 ::qim::testing::NetnsPair::kClientIp,
                                 [&] { gate::EnterNetworkNamespace(clientNamespace); }};
    std::vector<bacnet::ObjectId> objects;
    const auto ours = bacnet::bench::runAll(target, clients, seconds, objects);
    std::vector<bacnet::bench::Figures> theirs;
    std::vector<bacnet::ObjectId> theirObjects;
    if (!reference.empty()) {
        auto other = bacnet::bench::parseTarget(reference);
        other.threadStart = [&] { home.enter(); };
        theirs = bacnet::bench::runAll(other, clients, seconds, theirObjects);
    }
    std::printf("bacnet-gate, object mode: ");
    bacnet::bench::printFigures(clients, seconds, objects.size(), ours,
                                reference.empty() ? std::nullopt : std::optional<size_t>(theirObjects.size()),
                                theirs);
    return ours.empty() ? 1 : 0;
}
