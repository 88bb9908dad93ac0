// Load driver for panel-server's HTTP layer: wrk on loopback against the real program on a temporary
// root (the program tests' fixture), for HEAD /api/v1/ping and for GET /api/v1/global-info with a
// token. Later route benchmarks print their figures beside these. Run by hand:
//   panel_server_bench [--gtest_filter=...]     (GW_BENCH_SECONDS, GW_BENCH_CONNECTIONS change the load)
#include <cstdlib>
#include <iostream>
#include <string>

#include "apps/panel-server/tests/PanelServerFixture.h"

namespace qim::panel::testing {
namespace {

std::string EnvOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

class HttpBench : public PanelServerTest {
protected:
    // wrk's own report (requests per second and its latency distribution) for one request kind.
    void run(const std::string& title, const std::string& method, const std::string& path,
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
        std::cout << "== " << title << "\n" << Shell(command) << std::endl;
    }
};

TEST_F(HttpBench, PingAndGlobalInfo) {
    startServer();
    run("HEAD /api/v1/ping (the reference of the route benchmarks)", "HEAD", "/api/v1/ping");
    run("GET /api/v1/global-info with a token", "GET", "/api/v1/global-info",
        "Authorization: Bearer " + login());
}

}  // namespace
}  // namespace qim::panel::testing
