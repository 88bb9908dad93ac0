#include "apps/panel-server/tests/PanelServerFixture.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "foundation/base/Constants.h"
#include "testing/WaitFor.h"

namespace qim::panel::testing {

// Parses without exceptions: an empty or broken body gives a discarded value, so a comparison with
// it fails instead of the test being aborted by a throw.
nlohmann::json Body(const HttpReply& reply) { return nlohmann::json::parse(reply.body, nullptr, false); }

std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token; }

void ExpectCors(const HttpReply& reply) {
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.header("access-control-allow-methods"), "HEAD, GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(reply.header("access-control-allow-headers"),
              "Content-Type, Authorization, Content-Disposition");
    EXPECT_EQ(reply.header("access-control-expose-headers"), "Content-Disposition, Retry-After");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
}

// Inside single quotes the shell takes everything literally except the quote itself. That one is
// written by closing the quotes, adding an escaped quote and opening them again: it's becomes
// 'it'\''s'.
std::string Quote(const std::string& word) {
    std::string out = "'";
    for (char ch : word) {
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    return out + "'";
}

// Returns standard output only. The exit status is dropped, and a command that could not be
// started gives an empty string, so callers have to judge by the text.
std::string Shell(const std::string& commandLine) {
    std::string out;
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        // Appended by length, so zero bytes in an answer are kept.
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return out;
}

std::string Argon2Hash(const std::string& password, const std::string& salt) {
    // printf '%s' adds no line end, which argon2 would otherwise hash as part of the password.
    std::string encoded = Shell("printf '%s' " + Quote(password) + " | argon2 " + Quote(salt) +
                                " -id -t 4 -k 9216 -p 1 -l 32 -e");
    while (!encoded.empty() && (encoded.back() == '\n' || encoded.back() == '\r')) {
        encoded.pop_back();
    }
    return encoded;
}

void PanelServerTest::SetUp() {
    root = std::make_unique<qim::testing::TempRoot>();
    logs = std::make_unique<qim::testing::RecordingLoggerManager>();
    broker = std::make_unique<qim::testing::MosquittoBroker>();
    // On a port of its own for the whole test: a stand-in stopped and started again is found there.
    chirpPort = std::make_unique<qim::testing::LoopbackPort>();
    standIn = std::make_unique<qim::testing::ChirpStackStandIn>(
        kChirpToken, "127.0.0.1:" + std::to_string(chirpPort->port()));
    ASSERT_TRUE(standIn->start());
    api::Tenant tenant;
    tenant.set_name("ChirpStack");
    standIn->addTenant(tenant);

    conf = std::make_unique<foundation::ConfManager>(logs->manager);
    ASSERT_TRUE(conf->init());
    setConf("chirpstack.grpc.uri", standIn->target());
    setConf("chirpstack.api.token", kChirpToken);
    setConf("chirpstack.mqtt.host", "127.0.0.1");
    setConf("chirpstack.mqtt.port", broker->port());
    seedPassword(kPassword, false);
    reservedPort = std::make_unique<qim::testing::LoopbackPort>();
    // The listen address is passed on through the environment, and url() builds its addresses from
    // the same port.
    port = reservedPort->port();
    ::setenv("GW_HTTP_LISTEN", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
}

// Also runs when SetUp stopped half way or the test never started a server, hence the null checks.
// The server's output is printed only for a failed test.
void PanelServerTest::TearDown() {
    if (HasFailure() && server) {
        std::cerr << "panel-server said:\n" << server->output() << std::endl;
    }
    if (server && server->running()) {
        server->signal(SIGTERM);
        server->waitExit(std::chrono::seconds(20));
    }
    server.reset();
    ::unsetenv("GW_HTTP_LISTEN");
    conf.reset();
    if (standIn) {
        standIn->stop();
    }
}

// A failed ASSERT leaves only this helper, not the calling test, which goes on with the failure
// recorded.
void PanelServerTest::setConf(const std::string& key, const std::string& value) const {
    ASSERT_TRUE(conf->db().setValue<std::string>(key, value)) << key;
}

void PanelServerTest::setConf(const std::string& key, int value) const {
    ASSERT_TRUE(conf->db().setValue<int>(key, value)) << key;
}

void PanelServerTest::seedPassword(const std::string& password, bool changeRequired) const {
    const std::string hash = Argon2Hash(password);
    // Tests that the text starts with the prefix. When the argon2 program fails, Shell returns an
    // empty string, and this check stops it from being stored as the password.
    ASSERT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    setConf("webui.password.argon2-encoded", hash);
    setConf("webui.password.change-required", changeRequired ? 1 : 0);
}

std::string PanelServerTest::addGatewayApplication() const {
    api::Application app;
    app.set_name("KESTO LoRaWAN Application");
    app.set_tenant_id(standIn->tenants().front().id());
    return standIn->addApplication(app);
}

// sqlite3 runs as a process of its own and so sees only what has been committed. A key that is not
// there gives an empty string.
std::string PanelServerTest::storedConf(const std::string& key) const {
    std::string value =
        Shell("sqlite3 " + Quote(foundation::constants::ConfDbFolder() + "/configuration.db") + " " +
              Quote("SELECT value FROM settings WHERE key = '" + key + "'"));
    while (!value.empty() && value.back() == '\n') {
        value.pop_back();
    }
    return value;
}

std::unique_ptr<qim::testing::ChildProcess> PanelServerTest::launch(const std::string& logName) const {
    const char* fsRoot = std::getenv("GW_FS_ROOT");
    // Refuses to start a server whose file root is not this test's temporary directory, since it
    // would work on files outside the test. It throws because ASSERT cannot be used in a function
    // that returns a value.
    if (fsRoot == nullptr || std::filesystem::path(fsRoot) != root->path()) {
        throw std::runtime_error("GW_FS_ROOT does not point into the test's temporary root");
    }
    return std::make_unique<qim::testing::ChildProcess>(std::vector<std::string>{PANEL_SERVER_BIN},
                                                        root->path() / logName);
}

// Returns once the server has said it is ready, as requests sent earlier could be refused. Waiting
// for the sensors is a second step with a longer limit of its own.
void PanelServerTest::startServer(bool waitForSensors) {
    server = launch("panel-server.log");
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(server->waitForOutput("Panel-server ready", std::chrono::seconds(60))) << server->output();
    if (waitForSensors) {
        ASSERT_TRUE(server->waitForOutput(kSensorsServed, std::chrono::seconds(120))) << server->output();
    }
}

// The process object stays in place, so its output can still be read afterwards, and TearDown
// skips the signal because the server no longer runs.
int PanelServerTest::stopServer() {
    server->signal(SIGTERM);
    return server->exitCode(std::chrono::seconds(30));
}

std::string PanelServerTest::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

HttpReply PanelServerTest::http(const std::string& method, const std::string& path,
                                const std::vector<std::string>& headers,
                                const std::optional<std::string>& body) const {
    // A body that is present but empty is still sent as JSON; only a missing one makes a request
    // without data or content type.
    if (body) {
        return httpTyped(method, path, headers, *body, "application/json");
    }
    return httpTyped(method, path, headers, std::string(), std::nullopt);
}

HttpReply PanelServerTest::httpTyped(const std::string& method, const std::string& path,
                                     const std::vector<std::string>& headers, const std::string& body,
                                     const std::optional<std::string>& contentType,
                                     std::chrono::seconds maxTime) const {
    std::string command = "curl -s -i --max-time " + std::to_string(maxTime.count()) + " ";
    // With -X HEAD curl would wait for the body that the headers announce and a HEAD reply never
    // has; --head makes it stop after the headers.
    command += method == "HEAD" ? std::string("--head ") : "-X " + Quote(method) + " ";
    for (const auto& header : headers) {
        command += "-H " + Quote(header) + " ";
    }
    if (contentType || !body.empty()) {
        // One file per request: requests of several threads at once.
        static std::atomic<int> counter{0};
        const auto file = root->path() / ("request-body-" + std::to_string(++counter));
        std::ofstream(file, std::ios::binary) << body;
        // A header name with nothing after the colon tells curl to leave that header out, where it
        // would otherwise add its own form type to the data. --data-binary sends the file
        // unchanged, line ends included.
        command += "-H " + Quote("Content-Type:" + (contentType ? " " + *contentType : std::string())) +
                   " --data-binary @" + Quote(file.string()) + " ";
    }
    command += Quote(url(path));
    const std::string raw = Shell(command);
    HttpReply reply;
    const auto end = raw.find("\r\n\r\n");
    // When curl got no connection or ran out of time there is no status line, and the caller
    // receives the untouched HttpReply.
    if (raw.rfind("HTTP/", 0) != 0 || end == std::string::npos) {
        return reply;
    }
    std::istringstream head(raw.substr(0, end));
    std::string line;
    std::getline(head, line);
    // Takes the three characters after the first space: HTTP/1.1 404 Not Found gives 404.
    reply.status = std::stoi(line.substr(line.find(' ') + 1, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Names are stored in lower case because their spelling may vary, so lookups use
            // content-type. If a name is repeated, the last value stays.
            for (char& ch : name) {
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    reply.body = raw.substr(end + 4);
    return reply;
}

// Returns an empty string when the answer holds no token. The wrong status is recorded, but the
// test goes on.
std::string PanelServerTest::login(const std::string& password) const {
    const HttpReply reply =
        http("POST", "/api/v1/login", {}, nlohmann::json({{"password", password}}).dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto json = nlohmann::json::parse(reply.body, nullptr, false);
    return json.is_object() && json.contains("token") ? json["token"].get<std::string>() : std::string();
}

// The times are in seconds and include starting the shell and curl, so they are upper bounds for
// the server's own answer time.
std::vector<PanelServerTest::QuickAnswer> PanelServerTest::quickRoutes(const std::string& token) const {
    std::vector<QuickAnswer> out;
    const auto timed = [&](const char* name, auto call) {
        const auto start = std::chrono::steady_clock::now();
        const int status = call();
        out.push_back(
            {name, status, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()});
    };
    timed("ping", [&] { return http("HEAD", "/api/v1/ping").status; });
    timed("login", [&] {
        return http("POST", "/api/v1/login", {}, nlohmann::json({{"password", kPassword}}).dump()).status;
    });
    timed("global-info", [&] { return http("GET", "/api/v1/global-info", {Bearer(token)}).status; });
    return out;
}

}  // namespace qim::panel::testing
