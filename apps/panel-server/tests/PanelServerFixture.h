#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/conf/ConfManager.h"
#include "testing/ChildProcess.h"
#include "testing/LoopbackPort.h"
#include "testing/MosquittoBroker.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"
#include "tools/chirpstack-standin/ChirpStackStandIn.h"

namespace qim::panel::testing {

inline constexpr const char* kChirpToken = "panel-server-test-token-Qm4";
// The operator's password in the tests; its hash is made by the argon2 command-line tool.
inline constexpr const char* kPassword = "Correct-Horse-7";

inline constexpr std::uint64_t kMiB = 1024 * 1024;
// A sensor's application key, and a sensor nobody created.
inline constexpr const char* kAppKey = "2b7e151628aed2a6abf7158809cf4f3c";
inline constexpr const char* kUnknown = "70b3d57ed000ffff";

// One answer as curl saw it; status -1 when curl got none (connection closed, refused).
struct HttpReply {
    int status = -1;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// The headers every answer carries: the four cross-origin ones, and that no cache may keep it.
void ExpectCors(const HttpReply& reply);

// An answer's body as JSON (discarded when it is none), and the header that carries a token.
nlohmann::json Body(const HttpReply& reply);
std::string Bearer(const std::string& token);

// The encoded argon2id hash of a password, from the argon2 tool (a maker of hashes nobody here wrote).
std::string Argon2Hash(const std::string& password, const std::string& salt = "saltsaltsalt1234");
// Runs a shell command line of the test's own making; its standard output.
std::string Shell(const std::string& commandLine);
std::string Quote(const std::string& word);

// A fresh root with both databases, a broker and the stand-in ChirpStack, the test password stored with
// no change required, and panel-server listening on a free loopback port through GW_HTTP_LISTEN.
class PanelServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void setConf(const std::string& key, const std::string& value) const;
    void setConf(const std::string& key, int value) const;
    void seedPassword(const std::string& password, bool changeRequired) const;
    std::string storedConf(const std::string& key) const;
    // The gateway's ChirpStack application in the stand-in's tenant, as the appliance finds it; its id.
    std::string addGatewayApplication() const;

    // The program with its output in panel-server.log; waits for "Panel-server ready" and, unless told
    // not to, for the sensors to be served (ChirpStack found, no import left to undo). Programs start
    // only on this test's root, where nothing but stubs can be run as system commands.
    void startServer(bool waitForSensors = true);
    // The line panel-server writes each time the sensor and profile routes are served again.
    static constexpr const char* kSensorsServed = "Sensors are served: ChirpStack answers";
    std::unique_ptr<qim::testing::ChildProcess> launch(const std::string& logName) const;
    // SIGTERM and the exit status (-1 when it did not end).
    int stopServer();
    std::string log() const { return server ? server->output() : std::string(); }
    // Whether the log shows the text within a bounded wait: the program writes its lines from a thread of
    // its own, a little after the answer that follows them may have left.
    bool logged(const std::string& text) const { return server && server->waitForOutput(text); }

    HttpReply http(const std::string& method, const std::string& path,
                   const std::vector<std::string>& headers = {},
                   const std::optional<std::string>& body = std::nullopt) const;
    // A body of the given type; without one the request carries no Content-Type at all. The client gives
    // up after maxTime (status -1).
    HttpReply httpTyped(const std::string& method, const std::string& path,
                        const std::vector<std::string>& headers, const std::string& body,
                        const std::optional<std::string>& contentType,
                        std::chrono::seconds maxTime = std::chrono::seconds(20)) const;
    // A token for the password (the login must succeed).
    std::string login(const std::string& password = kPassword) const;
    // Ping, login and global info (with the token), each on a new connection: their statuses and how
    // long each took, to show them answered beside what holds the other routes.
    struct QuickAnswer {
        const char* name;
        int status;
        double seconds;
    };
    std::vector<QuickAnswer> quickRoutes(const std::string& token) const;
    std::string url(const std::string& path) const;

    std::unique_ptr<qim::testing::TempRoot> root;
    std::unique_ptr<qim::testing::RecordingLoggerManager> logs;
    std::unique_ptr<qim::testing::MosquittoBroker> broker;
    std::unique_ptr<qim::testing::LoopbackPort> chirpPort;  // the stand-in's
    std::unique_ptr<qim::testing::ChirpStackStandIn> standIn;
    std::unique_ptr<foundation::ConfManager> conf;
    std::unique_ptr<qim::testing::ChildProcess> server;
    // Held for the test's whole life, so that no other test takes it while panel-server restarts.
    std::unique_ptr<qim::testing::LoopbackPort> reservedPort;
    int port = 0;
};

}  // namespace qim::panel::testing
