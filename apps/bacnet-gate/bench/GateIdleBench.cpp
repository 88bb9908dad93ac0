// Idle: the real bacnet-gate in object mode with --sensors own-brand sensors of --registers Analog
// Inputs and no client, measured for --seconds (60) once it has started: per thread the wake-ups a
// second (voluntary context switches) and the share of a core, and the program's total. With
// --reference PATH another build of the program (one of before) follows in the same rig and run.
// Needs root.
// Usage: bacnet_gate_idle_bench [--sensors N] [--registers N] [--seconds N] [--reference PATH]

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "apps/bacnet-gate/bench/GateBench.h"
#include "testing/ProcessThreads.h"

namespace gate = qim::bacnetgate::testing;
namespace gb = qim::bacnetgate::bench;

namespace {

bool MeasureIdle(gate::GateNetnsRig& rig, const std::string& program, unsigned seconds) {
    if (!rig.startGate(std::chrono::minutes(2), true, program)) {
        std::fprintf(stderr, "idle bench: %s\n", rig.failure().c_str());
        return false;
    }
    // The start's own work (announcements, the first refresh) is over.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const pid_t pid = rig.gateProcess()->pid();
    const auto before = qim::testing::ReadThreadCosts(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto spent = qim::testing::ThreadCostsBetween(before, qim::testing::ReadThreadCosts(pid));
    std::sort(spent.begin(), spent.end(),
              [](const auto& a, const auto& b) { return a.voluntarySwitches > b.voluntarySwitches; });
    std::printf("%s, idle for %u s\n", program.c_str(), seconds);
    std::printf("  %-16s %8s %12s %10s\n", "thread", "tid", "wake-ups/s", "CPU %");
    double wakeups = 0;
    double cpu = 0;
    for (const auto& t : spent) {
        const double perSecond = static_cast<double>(t.voluntarySwitches) / seconds;
        const double share = 100.0 * t.cpuSeconds / seconds;
        wakeups += perSecond;
        cpu += share;
        std::printf("  %-16s %8d %12.2f %10.3f\n", t.name.c_str(), static_cast<int>(t.tid), perSecond, share);
    }
    std::printf("  %-16s %8s %12.2f %10.3f\n", "all", "", wakeups, cpu);
    rig.gateProcess()->signal(SIGTERM);
    rig.gateProcess()->waitExit(std::chrono::seconds(10));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const gb::Options options(argc, argv);
    const unsigned seconds = std::max(1U, options.number("--seconds", 60));
    gate::GateNetnsRig rig(gate::GateNetnsRig::Mode::Object, "bgi", 2);
    if (!rig.failure().empty() ||
        !gb::CreateLoadSensors(rig, options.number("--sensors", 20), 0, options.number("--registers", 20))) {
        std::fprintf(stderr, "idle bench: %s\n", rig.failure().c_str());
        return 1;
    }
    if (!MeasureIdle(rig, BACNET_GATE_BIN, seconds)) {
        return 1;
    }
    const std::string reference = options.text("--reference");
    return reference.empty() || MeasureIdle(rig, reference, seconds) ? 0 : 1;
}
