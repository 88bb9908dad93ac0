// The console sink's cost to the threads that log: ns per INFO line for 4 threads that each do a moment's
// work per line (a request served, --work-ns, 2000 by default) and log it through the sink into a pipe
// that a thread reads at once (as the journal does), alone and while a fifth thread logs a WARN line
// (written before its call returns) every 100 us; beside it the reference, one write(2) per line from
// each thread (the sink before it had a writer thread). Rounds alternate; printed, over all rounds (the work
// excluded): the median and the 99th percentile of the logging calls, with the lines the reader did not
// get (dropped at a full queue).
// Usage: foundation_console_bench [--rounds N] [--lines N] [--work-ns N]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger/ConsoleWriter.h"
#include "foundation/logger/StdConsoleLogger.h"

using qim::logger::ConsoleWriter;
using qim::logger::StdConsoleLogger;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kThreads = 4;
long workNs = 2000;

// The request a line reports: a busy wait, so that the lines come at a serving program's pace.
void Work() {
    const auto until = Clock::now() + std::chrono::nanoseconds(workNs);
    while (Clock::now() < until) {
    }
}

// A pipe whose reader counts the lines it gets and throws them away.
class CountingPipe {
public:
    CountingPipe() {
        int fds[2];
        if (::pipe(fds) != 0) {
            std::exit(1);
        }
        out = ::fdopen(fds[1], "w");
        reader_ = std::thread([this, fd = fds[0]] {
            std::vector<char> buffer(1 << 16);
            for (ssize_t n = 0; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
                lines_ += std::count(buffer.data(), buffer.data() + n, '\n');
            }
            ::close(fd);
        });
    }
    CountingPipe(const CountingPipe&) = delete;
    CountingPipe& operator=(const CountingPipe&) = delete;
    ~CountingPipe() { close(); }
    // The lines read, once the writing end is closed.
    long close() {
        if (out != nullptr) {
            std::fclose(out);
            out = nullptr;
            reader_.join();
        }
        return lines_;
    }
    std::FILE* out = nullptr;

private:
    long lines_ = 0;
    std::thread reader_;
};

struct Row {
    std::vector<float> ns;  // of each logging call
    long lost = 0;
};

std::string Message(int thread, int i) {
    return "served request " + std::to_string(i) + " of thread " + std::to_string(thread) +
           " unit 1 fc 3 address 1 count 10";
}

// Each of the threads does its work and logs its line, lines times; the result holds the time of every
// logging call.
template <class LogLine>
std::vector<float> RunThreads(int lines, LogLine logLine) {
    std::vector<std::thread> threads;
    std::vector<std::vector<float>> ns(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ns[t].reserve(static_cast<std::size_t>(lines));
            for (int i = 0; i < lines; ++i) {
                Work();
                const auto start = Clock::now();
                logLine(t, i);
                ns[t].push_back(std::chrono::duration<float, std::nano>(Clock::now() - start).count());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<float> all;
    for (const auto& v : ns) {
        all.insert(all.end(), v.begin(), v.end());
    }
    return all;
}

Row ThroughTheSink(int lines, bool withWarnings) {
    CountingPipe pipe;
    long warnings = 0;
    std::vector<float> ns;
    {
        ConsoleWriter writer(pipe.out, pipe.out);
        StdConsoleLogger sink(0, 4, {}, writer);
        const std::vector<std::string> tags{"modbus", "tcp"};
        std::atomic<bool> done{false};
        std::thread warner;
        if (withWarnings) {
            warner = std::thread([&] {
                while (!done.load()) {
                    sink.log(3, "a warning among the traffic", tags);
                    ++warnings;
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            });
        }
        ns = RunThreads(lines, [&](int t, int i) { sink.log(2, Message(t, i), tags); });
        done.store(true);
        if (warner.joinable()) {
            warner.join();
        }
        writer.stop();
    }
    const long logged = static_cast<long>(kThreads) * lines + warnings;
    return {std::move(ns), std::max(0L, logged - pipe.close())};
}

Row OneWritePerLine(int lines) {
    CountingPipe pipe;
    const int fd = ::fileno(pipe.out);
    auto ns = RunThreads(lines, [&](int t, int i) {
        std::string line = StdConsoleLogger::FormatLine(2, Message(t, i), {"modbus", "tcp"});
        line.push_back('\n');
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::exit(1);
        }
    });
    return {std::move(ns), static_cast<long>(kThreads) * lines - pipe.close()};
}

// The median and the 99th percentile of every call of the rounds.
std::pair<float, float> Percentiles(std::vector<float> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[values.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    int lines = 100000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--lines") == 0) {
            lines = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--work-ns") == 0) {
            workNs = std::atol(argv[i + 1]);
        }
    }
    std::vector<float> alone;
    std::vector<float> warned;
    std::vector<float> reference;
    long lostAlone = 0;
    long lostWarned = 0;
    for (int r = 0; r < rounds; ++r) {
        Row a = ThroughTheSink(lines, false);
        Row w = ThroughTheSink(lines, true);
        Row ref = OneWritePerLine(lines);
        alone.insert(alone.end(), a.ns.begin(), a.ns.end());
        warned.insert(warned.end(), w.ns.begin(), w.ns.end());
        reference.insert(reference.end(), ref.ns.begin(), ref.ns.end());
        lostAlone += a.lost;
        lostWarned += w.lost;
    }
    const auto [refMedian, refP99] = Percentiles(reference);
    const auto [aloneMedian, aloneP99] = Percentiles(alone);
    const auto [warnedMedian, warnedP99] = Percentiles(warned);
    std::printf("%d threads x %d INFO lines, %ld ns of work before each, %d rounds; ns per logging call\n",
                kThreads, lines, workNs, rounds);
    std::printf("  sink, INFO only:                        p50 %6.0f  p99 %7.0f  (%ld dropped)\n",
                aloneMedian, aloneP99, lostAlone);
    std::printf("  sink, a WARN every 100 us beside them:  p50 %6.0f  p99 %7.0f  (%ld dropped)\n",
                warnedMedian, warnedP99, lostWarned);
    std::printf("  reference, one write(2) per line:       p50 %6.0f  p99 %7.0f\n", refMedian, refP99);
    return 0;
}
