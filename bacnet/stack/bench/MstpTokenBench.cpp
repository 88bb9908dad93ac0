// Token use under load: the library's MS/TP master node (station 1) on one end of a pty, a station of
// this bench (0) on the other that hands it the token and times its answer (the token passed back, or a
// poll for the next master), while --busy threads (twice the cores by default) spin at normal priority
// beside it. Prints the median, 99th percentile and slowest of --samples tokens and how many were used
// later than Tusage_delay (15 ms): for the port thread as the library runs it (real-time priority) and,
// as the reference, for the same thread at normal priority. The station itself runs at a real-time
// priority above the node's, so that the figures are the node's (run as root).
// Usage: bacnet_mstp_token_bench [--samples N] [--busy N]

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bacnet/stack/datalink/MstpDatalink.h"
#include "bacnet/stack/datalink/MstpFrame.h"
#include "bacnet/stack/tests/MstpStation.h"

namespace {

using Clock = std::chrono::steady_clock;
using bacnet::MstpFrame;

constexpr uint8_t kStation = 0;
constexpr uint8_t kNode = 1;
constexpr uint8_t kToken = 0;
constexpr uint8_t kPollForMaster = 1;
constexpr uint8_t kReplyToPollForMaster = 2;
constexpr double kUsageDelayMs = 15.0;

// The octets of the line's other end, cut into frames.
class LineEnd {
public:
    explicit LineEnd(int fd) : fd_(fd) {}
    void send(uint8_t type, uint8_t dest) {
        std::vector<uint8_t> out(bacnet::kMstpMaxFrame);
        out.resize(bacnet::encodeMstpFrame(out, type, dest, kStation, {}));
        static const std::atomic<bool> never{false};
        bacnet::testing::writeToLine(fd_, out, never);
    }
    // The node's next frame, or none within the limit.
    std::optional<MstpFrame> next(Clock::time_point limit) {
        for (;;) {
            if (auto f = cut()) {
                if (f->src == kNode) return f;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
            if (left.count() < 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 100))) > 0) {
                uint8_t chunk[512];
                const ssize_t n = ::read(fd_, chunk, sizeof chunk);
                if (n > 0) buf_.insert(buf_.end(), chunk, chunk + n);
            }
        }
    }

private:
    std::optional<MstpFrame> cut() {
        for (;;) {
            size_t start = 0;
            while (start + 1 < buf_.size() && !(buf_[start] == 0x55 && buf_[start + 1] == 0xFF)) ++start;
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start));
            if (buf_.size() < bacnet::kMstpHeaderLen) return std::nullopt;
            const size_t len = static_cast<size_t>(buf_[5]) << 8 | buf_[6];
            const size_t total = bacnet::kMstpHeaderLen + (len ? len + 2 : 0);
            if (len > bacnet::kMstpMaxData) {
                buf_.erase(buf_.begin());
                continue;
            }
            if (buf_.size() < total) return std::nullopt;
            std::vector<uint8_t> frame(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(total));
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(total));
            if (auto f = bacnet::decodeMstpFrame(frame)) return f;
        }
    }

    int fd_;
    std::vector<uint8_t> buf_;
};

struct Figures {
    double median = 0;
    double p99 = 0;
    double max = 0;
    size_t late = 0;
    size_t lost = 0;
};

Figures run(bool realtime, unsigned samples) {
    Figures out;
    bacnet::testing::PtyPair pty;
    if (!pty.ok()) {
        std::fprintf(stderr, "token bench: no pty\n");
        std::exit(1);
    }
    bacnet::MstpOptions options;
    options.device = pty.slaveName();
    options.mac = kNode;
    options.maxMaster = 1;
    options.realtime = realtime;
    auto node = bacnet::MstpDatalink::Open(options);
    if (!node) {
        std::fprintf(stderr, "token bench: the node did not open\n");
        std::exit(1);
    }
    LineEnd line(pty.master());
    std::vector<double> used;
    // The station times the node, not its own turn on a core: it runs above both, on a thread of its
    // own, so that nothing made after it inherits its scheduling (needs root).
    std::thread station([&] {
        sched_param param{};
        param.sched_priority = 20;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
            std::fprintf(stderr, "token bench: the station runs without real-time priority\n");
        }
        for (unsigned k = 0; k < samples; ++k) {
            line.send(kToken, kNode);
            const auto sent = Clock::now();
            auto f = line.next(sent + std::chrono::seconds(1));
            if (!f) {
                ++out.lost;
                continue;
            }
            used.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            if (f->type == kPollForMaster && f->dest == kStation) {
                line.send(kReplyToPollForMaster, kNode);
                line.next(Clock::now() + std::chrono::seconds(1));  // the token that follows
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    station.join();
    if (used.empty()) return out;
    std::sort(used.begin(), used.end());
    out.median = used[used.size() / 2];
    out.p99 = used[std::min(used.size() - 1, used.size() * 99 / 100)];
    out.max = used.back();
    out.late = static_cast<size_t>(
        std::count_if(used.begin(), used.end(), [](double ms) { return ms > kUsageDelayMs; }));
    return out;
}

unsigned option(int argc, char** argv, const std::string& key, unsigned fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == key) return static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned samples = option(argc, argv, "--samples", 3000);
    const unsigned busy = option(argc, argv, "--busy", 2 * std::max(1U, std::thread::hardware_concurrency()));
    std::atomic<bool> spinning{true};
    std::vector<std::thread> loops;
    for (unsigned i = 0; i < busy; ++i) {
        loops.emplace_back([&spinning] {
            volatile unsigned long sink = 0;
            while (spinning.load(std::memory_order_relaxed)) sink = sink + 1;
        });
    }
    std::printf("MS/TP token use beside %u busy threads, %u tokens each (Tusage_delay %.0f ms)\n", busy,
                samples, kUsageDelayMs);
    std::printf("%-32s %10s %10s %10s %8s %6s\n", "port thread", "median ms", "p99 ms", "max ms", "late",
                "lost");
    for (const bool realtime : {true, false}) {
        const Figures f = run(realtime, samples);
        std::printf("%-32s %10.3f %10.3f %10.3f %8zu %6zu\n",
                    realtime ? "real-time (the library's)" : "normal priority (reference)", f.median, f.p99,
                    f.max, f.late, f.lost);
    }
    spinning = false;
    for (auto& t : loops) t.join();
    return 0;
}
