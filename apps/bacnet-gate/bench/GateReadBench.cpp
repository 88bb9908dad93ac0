// ReadProperty and ReadPropertyMultiple load against the real bacnet-gate in object mode, its register
// store filled with 1000 sensors (500 own-brand, 500 third-party) of 20 Analog Inputs each, from
// clients on the other side of the namespace pair. In the same run, from the same clients, the same
// load against the library's own test server holding as many Analog Inputs on the same interface
// (another port): its figures stand beside the program's, with the ratio of the two rates, so that what
// the program adds to the library shows whatever else the machine is doing. The two take turns,
// --rounds times, and the best rate of each counts. Prints requests per second and latency
// percentiles and, with --reference HOST:PORT (a server reached from this machine's own network), the
// same for it. Needs root.
// Usage: bacnet_gate_read_bench [--clients N] [--seconds S] [--own N] [--third N] [--registers N]
//                               [--rounds N] [--reference HOST:PORT]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "apps/bacnet-gate/bench/GateBench.h"
#include "bacnet/stack/bench/ReadLoad.h"
#include "testing/ChildProcess.h"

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
    auto enterClient = [&] { gate::EnterNetworkNamespace(clientNamespace); };
    bacnet::bench::Target target{::qim::testing::NetnsPair::kServerIp, gate::GateNetnsRig::kPort,
                                 ::qim::testing::NetnsPair::kClientIp, enterClient};

    // The library's test server beside the program, in the server's namespace (where this thread is).
    const unsigned analogInputs = (options.number("--own", 500) + options.number("--third", 500)) * registers;
    ::setenv("BACNET_DATALINK", "bip", 1);
    ::setenv("BACNET_IFACE", ::qim::testing::NetnsPair::kServerIp, 1);
    ::setenv("BACNET_IP_PORT", std::to_string(gate::GateNetnsRig::kPort + 1).c_str(), 1);
    ::qim::testing::ChildProcess server({BACNET_TEST_SERVER, "20000", std::to_string(analogInputs)});
    std::optional<std::string> line;
    while ((line = server.readLine(std::chrono::seconds(60))) && line->rfind("PORT ", 0) != 0) {
    }
    if (!line) {
        std::fprintf(stderr, "read bench: the test server did not start\n");
        return 1;
    }
    bacnet::bench::Target library{::qim::testing::NetnsPair::kServerIp,
                                  static_cast<uint16_t>(std::stoul(line->substr(5))),
                                  ::qim::testing::NetnsPair::kClientIp, enterClient};

    std::vector<bacnet::bench::Figures> ours;
    std::vector<bacnet::bench::Figures> theirs;
    std::vector<bacnet::ObjectId> objects;
    std::vector<bacnet::ObjectId> libraryObjects;
    auto best = [](std::vector<bacnet::bench::Figures>& kept,
                   const std::vector<bacnet::bench::Figures>& run) {
        if (kept.empty()) {
            kept = run;
            return;
        }
        for (size_t i = 0; i < kept.size() && i < run.size(); ++i) {
            if (run[i].perSecond > kept[i].perSecond) kept[i] = run[i];
        }
    };
    for (unsigned round = 0; round < std::max(1u, options.number("--rounds", 2)); ++round) {
        best(ours, bacnet::bench::runAll(target, clients, seconds, objects));
        best(theirs, bacnet::bench::runAll(library, clients, seconds, libraryObjects));
    }
    std::printf("bacnet-gate, object mode, beside bacnet_test_server: ");
    bacnet::bench::printFigures(clients, seconds, objects.size(), ours, libraryObjects.size(), theirs);
    const char* names[] = {"RP Present_Value, spread", "RPM PV+Status_Flags of 10 objects",
                           "RPM ALL of one object"};
    for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
        std::printf("%-34s bacnet-gate / bacnet_test_server: %.2fx\n", names[i],
                    theirs[i].perSecond > 0 ? ours[i].perSecond / theirs[i].perSecond : 0.0);
    }

    if (!reference.empty()) {
        auto other = bacnet::bench::parseTarget(reference);
        other.threadStart = [&] { home.enter(); };
        std::vector<bacnet::ObjectId> theirObjects;
        const auto third = bacnet::bench::runAll(other, clients, seconds, theirObjects);
        std::printf("bacnet-gate, object mode, beside %s: ", reference.c_str());
        bacnet::bench::printFigures(clients, seconds, objects.size(), ours, theirObjects.size(), third);
    }
    return ours.empty() ? 1 : 0;
}
