// Load driver: Modbus TCP reads (FC 03 and FC 04, 10 and 125 registers across stored sensors, from 1 and 4
// client connections) against the real modbus-gate program and, row by row in the same run, against a
// libmodbus server that answers from memory. Prints requests per second and latency percentiles of
// both and their ratio, first with the store quiet, then while sensors send uplinks into it.
#include <modbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "apps/modbus-gate/tests/ModbusGateFixture.h"
#include "apps/modbus-gate/tests/ModbusTestClients.h"

namespace qim::modbusgate::testing {
namespace {

// Own-brand sensors, whose uplink blocks the clients read, and third-party ones that only send uplinks.
constexpr int kOwnSensors = 500;
constexpr int kThirdPartySensors = 500;
constexpr int kUplinksPerSecond = 100;
constexpr auto kRunTime = std::chrono::seconds(2);

struct Result {
    double rate = 0;
    double p50 = 0;
    double p90 = 0;
    double p99 = 0;
    long errors = 0;
};

// Every client reads `count` registers from the uplink blocks of the sensors in turn.
Result Drive(int port, int function, int count, int clients) {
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
            int sensor = c * 97;
            while (std::chrono::steady_clock::now() < end) {
                const int address = 1 + 25 * (sensor % (kOwnSensors - 5));
                const auto t0 = std::chrono::steady_clock::now();
                const int got = function == 3
                                    ? modbus_read_registers(ctx, address, count, words.data())
                                    : modbus_read_input_registers(ctx, address, count, words.data());
                if (got != count) {
                    ++errors;
                }
                latencies[static_cast<std::size_t>(c)].push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
                ++sensor;
            }
            modbus_close(ctx);
            modbus_free(ctx);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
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
    auto at = [&](double q) {
        return all[std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))];
    };
    r.rate = static_cast<double>(all.size()) / std::chrono::duration<double>(kRunTime).count();
    r.p50 = at(0.50);
    r.p90 = at(0.90);
    r.p99 = at(0.99);
    return r;
}

// The reference: libmodbus's own server loop over a mapping in memory, all clients on one thread.
class MemoryServer {
public:
    MemoryServer() : port_(portHold_.port()) {
        ctx_ = modbus_new_tcp("127.0.0.1", port_);
        mapping_ = modbus_mapping_new_start_address(1, 57500, 0, 0, 1, 57500, 1, 57500);
        for (int i = 0; i < 57500; ++i) {
            mapping_->tab_registers[i] = static_cast<std::uint16_t>(i);
        }
        listen_ = modbus_tcp_listen(ctx_, 8);
        thread_ = std::thread([this] { loop(); });
    }
    MemoryServer(const MemoryServer&) = delete;
    MemoryServer& operator=(const MemoryServer&) = delete;
    ~MemoryServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
        modbus_mapping_free(mapping_);
        modbus_free(ctx_);
    }
    int port() const { return port_; }

private:
    void loop() {
        std::vector<int> clients;
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (const int c : clients) {
                fds.push_back({c, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 100) <= 0) {
                continue;
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                modbus_set_socket(ctx_, fds[i].fd);
                const int n = modbus_receive(ctx_, query);
                if (n > 0) {
                    modbus_reply(ctx_, query, n, mapping_);
                } else if (n == -1) {
                    ::close(fds[i].fd);
                    clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
                }
            }
            if ((fds[0].revents & POLLIN) != 0) {
                const int c = ::accept(listen_, nullptr, nullptr);
                if (c >= 0) {
                    clients.push_back(c);
                }
            }
        }
        for (const int c : clients) {
            ::close(c);
        }
    }

    qim::testing::LoopbackPort portHold_;  // before port_: held while libmodbus listens there
    int port_;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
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
        const std::string thirdParty = addProfile("third party sensor", kSensorMapping, false);
        for (int i = 0; i < kOwnSensors + kThirdPartySensors; ++i) {
            const bool own = i < kOwnSensors;
            createSensor(DevEui(i), own ? i : i - kOwnSensors, own ? "" : thirdParty);
            feedUplink(DevEui(i), kUplink);
        }
        // Request lines at INFO only: the program's ordinary setting.
        conf->db().setValue<int>("logs.console.verbosity", 2);
        conf->db().setValue<int>("logs.traffic.verbosity", 2);
        setTcp(true);
    }
    void startProgram() {
        startGate();
        gate->waitForOutput("[INFO] Modbus services started");
    }
    // Uplinks of the sensors in turn at a steady rate, stored through this process's own connection.
    void startUplinks() {
        uplinks_ = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; !stopUplinks_; ++i) {
                feedUplink(DevEui(i % (kOwnSensors + kThirdPartySensors)), kUplink);
                next += std::chrono::microseconds(1000000 / kUplinksPerSecond);
                std::this_thread::sleep_until(next);
            }
        });
    }
    void stopUplinksNow() {
        stopUplinks_ = true;
        uplinks_.join();
    }
    void stopProgram() { stopGate(); }
    int port() const { return tcpPort; }

private:
    static constexpr const char* kUplink =
        R"({"temperature": 21.5, "humidity": 40, "open": true, "counter": 70000, "energy": 1.5, "delta": -2})";
    std::thread uplinks_;
    std::atomic<bool> stopUplinks_{false};
};

void Row(int gatePort, int referencePort, int function, int count, int clients) {
    const Result gate = Drive(gatePort, function, count, clients);
    const Result ref = Drive(referencePort, function, count, clients);
    std::printf(
        "FC%02d x%-3d %d client(s) | gate %8.0f req/s p50 %7.1f us p99 %7.1f us err %ld | "
        "memory %8.0f req/s p50 %7.1f us p99 %7.1f us | %.2fx\n",
        function, count, clients, gate.rate, gate.p50, gate.p99, gate.errors, ref.rate, ref.p50, ref.p99,
        ref.rate > 0 ? gate.rate / ref.rate : 0.0);
    std::fflush(stdout);
}

void Table(int gatePort, int referencePort) {
    for (const int function : {3, 4}) {
        for (const int count : {10, 125}) {
            for (const int clients : {1, 4}) {
                Row(gatePort, referencePort, function, count, clients);
            }
        }
    }
}

}  // namespace
}  // namespace qim::modbusgate::testing

int main() {
    using namespace qim::modbusgate::testing;
    BenchEnvironment env;
    env.up();
    env.fill();
    env.startProgram();
    MemoryServer reference;
    std::printf("%lld s per run, %d + %d stored sensors\n\nstore quiet\n",
                static_cast<long long>(kRunTime.count()), kOwnSensors, kThirdPartySensors);
    Table(env.port(), reference.port());
    std::printf("\nwhile %d sensors send %d uplinks per second\n", kOwnSensors + kThirdPartySensors,
                kUplinksPerSecond);
    env.startUplinks();
    Table(env.port(), reference.port());
    env.stopUplinksNow();
    env.stopProgram();
    env.down();
    return 0;
}
