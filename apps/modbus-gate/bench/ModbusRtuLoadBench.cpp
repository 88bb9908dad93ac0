// RTU polls on a pty pair with the machine loaded beside the program: a master writes each request as a
// line at 19200 baud would (one byte per character time), or as a USB adapter hands it over (8 bytes at
// a time, 16 ms apart), and counts the requests answered. The real modbus-gate program and, on a pty
// pair of its own under the same load, libmodbus's own RTU slave take turns; the bench prints both
// counts, first on a quiet machine, then with busy loops on every core (twice as many as the cores, or
// the number given as the first argument). No figure is judged: the counts are for reading.
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/modbus-gate/ModbusRtuFramer.h"
#include "apps/modbus-gate/tests/ModbusGateFixture.h"
#include "apps/modbus-gate/tests/ModbusTestClients.h"
#include "foundation/base/Constants.h"
#include "testing/WaitFor.h"

namespace qim::modbusgate::testing {
namespace {

constexpr int kBaud = 19200;
constexpr int kReads = 100;
constexpr int kReadCount = 10;
constexpr std::array kWriteCounts{10, 40, 70, 100, 123};
constexpr auto kAnswerWait = std::chrono::milliseconds(1000);
// 11 bits a character: start, 8 data, parity or a second stop bit, stop.
constexpr auto kCharacterTime = std::chrono::nanoseconds(11'000'000'000LL / kBaud);

// Processes that spin until killed, one per loop, started and stopped by the bench.
class BusyLoops {
public:
    explicit BusyLoops(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long spins = 0;
                for (;;) {
                    spins = spins + 1;
                }
            }
            if (pid > 0) {
                pids_.push_back(pid);
            }
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    ~BusyLoops() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

private:
    std::vector<pid_t> pids_;
};

// libmodbus's own RTU slave over a mapping in memory, in a process of its own. It is forked before the
// bench starts any thread and opens its device once the bench's pty pair has made it.
class ReferenceSlave {
public:
    explicit ReferenceSlave(std::string device) : device_(std::move(device)) {
        child_ = ::fork();
        if (child_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            serve();
        }
    }
    ReferenceSlave(const ReferenceSlave&) = delete;
    ReferenceSlave& operator=(const ReferenceSlave&) = delete;
    ~ReferenceSlave() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }

private:
    [[noreturn]] void serve() const {
        while (!std::filesystem::exists(device_)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        modbus_t* ctx = modbus_new_rtu(device_.c_str(), kBaud, 'N', 8, 1);
        modbus_mapping_t* mapping = modbus_mapping_new_start_address(1, 57500, 0, 0, 1, 57500, 1, 57500);
        if (ctx == nullptr || mapping == nullptr || modbus_set_slave(ctx, 1) == -1 ||
            modbus_connect(ctx) == -1) {
            std::fprintf(stderr, "reference slave: %s\n", modbus_strerror(errno));
            ::_exit(1);
        }
        std::array<std::uint8_t, MODBUS_RTU_MAX_ADU_LENGTH> query{};
        for (;;) {
            const int n = modbus_receive(ctx, query.data());
            if (n > 0) {
                modbus_reply(ctx, query.data(), n, mapping);
            }
        }
    }

    std::string device_;
    pid_t child_ = -1;
};

// A pty pair made by socat with both ends linked at the given paths.
class Line {
public:
    Line(const std::filesystem::path& dir, const std::string& device, const std::string& client)
        : socat_(std::vector<std::string>{"/usr/bin/socat", "pty,raw,echo=0,link=" + device,
                                          "pty,raw,echo=0,link=" + client},
                 dir / (std::filesystem::path(client).filename().string() + ".socat.log")) {
        std::filesystem::create_directories(std::filesystem::path(device).parent_path());
        qim::testing::waitFor(
            [&] { return std::filesystem::exists(device) && std::filesystem::exists(client); });
        fd_ = ::open(client.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line() {
        ::close(fd_);
        socat_.signal(SIGTERM);
        socat_.waitExit(std::chrono::seconds(5));
    }

    // Writes the request in parts of `part` bytes, `pause` apart (byte by byte at the character time
    // when part is 1), and waits for an answer from slave 1 to its function code whose CRC checks.
    bool poll(const Bytes& request, std::size_t part, std::chrono::nanoseconds pause) const {
        drain();
        timespec at{};
        ::clock_gettime(CLOCK_MONOTONIC, &at);
        for (std::size_t done = 0; done < request.size(); done += part) {
            const std::size_t count = std::min(part, request.size() - done);
            if (::write(fd_, request.data() + done, count) != static_cast<ssize_t>(count)) {
                return false;
            }
            const auto next = std::chrono::nanoseconds(at.tv_nsec) + pause;
            at.tv_sec += static_cast<time_t>(next.count() / 1'000'000'000);
            at.tv_nsec = static_cast<long>(next.count() % 1'000'000'000);
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        }
        const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
        Bytes answer;
        while (std::chrono::steady_clock::now() < deadline) {
            if (answer.size() >= 5 && answer[0] == 1 && (answer[1] & 0x7F) == request[1] &&
                ModbusRtuFramer::Crc(answer) == 0) {
                return true;
            }
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 10) > 0) {
                std::array<std::uint8_t, 300> chunk{};
                const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
                if (n > 0) {
                    answer.insert(answer.end(), chunk.begin(), chunk.begin() + n);
                }
            }
        }
        return false;
    }

private:
    void drain() const {
        std::array<std::uint8_t, 300> chunk{};
        while (::read(fd_, chunk.data(), chunk.size()) > 0) {
        }
    }

    ChildProcess socat_;
    int fd_ = -1;
};

// The test fixture's environment (root, broker, stand-in ChirpStack, register store), used outside a test.
class BenchEnvironment : public ModbusGateTest {
public:
    void TestBody() override {}
    void up() { SetUp(); }
    void down() { TearDown(); }
    void startProgram() {
        createSensor("70b3d50000000001", 0);
        feedUplink("70b3d50000000001", R"({"temperature": 21.5, "humidity": 40})");
        conf->db().setValue<int>("logs.console.verbosity", 2);
        conf->db().setValue<int>("rs485.baudrate", kBaud);
        setRtu(true, 1);
        startGate();
        gate->waitForOutput("RTU slave ready, waiting for requests...");
    }
    void stopProgram() { stopGate(); }
    std::filesystem::path path() const { return root->path(); }
};

struct Counts {
    int reads = 0;
    int writes = 0;
};

// The polls of one side: reads of kReadCount registers at 1, then writes of kWriteCounts registers at
// 45001 (the gate answers those where no register lives with an exception, which counts as an answer).
Counts Drive(const Line& line, std::size_t part, std::chrono::nanoseconds pause) {
    Counts counts;
    const Bytes read = WithCrc({0x01, 0x03, 0x00, 0x01, 0x00, kReadCount});
    for (int i = 0; i < kReads; ++i) {
        counts.reads += line.poll(read, part, pause) ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const int count : kWriteCounts) {
        Bytes write{0x01,
                    0x10,
                    0xAF,
                    0xC9,
                    0x00,
                    static_cast<std::uint8_t>(count),
                    static_cast<std::uint8_t>(2 * count)};
        for (int i = 0; i < count; ++i) {
            write.push_back(0x00);
            write.push_back(static_cast<std::uint8_t>(i));
        }
        counts.writes += line.poll(WithCrc(write), part, pause) ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return counts;
}

void Row(const char* machine, const char* schedule, const Line& gate, const Line& reference, std::size_t part,
         std::chrono::nanoseconds pause) {
    const Counts g = Drive(gate, part, pause);
    const Counts r = Drive(reference, part, pause);
    std::printf(
        "%-6s %-34s | FC03 x%d: gate %3d/%d, libmodbus %3d/%d | FC16 of 10-123: gate %d/%zu, "
        "libmodbus %d/%zu\n",
        machine, schedule, kReadCount, g.reads, kReads, r.reads, kReads, g.writes, kWriteCounts.size(),
        r.writes, kWriteCounts.size());
    std::fflush(stdout);
}

void Table(const char* machine, const Line& gate, const Line& reference) {
    Row(machine, "a byte per character time", gate, reference, 1, kCharacterTime);
    Row(machine, "8 bytes at a time, 16 ms apart", gate, reference, 8, std::chrono::milliseconds(16));
}

}  // namespace
}  // namespace qim::modbusgate::testing

int main(int argc, char** argv) {
    using namespace qim::modbusgate::testing;
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const int loops = argc > 1 ? std::atoi(argv[1]) : 2 * cores;
    char dirTemplate[] = "/tmp/rtu-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(dirTemplate);
    // First, while the bench has one thread: the reference's process starts as a copy of this one.
    const ReferenceSlave referenceSlave((dir / "reference-device").string());
    BenchEnvironment env;
    env.up();
    {
        const Line reference(dir, (dir / "reference-device").string(), (dir / "reference-client").string());
        const Line gate(env.path(), qim::foundation::constants::SerialDevice(),
                        (env.path() / "client").string());
        env.startProgram();
        std::printf("RTU polls at %d baud, answers awaited %lld ms; %d cores\n", kBaud,
                    static_cast<long long>(kAnswerWait.count()), cores);
        Table("quiet", gate, reference);
        {
            const BusyLoops busy(loops);
            std::printf("%d busy loops running\n", loops);
            Table("loaded", gate, reference);
        }
        env.stopProgram();
    }
    env.down();
    std::filesystem::remove_all(dir);
    return 0;
}
