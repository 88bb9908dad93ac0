// Load driver: Modbus TCP reads (FC 03 of 10 and 125 registers at address 1, from 1 and 4 client
// connections) on a quiet store of 100 sensors against the real modbus-gate program and, in turns within
// each row, against a libmodbus server that answers from memory in a process of its own. Each row is three
// rounds of both; it prints the medians of requests per second, the median latency and the ratio of the
// medians, first with the shipped log settings, then with the traffic lines off. Beside the rates, the CPU
// time each server spent per request (the whole gate process; the reference's process), which a loaded
// machine disturbs less than the rates. Then a pipelining client: 16 reads in one write, the median time
// to the last of their answers, beside the same against the reference. The gate's standard output and
// error go into a pipe that a process reads line by line, as the service manager's journal does; each
// row gives the wake-ups per second of the gate's console writer and those of the reader per 1000
// requests. For a lone client, also the tail of the latencies (p90, p99, p99.9, mean) and the context
// switches per request of each thread of either server, which tell where the time beyond the median goes.
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/modbus-gate/tests/ModbusGateFixture.h"
#include "apps/modbus-gate/tests/ModbusTestClients.h"
#include "testing/JournalReader.h"

namespace qim::modbusgate::testing {
namespace {

constexpr int kSensors = 100;
constexpr int kAddress = 1;
constexpr int kRounds = 3;
constexpr auto kRunTime = std::chrono::seconds(3);
constexpr int kBatchDepth = 16;
constexpr int kBatches = 101;

// The modbus-gate program the bench runs: this build's, or another's given by --gate (a tree before a
// change, for runs alternated with it).
std::string gGateProgram = MODBUS_GATE_BIN;

struct Result {
    double rate = 0;
    double p50 = 0;
    double p90 = 0;
    double p99 = 0;
    double p999 = 0;
    double mean = 0;
    double cpuPerRequest = 0;  // microseconds
    // Context switches per request of each of the server's threads, by thread name (voluntary: the
    // thread slept and was woken; involuntary: it was put off the CPU).
    std::map<std::string, std::pair<double, double>> switchesPerRequest;
    long errors = 0;
};

// The voluntary and involuntary context switches of every thread of the process so far, by thread id,
// with its name.
struct ThreadCounts {
    std::string name;
    std::int64_t voluntary = 0;
    std::int64_t involuntary = 0;
};
std::map<pid_t, ThreadCounts> ThreadSwitches(pid_t pid) {
    std::map<pid_t, ThreadCounts> out;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        ThreadCounts counts;
        std::ifstream commFile(task.path() / "comm");
        std::getline(commFile, counts.name);
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                counts.voluntary = std::stoll(line.substr(line.find(':') + 1));
            } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                counts.involuntary = std::stoll(line.substr(line.find(':') + 1));
            }
        }
        out[std::stoi(task.path().filename().string())] = counts;
    }
    return out;
}

double CpuSeconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Every client reads `count` holding registers at kAddress, one request after the other; serverClock is
// the CPU-time clock of the server.
Result Drive(int port, clockid_t serverClock, pid_t serverPid, int count, int clients) {
    const double cpuBefore = CpuSeconds(serverClock);
    const auto switchesBefore = ThreadSwitches(serverPid);
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<long> errors{0};
    std::vector<std::thread> threads;
    const auto end = std::chrono::steady_clock::now() + kRunTime;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            modbus_t* ctx = TcpClient(port);
            if (ctx == nullptr) {
                ++errors;
                return;
            }
            std::vector<std::uint16_t> words(static_cast<std::size_t>(count));
            while (std::chrono::steady_clock::now() < end) {
                const auto t0 = std::chrono::steady_clock::now();
                if (modbus_read_registers(ctx, kAddress, count, words.data()) != count) {
                    ++errors;
                }
                latencies[static_cast<std::size_t>(c)].push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            }
            modbus_close(ctx);
            modbus_free(ctx);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const double cpu = CpuSeconds(serverClock) - cpuBefore;
    const auto switchesAfter = ThreadSwitches(serverPid);
    std::vector<double> all;
    for (const auto& l : latencies) {
        all.insert(all.end(), l.begin(), l.end());
    }
    std::sort(all.begin(), all.end());
    Result r;
    r.errors = errors;
    if (all.empty()) {
        return r;
    }
    r.rate = static_cast<double>(all.size()) / std::chrono::duration<double>(kRunTime).count();
    r.p50 = all[all.size() / 2];
    r.p90 = all[all.size() * 9 / 10];
    r.p99 = all[all.size() * 99 / 100];
    r.p999 = all[all.size() * 999 / 1000];
    double sum = 0;
    for (const double latency : all) {
        sum += latency;
    }
    r.mean = sum / static_cast<double>(all.size());
    r.cpuPerRequest = cpu * 1e6 / static_cast<double>(all.size());
    const auto requests = static_cast<double>(all.size());
    // By name, but the thread that switched most (the one that serves) apart from the others of its name
    // (the threads a thread starts inherit its name).
    pid_t busiest = 0;
    std::int64_t most = -1;
    for (const auto& [tid, counts] : switchesAfter) {
        const auto before = switchesBefore.find(tid);
        const std::int64_t moved =
            counts.voluntary + counts.involuntary -
            (before == switchesBefore.end() ? 0 : before->second.voluntary + before->second.involuntary);
        if (moved > most) {
            most = moved;
            busiest = tid;
        }
    }
    for (const auto& [tid, counts] : switchesAfter) {
        const auto before = switchesBefore.find(tid);
        const ThreadCounts base = before == switchesBefore.end() ? ThreadCounts{} : before->second;
        auto& perRequest = r.switchesPerRequest[tid == busiest ? counts.name + " (serving)" : counts.name];
        perRequest.first += static_cast<double>(counts.voluntary - base.voluntary) / requests;
        perRequest.second += static_cast<double>(counts.involuntary - base.involuntary) / requests;
    }
    return r;
}

struct BatchResult {
    double median = 0;  // microseconds from the write to the last answer
    double worst = 0;
    long errors = 0;  // batches whose answers were not all whole and in order
};

// One connection sends kBatchDepth reads of 10 registers (transaction ids 0..15) in one write and reads
// until the last answer is in, kBatches times.
BatchResult PipelinedBatches(int port) {
    BatchResult result;
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    timeval timeout{5, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (::connect(socket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(socket);
        result.errors = kBatches;
        return result;
    }
    constexpr std::size_t kRequest = 12;
    constexpr std::size_t kAnswer = 9 + 2 * 10;
    std::vector<std::uint8_t> requests;
    for (int id = 0; id < kBatchDepth; ++id) {
        const std::uint8_t request[kRequest] = {
            0, static_cast<std::uint8_t>(id), 0, 0, 0, 6, 1, 3, 0, kAddress, 0, 10};
        requests.insert(requests.end(), request, request + kRequest);
    }
    std::vector<std::uint8_t> answers(kAnswer * kBatchDepth);
    std::vector<double> times;
    for (int batch = 0; batch < kBatches; ++batch) {
        const auto t0 = std::chrono::steady_clock::now();
        if (::send(socket, requests.data(), requests.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(requests.size())) {
            ++result.errors;
            break;
        }
        std::size_t got = 0;
        while (got < answers.size()) {
            const ssize_t n = ::recv(socket, answers.data() + got, answers.size() - got, 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        bool whole = got == answers.size();
        for (int id = 0; whole && id < kBatchDepth; ++id) {
            const std::uint8_t* answer = answers.data() + static_cast<std::size_t>(id) * kAnswer;
            whole = answer[0] == 0 && answer[1] == id && answer[5] == kAnswer - 6 && answer[7] == 3;
        }
        if (!whole) {
            ++result.errors;
            break;
        }
    }
    ::close(socket);
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        result.median = times[times.size() / 2];
        result.worst = times.back();
    }
    return result;
}

// The reference: libmodbus's own server loop over a mapping in memory, all clients on one thread, in a
// process of its own as the gate is, so that both pay the same for switching between a client and the
// server (a machine's virtualisation may make switching between processes dearer than between threads).
class MemoryServer {
public:
    // With a wrapper (valgrind and its options), the child runs this program again under it, as
    // "memory-server <port>", and ends once its last client left.
    explicit MemoryServer(const std::vector<std::string>& wrapper = {}) : port_(portHold_.port()) {
        ctx_ = modbus_new_tcp("127.0.0.1", port_);
        mapping_ = NewMapping();
        if (!wrapper.empty()) {
            // This program's own path: under the wrapper, /proc/self/exe is the wrapper's.
            const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
            child_ = ::fork();
            if (child_ == 0) {
                std::vector<std::string> args = wrapper;
                args.insert(args.end(), {self, "memory-server", std::to_string(port_)});
                std::vector<char*> argv;
                for (auto& arg : args) {
                    argv.push_back(arg.data());
                }
                argv.push_back(nullptr);
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            return;
        }
        listen_ = modbus_tcp_listen(ctx_, 8);
        child_ = ::fork();
        if (child_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            Loop(ctx_, mapping_, listen_, false);
            ::_exit(0);
        }
        ::close(listen_);
    }
    MemoryServer(const MemoryServer&) = delete;
    MemoryServer& operator=(const MemoryServer&) = delete;
    ~MemoryServer() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        modbus_mapping_free(mapping_);
        modbus_free(ctx_);
    }
    int port() const { return port_; }
    clockid_t cpuClock() const {
        clockid_t clock{};
        ::clock_getcpuclockid(child_, &clock);
        return clock;
    }
    pid_t pid() const { return child_; }
    // A wrapped child's end, which comes once its last client left.
    void waitForEnd() {
        if (child_ > 0) {
            ::waitpid(child_, nullptr, 0);
            child_ = -1;
        }
    }

    // The child's side of "memory-server <port>": the same loop until the last client left.
    static int Serve(int port) {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
        modbus_mapping_t* mapping = NewMapping();
        const int listen = modbus_tcp_listen(ctx, 8);
        if (listen < 0) {
            return 1;
        }
        Loop(ctx, mapping, listen, true);
        ::close(listen);
        modbus_mapping_free(mapping);
        modbus_free(ctx);
        return 0;
    }

private:
    static modbus_mapping_t* NewMapping() {
        modbus_mapping_t* mapping = modbus_mapping_new_start_address(1, 57500, 0, 0, 1, 57500, 1, 57500);
        for (int i = 0; i < 57500; ++i) {
            mapping->tab_registers[i] = static_cast<std::uint16_t>(i);
        }
        return mapping;
    }

    // A fixed poll list, the listening socket first and then the clients, swept only after a close (as the
    // gate's serving round): a round allocates nothing.
    static void Loop(modbus_t* ctx, modbus_mapping_t* mapping, int listen, bool untilLastClient) {
        constexpr std::size_t kMaxClients = 16;
        std::array<pollfd, 1 + kMaxClients> fds{};
        fds[0] = {listen, POLLIN, 0};
        std::size_t clients = 0;
        bool served = false;
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!untilLastClient || !served || clients > 0) {
            if (::poll(fds.data(), 1 + clients, 100) <= 0) {
                continue;
            }
            bool closed = false;
            for (std::size_t i = 1; i <= clients; ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                modbus_set_socket(ctx, fds[i].fd);
                const int n = modbus_receive(ctx, query);
                if (n > 0) {
                    modbus_reply(ctx, query, n, mapping);
                } else if (n == -1) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    closed = true;
                }
            }
            if (closed) {
                std::size_t kept = 1;
                for (std::size_t i = 1; i <= clients; ++i) {
                    if (fds[i].fd >= 0) {
                        fds[kept++] = fds[i];
                    }
                }
                clients = kept - 1;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                const int c = ::accept(listen, nullptr, nullptr);
                if (c >= 0 && clients == kMaxClients) {
                    ::close(c);
                } else if (c >= 0) {
                    // As the gate does, so that pipelined answers do not wait for the client's ACK.
                    const int on = 1;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
                    fds[1 + clients++] = {c, POLLIN, 0};
                    served = true;
                }
            }
        }
    }

    qim::testing::LoopbackPort portHold_;  // before port_: held while libmodbus listens there
    int port_;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    int listen_ = -1;
    pid_t child_ = -1;
};

// The test fixture's environment (root, broker, stand-in ChirpStack, register store), used outside a test.
class BenchEnvironment : public ModbusGateTest {
public:
    void TestBody() override {}
    void up() { SetUp(); }
    void down() { TearDown(); }
    static std::string DevEui(int i) {
        char devEui[17];
        std::snprintf(devEui, sizeof(devEui), "70b3d5%010x", i);
        return devEui;
    }
    void fill() {
        for (int i = 0; i < kSensors; ++i) {
            createSensor(DevEui(i), i);
            feedUplink(DevEui(i), kUplink);
        }
        conf->db().setValue<int>("logs.console.verbosity", 2);
        setTcp(true);
    }
    // wrapper: the program's command line starts with it (a profiler's).
    void startProgram(int trafficVerbosity, std::vector<std::string> wrapper = {}) {
        conf->db().setValue<int>("logs.traffic.verbosity", trafficVerbosity);
        journal_ = std::make_unique<qim::testing::JournalReader>(root->path() / "modbus-gate.log");
        wrapper.emplace_back(gGateProgram);
        gate = std::make_unique<ChildProcess>(wrapper, *journal_);
        gate->waitForOutput("[INFO] Modbus services started", std::chrono::minutes(5));
    }
    void stopProgram() {
        stopGate();
        journal_.reset();
    }
    qim::testing::JournalReader::Sample sample() const { return journal_->sample(gate->pid()); }
    int port() const { return tcpPort; }
    pid_t pid() const { return gate->pid(); }
    clockid_t cpuClock() const {
        clockid_t clock{};
        ::clock_getcpuclockid(gate->pid(), &clock);
        return clock;
    }

private:
    std::unique_ptr<qim::testing::JournalReader> journal_;
    static constexpr const char* kUplink =
        R"({"temperature": 21.5, "humidity": 40, "open": true, "counter": 70000, "energy": 1.5, "delta": -2})";
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Side {
    std::vector<double> rates;
    std::vector<double> p50;
    std::vector<double> cpu;
    std::vector<Result> rounds;
    void add(const Result& r) {
        rates.push_back(r.rate);
        p50.push_back(r.p50);
        cpu.push_back(r.cpuPerRequest);
        rounds.push_back(r);
    }
    // The round whose rate is the median's, for the tail and the wake-ups beside the median rate.
    const Result& medianRound() const {
        const double median = Median(rates);
        for (const auto& r : rounds) {
            if (r.rate == median) {
                return r;
            }
        }
        return rounds.front();
    }
};

std::string Tail(const Result& r) {
    char text[160];
    std::snprintf(text, sizeof(text), "p50 %.1f p90 %.1f p99 %.1f p99.9 %.1f mean %.1f us", r.p50, r.p90,
                  r.p99, r.p999, r.mean);
    return text;
}

std::string Switches(const Result& r) {
    std::string out;
    for (const auto& [name, perRequest] : r.switchesPerRequest) {
        if (perRequest.first + perRequest.second < 0.001) {
            continue;
        }
        char text[120];
        std::snprintf(text, sizeof(text), "%s%s %.3f+%.3f", out.empty() ? "" : ", ", name.c_str(),
                      perRequest.first, perRequest.second);
        out += text;
    }
    return out;
}

// Rounds of the gate and the reference in turn, so that both see the same state of the machine.
void Row(BenchEnvironment& env, MemoryServer& reference, int count, int clients) {
    Side gate;
    Side ref;
    long errors = 0;
    // The gate's rounds only: the wake-ups of its console writer and of the journal's reader.
    qim::testing::JournalReader::Sample logging;
    double requests = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = env.sample();
        const Result g = Drive(env.port(), env.cpuClock(), env.pid(), count, clients);
        const auto end = env.sample();
        logging.at += end.at - start.at;
        logging.writer += end.writer - start.writer;
        logging.reader += end.reader - start.reader;
        requests += g.rate * std::chrono::duration<double>(kRunTime).count();
        const Result m = Drive(reference.port(), reference.cpuClock(), reference.pid(), count, clients);
        gate.add(g);
        ref.add(m);
        errors += g.errors + m.errors;
    }
    const double gateRate = Median(gate.rates);
    const double refRate = Median(ref.rates);
    std::printf(
        "FC03 x%-3d %d client(s) | gate %6.0f req/s p50 %5.1f us cpu %4.1f us/req | memory %6.0f req/s "
        "p50 %5.1f us cpu %4.1f us/req | %.2fx%s\n",
        count, clients, gateRate, Median(gate.p50), Median(gate.cpu), refRate, Median(ref.p50),
        Median(ref.cpu), refRate > 0 ? gateRate / refRate : 0.0, errors > 0 ? "  (errors)" : "");
    std::printf("    %s\n", qim::testing::JournalReader::Rates({}, logging, requests, "requests").c_str());
    // Each round's rate, in the order they ran (gate, reference, gate, ...): how much the machine moved.
    std::string rounds;
    for (std::size_t i = 0; i < gate.rates.size(); ++i) {
        char text[48];
        std::snprintf(text, sizeof(text), "%s%.0f/%.0f", i == 0 ? "" : ", ", gate.rates[i], ref.rates[i]);
        rounds += text;
    }
    std::printf("    rounds, gate/memory req/s: %s\n", rounds.c_str());
    if (clients == 1) {
        // Where a lone client's time goes beyond the median: the latency's tail, and each server
        // thread's context switches per request (voluntary+involuntary), in the round of the median rate.
        const Result& g = gate.medianRound();
        const Result& m = ref.medianRound();
        std::printf("    tail: gate %s | memory %s\n", Tail(g).c_str(), Tail(m).c_str());
        std::printf("    switches per request: gate %s | memory %s\n", Switches(g).c_str(),
                    Switches(m).c_str());
    }
    std::fflush(stdout);
}

void BatchRow(BenchEnvironment& env, MemoryServer& reference) {
    const BatchResult g = PipelinedBatches(env.port());
    const BatchResult m = PipelinedBatches(reference.port());
    std::printf(
        "%d FC03 x10 in one write, %d times | gate last answer median %6.1f us worst %8.1f us | memory "
        "median %6.1f us worst %8.1f us%s\n",
        kBatchDepth, kBatches, g.median, g.worst, m.median, m.worst,
        g.errors + m.errors > 0 ? "  (answers missing, cut or out of order)" : "");
    std::fflush(stdout);
}

void Table(BenchEnvironment& env, MemoryServer& reference) {
    for (const int count : {10, 125}) {
        for (const int clients : {1, 4}) {
            Row(env, reference, count, clients);
        }
    }
    BatchRow(env, reference);
}

}  // namespace
}  // namespace qim::modbusgate::testing

namespace qim::modbusgate::testing {
namespace {

// The gate under callgrind, one thread a file, for kCountedRequests reads of 10 registers by a lone
// client: the serving thread's and the console writer's instructions divided by the count are their costs
// per request.
constexpr int kCountedRequests = 20000;

// The counted reads by one client, which they close and free: how many failed.
int CountedReads(modbus_t* client) {
    modbus_set_response_timeout(client, 10, 0);
    std::uint16_t words[10] = {};
    int failed = 0;
    for (int i = 0; i < kCountedRequests; ++i) {
        failed += modbus_read_registers(client, kAddress, 10, words) == 10 ? 0 : 1;
    }
    modbus_close(client);
    modbus_free(client);
    return failed;
}

// The instructions of a function and all it called, from a callgrind file; 0 when it is not there.
double InclusiveInstructions(const std::string& file, const std::string& function) {
    const std::string annotated =
        RunCapture("callgrind_annotate --inclusive=yes --threshold=100 '" + file + "'");
    std::istringstream lines(annotated);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(function) != std::string::npos) {
            std::string digits;
            for (const char c : line.substr(0, line.find(' '))) {
                if (c != ',') {
                    digits += c;
                }
            }
            return digits.empty() ? 0 : std::stod(digits);
        }
    }
    return 0;
}

// The gate's threads under callgrind, one file each (outFile-NN): the serving thread's and the console
// writer's instructions, told apart by the functions they ran.
struct GateThreads {
    double serving = 0;
    double console = 0;
};

GateThreads CountGateThreads(const std::string& outFile) {
    GateThreads counts;
    const std::filesystem::path base(outFile);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(base.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(base.filename().string() + "-")) {
            continue;
        }
        std::ifstream file(entry.path());
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const auto summary = text.find("\nsummary: ");
        if (summary == std::string::npos) {
            continue;
        }
        const double instructions = std::stod(text.substr(summary + 10, text.find('\n', summary + 1)));
        if (text.find("ModbusServerManager::runOnce") != std::string::npos) {
            counts.serving += instructions;
        } else if (text.find("ConsoleWriter::ConsoleWriter(") != std::string::npos &&
                   text.find(">::_M_run(") != std::string::npos) {
            counts.console += instructions;
        }
    }
    return counts;
}

// The same reads of the memory server under callgrind: its serving loop's instructions per request (0
// when the run failed).
double CountReferenceInstructions(const std::string& outFile) {
    MemoryServer reference({"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + outFile});
    // The child listens once valgrind has started it.
    modbus_t* client = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (client == nullptr && std::chrono::steady_clock::now() < deadline) {
        client = TcpClient(reference.port());
        if (client == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (client == nullptr) {
        std::printf("no connection to the memory server\n");
        return 0;
    }
    const int failed = CountedReads(client);
    reference.waitForEnd();
    const double perRequest = InclusiveInstructions(outFile, "MemoryServer::Loop(") / kCountedRequests;
    std::printf(
        "%d FC03 x10 by 1 client under callgrind (%d failed), libmodbus's memory server: %s\n"
        "    its serving loop: %.0f instructions per request\n",
        kCountedRequests, failed, outFile.c_str(), perRequest);
    return failed == 0 ? perRequest : 0;
}

// reference: the memory server's instructions per request, for the ratios.
int CountInstructions(BenchEnvironment& env, const std::string& outFile, int trafficVerbosity,
                      double reference) {
    env.startProgram(trafficVerbosity, {"/usr/bin/valgrind", "--tool=callgrind", "--separate-threads=yes",
                                        "--callgrind-out-file=" + outFile});
    modbus_t* client = TcpClient(env.port());
    if (client == nullptr) {
        std::printf("no connection to the gate\n");
        return 1;
    }
    const int failed = CountedReads(client);
    env.stopProgram();
    std::printf("%d FC03 x10 by 1 client under callgrind (%d failed), \"logs.traffic.verbosity\" %d: %s-*\n",
                kCountedRequests, failed, trafficVerbosity, outFile.c_str());
    const GateThreads threads = CountGateThreads(outFile);
    const double serving = threads.serving / kCountedRequests;
    const double console = threads.console / kCountedRequests;
    const double ratio = reference > 0 ? 1 / reference : 0;
    std::printf(
        "    per request: serving thread %.0f (%.2fx the memory server's loop), console thread %.0f "
        "(%.2fx), both %.0f (%.2fx)\n",
        serving, serving * ratio, console, console * ratio, serving + console, (serving + console) * ratio);
    return failed == 0 && threads.serving > 0 && threads.console > 0 ? 0 : 1;
}

}  // namespace
}  // namespace qim::modbusgate::testing

namespace qim::modbusgate::testing {
namespace {

// The system calls of every thread of the gate and of the memory server, under strace, for the same
// kCountedRequests reads of 10 registers by a lone client: per request, by thread and call.
using CallCounts = std::map<std::string, long>;
struct TracedThreads {
    std::map<pid_t, CallCounts> calls;
    std::map<pid_t, std::string> names;
    double seconds = 0;  // how long the reads took under strace
};

// Whether strace holds every thread of the process.
bool AllThreadsTraced(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("TracerPid:", 0) == 0 && std::stol(line.substr(10)) == 0) {
                return false;
            }
        }
        any = true;
    }
    return any;
}

// The process's threads traced while run runs (strace -f on the process, detached after): each
// thread's calls as its lines in strace's output begin ("<tid> <call>(", a call resumed not counted again).
template <class Run>
TracedThreads Traced(pid_t pid, const std::string& outFile, const Run& run) {
    TracedThreads traced;
    ChildProcess strace({"/usr/bin/strace", "-f", "-qq", "-o", outFile, "-p", std::to_string(pid)},
                        outFile + ".log");
    if (!qim::testing::waitFor([&] { return AllThreadsTraced(pid); })) {
        std::printf("strace did not attach to %d\n", static_cast<int>(pid));
        return traced;
    }
    const auto start = std::chrono::steady_clock::now();
    run();
    traced.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, traced.names[std::stoi(task.path().filename().string())]);
    }
    strace.signal(SIGINT);
    strace.waitExit();
    std::ifstream lines(outFile);
    for (std::string line; std::getline(lines, line);) {
        // The thread id, padded with spaces, then the call's name and its opening parenthesis.
        const auto space = line.find(' ');
        const auto call = line.find_first_not_of(' ', space);
        const auto open = line.find('(', call);
        if (space == 0 || call == std::string::npos || open == std::string::npos ||
            line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", call) != open) {
            continue;  // a call resumed, a signal, an exit
        }
        ++traced.calls[std::stoi(line.substr(0, space))][line.substr(call, open - call)];
    }
    return traced;
}

// Each thread's calls per request, the busiest first; the thread that sent most is the serving one.
void PrintCalls(const TracedThreads& traced) {
    std::vector<std::pair<long, pid_t>> order;
    pid_t serving = 0;
    long mostSent = -1;
    for (const auto& [tid, calls] : traced.calls) {
        long total = 0;
        for (const auto& [name, count] : calls) {
            total += count;
        }
        order.emplace_back(total, tid);
        const auto sent = calls.find("sendto");
        if (sent != calls.end() && sent->second > mostSent) {
            mostSent = sent->second;
            serving = tid;
        }
    }
    std::sort(order.rbegin(), order.rend());
    for (const auto& [total, tid] : order) {
        const double perRequest = static_cast<double>(total) / kCountedRequests;
        if (perRequest < 0.0005) {
            continue;
        }
        const auto name = traced.names.find(tid);
        std::string calls;
        for (const auto& [call, count] : traced.calls.at(tid)) {
            const double each = static_cast<double>(count) / kCountedRequests;
            if (each >= 0.0005) {
                char text[64];
                std::snprintf(text, sizeof(text), "%s%s %.3f", calls.empty() ? "" : ", ", call.c_str(), each);
                calls += text;
            }
        }
        // A thread woken by time rather than by requests calls as often per second whatever the rate,
        // which strace lowers: its calls per second tell more.
        std::printf("    %s%s: %.3f per request, %.0f per second (%s)\n",
                    name == traced.names.end() ? "?" : name->second.c_str(),
                    tid == serving ? " (serving)" : "", perRequest,
                    static_cast<double>(total) / traced.seconds, calls.c_str());
    }
}

// A lone client's counted reads of the server, traced: its connection is made and served once first.
template <class Attach>
int TracedReads(int port, const Attach& attach) {
    modbus_t* client = TcpClient(port);
    std::uint16_t words[10] = {};
    if (client == nullptr || modbus_read_registers(client, kAddress, 10, words) != 10) {
        std::printf("no answer from the server on port %d\n", port);
        return 1;
    }
    int failed = 0;
    attach([&] { failed = CountedReads(client); });
    return failed;
}

int CountSystemCalls(BenchEnvironment& env, MemoryServer& reference, const std::string& outFile) {
    int failed = TracedReads(reference.port(), [&](const auto& run) {
        const TracedThreads traced = Traced(reference.pid(), outFile + ".reference", run);
        std::printf(
            "%d FC03 x10 by 1 client under strace in %.1f s, libmodbus's memory server, system calls:\n",
            kCountedRequests, traced.seconds);
        PrintCalls(traced);
    });
    for (const int traffic : {1, 2}) {
        env.startProgram(traffic);
        failed += TracedReads(env.port(), [&](const auto& run) {
            const TracedThreads traced =
                Traced(env.pid(), outFile + ".traffic" + std::to_string(traffic), run);
            std::printf(
                "%d FC03 x10 by 1 client under strace in %.1f s, \"logs.traffic.verbosity\" %d, system "
                "calls:\n",
                kCountedRequests, traced.seconds, traffic);
            PrintCalls(traced);
        });
        env.stopProgram();
    }
    return failed;
}

}  // namespace
}  // namespace qim::modbusgate::testing

// No argument: the table. "callgrind <out file>": the instruction counts per request of the memory
// server's serving loop and of the gate's serving and console threads, with their ratios to the memory
// server's, instead ("memory-server <port>" is the memory server's process under callgrind). "syscalls
// <out file>": the system calls per request of every thread of either, under strace. "--gate <program>"
// first runs that modbus-gate instead of this build's (a tree before a change, alternated with it).
int main(int argc, char** argv) {
    using namespace qim::modbusgate::testing;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--gate") {
        gGateProgram = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() == 2 && args[0] == "memory-server") {
        return MemoryServer::Serve(std::stoi(args[1]));
    }
    if (args.size() == 2 && args[0] == "callgrind") {
        const double reference = CountReferenceInstructions(args[1] + ".reference");
        int failed = reference > 0 ? 0 : 1;
        BenchEnvironment env;
        env.up();
        env.fill();
        for (const int traffic : {1, 2}) {
            failed +=
                CountInstructions(env, args[1] + ".traffic" + std::to_string(traffic), traffic, reference);
        }
        env.down();
        return failed;
    }
    // First, while the bench has one thread: the reference's process starts as a copy of this one.
    MemoryServer reference;
    BenchEnvironment env;
    env.up();
    env.fill();
    if (args.size() == 2 && args[0] == "syscalls") {
        const int failed = CountSystemCalls(env, reference, args[1]);
        env.down();
        return failed;
    }
    std::printf("%d rounds of %lld s per row and side, %d stored sensors, store quiet, %s\n", kRounds,
                static_cast<long long>(kRunTime.count()), kSensors, gGateProgram.c_str());
    // The shipped settings: INFO on the console, the traffic lines at DEBUG.
    for (const int traffic : {1, 2}) {
        std::printf("\n\"logs.traffic.verbosity\" %d%s\n", traffic,
                    traffic == 1 ? " (shipped)" : " (traffic lines off)");
        env.startProgram(traffic);
        Table(env, reference);
        env.stopProgram();
    }
    env.down();
    return 0;
}
