// Device-mode start: the real bacnet-gate with --devices own-brand sensors (500 by default, the most
// it hosts) of --registers Analog Inputs each, every one a virtual device that announces itself with an
// I-Am. Prints the time from the program's start to its "started" line and to the last virtual device's
// I-Am heard on the client's side of the namespace pair. Needs root.
// Usage: bacnet_gate_device_start_bench [--devices N] [--registers N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "apps/bacnet-gate/bench/GateBench.h"
#include "bacnet/stack/Stack.h"

namespace gate = qim::bacnetgate::testing;
namespace gb = qim::bacnetgate::bench;
using Clock = std::chrono::steady_clock;

namespace {

// The device instance of an I-Am frame, or nothing for any other frame.
std::optional<uint32_t> IAmInstance(const uint8_t* frame, ssize_t size) {
    using namespace bacnet;
    if (size < 6 || frame[0] != 0x81) return std::nullopt;
    BACNET_NPDU_DATA npdu;
    BacnetAddress src;
    const int h = bacnet_npdu_decode(frame + 4, static_cast<uint16_t>(size - 4), nullptr, &src, &npdu);
    if (h < 0 || npdu.network_layer_message || size < 4 + h + 2) return std::nullopt;
    std::span<const uint8_t> apdu(frame + 4 + h, static_cast<size_t>(size - 4 - h));
    if (apdu[0] != 0x10 || apdu[1] != SERVICE_UNCONFIRMED_I_AM) return std::nullopt;
    Reader r(apdu.subspan(2));
    const auto id = decodeAppValue(r);
    if (!id || !std::holds_alternative<ObjectId>(*id)) return std::nullopt;
    return std::get<ObjectId>(*id).instance;
}

}  // namespace

int main(int argc, char** argv) {
    const gb::Options options(argc, argv);
    const unsigned devices = options.number("--devices", 500);
    gate::GateNetnsRig rig(gate::GateNetnsRig::Mode::Device, "bgd", 2);
    if (!rig.failure().empty() || !gb::CreateLoadSensors(rig, devices, 0, options.number("--registers", 5))) {
        std::fprintf(stderr, "device start bench: %s\n", rig.failure().c_str());
        return 1;
    }
    // Listens where broadcasts arrive, on the BACnet port of the client's side.
    int fd = -1;
    std::thread([&] {
        gate::EnterNetworkNamespace(rig.pair().clientNamespace());
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_port = htons(gate::GateNetnsRig::kPort);
        me.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
            ::close(fd);
            fd = -1;
        }
    }).join();
    if (fd < 0) {
        std::fprintf(stderr, "device start bench: cannot listen on the client's side\n");
        return 1;
    }
    std::atomic<bool> listening{true};
    std::set<uint32_t> heard;  // the listener's until it is joined
    std::atomic<size_t> count{0};
    Clock::time_point last{};
    const auto t0 = Clock::now();
    std::thread listener([&] {
        uint8_t frame[1600];
        while (listening && heard.size() < devices) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            const ssize_t n = ::recv(fd, frame, sizeof frame, 0);
            const auto instance = IAmInstance(frame, n);
            if (instance && *instance >= 10001 && *instance < 10001 + devices &&
                heard.insert(*instance).second) {
                last = Clock::now();
                count = heard.size();
            }
        }
    });
    const bool started = rig.startGate(std::chrono::minutes(10), false);
    const double startedS = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto limit = Clock::now() + std::chrono::minutes(5);
    while (started && Clock::now() < limit && listening) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (count >= devices) break;
    }
    listening = false;
    listener.join();
    ::close(fd);
    if (!started) {
        std::fprintf(stderr, "device start bench: %s\n", rig.failure().c_str());
        return 1;
    }
    std::printf("Device-mode start, %u virtual devices of %u Analog Inputs\n", devices,
                options.number("--registers", 5));
    std::printf("%-34s %10.2f s\n", "until \"BACnet bridge started\"", startedS);
    if (heard.empty()) {
        std::printf("%-34s %10s (none heard)\n", "until the last I-Am", "-");
        return 1;
    }
    std::printf("%-34s %10.2f s (%zu of %u heard)\n", "until the last I-Am",
                std::chrono::duration<double>(last - t0).count(), heard.size(), devices);
    return heard.size() == devices ? 0 : 1;
}
