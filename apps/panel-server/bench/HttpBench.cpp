// Load driver for panel-server's HTTP layer: wrk on loopback against the real program on a temporary
// root (the program tests' fixture), for HEAD /api/v1/ping and for GET /api/v1/global-info with a
// token, and for the sensor routes over 1000 sensors of 20 registers each, beside the ping. The server's
// standard output and error go into a pipe that a process reads line by line, as the service manager's
// journal does; each route gives the wake-ups per second of the server's console writer and the reader's
// per 1000 requests. Run by hand:
//   panel_server_bench [--gtest_filter=...]     (GW_BENCH_SECONDS, GW_BENCH_CONNECTIONS change the load)
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "api/device.pb.h"
#include "apps/panel-server/tests/PanelServerFixture.h"
#include "apps/panel-server/tests/RegisterMapping.h"
#include "testing/JournalReader.h"
#include "testing/bridge/BridgeStack.h"

namespace qim::panel::testing {
namespace {

std::string EnvOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

class HttpBench : public PanelServerTest {
protected:
    void startJournaled() {
        journal_ = std::make_unique<qim::testing::JournalReader>(root->path() / "panel-server.log");
        server = std::make_unique<qim::testing::ChildProcess>(std::vector<std::string>{PANEL_SERVER_BIN},
                                                              *journal_);
        ASSERT_TRUE(server->started());
        ASSERT_TRUE(server->waitForOutput("Panel-server ready", std::chrono::seconds(60)))
            << server->output();
    }

    // wrk's own report (requests per second and its latency distribution) for one request kind; the
    // requests per second it measured (0 when its report has none).
    double run(const std::string& title, const std::string& method, const std::string& path,
               const std::string& header = {}) const {
        // A Lua line gives wrk a method other than GET.
        const std::string script = (root->path() / "wrk-method.lua").string();
        Shell("printf 'wrk.method = \"%s\"\\n' " + Quote(method) + " > " + Quote(script));
        std::string command = "wrk --latency -t 2 -c " + EnvOr("GW_BENCH_CONNECTIONS", "8") + " -d " +
                              EnvOr("GW_BENCH_SECONDS", "5") + "s -s " + Quote(script);
        if (!header.empty()) {
            command += " -H " + Quote(header);
        }
        command += " " + Quote(url(path)) + " 2>&1";
        const auto before = journal_->sample(server->pid());
        const std::string report = Shell(command);
        const auto after = journal_->sample(server->pid());
        // wrk's summary: "N requests in Ts, B read".
        const auto done = report.rfind(" requests in ");
        const auto count = done == std::string::npos ? std::string::npos : report.rfind('\n', done);
        const double requests = count == std::string::npos ? 0.0 : std::atof(report.c_str() + count + 1);
        std::cout << "== " << title << "\n"
                  << report << qim::testing::JournalReader::Rates(before, after, requests, "requests") << "\n"
                  << std::endl;
        const std::string label = "Requests/sec:";
        const auto at = report.find(label);
        return at == std::string::npos ? 0.0 : std::atof(report.c_str() + at + label.size());
    }

private:
    std::unique_ptr<qim::testing::JournalReader> journal_;
};

TEST_F(HttpBench, PingAndGlobalInfo) {
    startJournaled();
    run("HEAD /api/v1/ping (the reference of the route benchmarks)", "HEAD", "/api/v1/ping");
    run("GET /api/v1/global-info with a token", "GET", "/api/v1/global-info",
        "Authorization: Bearer " + login());
}

// 500 sensors of each brand (the store's room), made by the bridge core as the panel makes them: the
// devices and keys in the stand-in, the rows and registers in the register store.
TEST_F(HttpBench, SensorRoutesOverAThousandSensors) {
    constexpr int kPerBrand = 500;
    constexpr int kRegisters = 20;
    startJournaled();
    qim::testing::BridgeStack bridge(logs->manager, {standIn->target(), kChirpToken, broker->port(),
                                                     "panel-server-bench-bridge", std::nullopt});
    ASSERT_TRUE(bridge.start()) << logs->sink->all();
    const std::string tenant = bridge.chirp->getTenantId();
    std::string firstEui;
    for (const bool ownBrand : {true, false}) {
        const std::string profileId = standIn->addDeviceProfile(
            qim::testing::SensorProfile(tenant, ownBrand ? "bench-own" : "bench-third",
                                        RegisterMapping(kRegisters), ownBrand, "FALSE", false));
        const auto profile = standIn->deviceProfile(profileId);
        ASSERT_TRUE(profile);
        for (int i = 0; i < kPerBrand; ++i) {
            char eui[17];
            std::snprintf(eui, sizeof(eui), "70b3d57e%s%06x", ownBrand ? "a0" : "b0", i);
            api::Device device = bridge.device(eui, profileId);
            device.set_name(eui);
            device.set_join_eui("70b3d57ed0000000");
            ASSERT_EQ(bridge.core->getBridgeManager().createDevice(
                          device, qim::testing::BridgeStack::Keys(eui), *profile, {}, i),
                      bridge::core::BridgeStatus::Success)
                << eui << "\n"
                << logs->sink->all();
            if (firstEui.empty()) {
                firstEui = eui;
            }
        }
    }
    const std::string token = "Authorization: Bearer " + login();
    std::cout << "1000 sensors of " << kRegisters << " registers in the stand-in and the register store\n";
    run("HEAD /api/v1/ping (the reference)", "HEAD", "/api/v1/ping");
    const double pages = run("GET /api/v1/sensors?limit=100", "GET", "/api/v1/sensors?limit=100", token);
    const double singles =
        run("GET /api/v1/sensors/" + firstEui, "GET", "/api/v1/sensors/" + firstEui, token);
    // A page of 100 sensors beside one sensor read in full (the reference: a page should reach 0.2 of it).
    std::cout << "== pages of 100 sensors beside single sensors\n"
              << "page rate " << pages << " requests/s, single-sensor rate " << singles
              << " requests/s, ratio " << (singles > 0 ? pages / singles : 0.0) << " (reference: 0.2)\n"
              << std::endl;
    run("GET /api/v1/sensors/" + firstEui + "/modbus/register-values", "GET",
        "/api/v1/sensors/" + firstEui + "/modbus/register-values", token);
}

}  // namespace
}  // namespace qim::panel::testing
