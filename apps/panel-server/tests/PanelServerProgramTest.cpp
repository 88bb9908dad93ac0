// The program panel-server itself on a fresh root, driven with curl.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "apps/panel-server/tests/PanelServerFixture.h"
#include "apps/panel-server/tests/RawClient.h"
#include "apps/panel-server/tests/WsClient.h"
#include "foundation/base/Constants.h"
#include "testing/TextSearch.h"
#include "testing/WaitFor.h"

namespace qim::panel::testing {
namespace {

using nlohmann::json;

// A token made by PyJWT, another maker of tokens.
std::string PyJwtToken(const std::string& algorithm, const std::string& key, int expiresIn) {
    std::string token =
        Shell("/usr/bin/python3 -c " +
              Quote("import jwt, time, sys\nnow = int(time.time())\n"
                    "print(jwt.encode({'iss': 'kesto-lorawan-apps-sw', 'iat': now - 10, 'nbf': now - "
                    "10, 'exp': now + " +
                    std::to_string(expiresIn) + "}, sys.argv[1], algorithm=sys.argv[2]))") +
              " " + Quote(key) + " " + Quote(algorithm));
    while (!token.empty() && token.back() == '\n') {
        token.pop_back();
    }
    return token;
}

TEST_F(PanelServerTest, StartsReportsReadinessAndStopsOnSigterm) {
    const auto socketPath = root->path() / "notify.sock";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    startServer();
    ::unsetenv("NOTIFY_SOCKET");
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    char datagram[256] = {};
    const ssize_t n = ::recv(fd, datagram, sizeof(datagram) - 1, 0);
    ::close(fd);
    EXPECT_EQ(std::string(datagram, n > 0 ? static_cast<std::size_t>(n) : 0), "READY=1");
    ASSERT_TRUE(server->waitForOutput("Systemd notified about our readiness"));

    EXPECT_EQ(stopServer(), 0);
    const std::string out = log();
    EXPECT_NE(out.find("Shutdown requested by signal."), std::string::npos);
    EXPECT_NE(out.find("Panel-server closing..."), std::string::npos);
}

TEST_F(PanelServerTest, OutsideSystemdAndASecondInstanceOnTheSamePort) {
    startServer();
    EXPECT_TRUE(server->waitForOutput("Not started from systemd, systemd readiness notification skipped"));
    auto second = launch("second.log");
    EXPECT_EQ(second->exitCode(std::chrono::seconds(30)), 1);
    const std::string out = second->output();
    EXPECT_NE(out.find("HTTP server thread has terminated, exiting."), std::string::npos) << out;
    EXPECT_EQ(out.find("systemd"), std::string::npos) << out;  // no readiness for a run that ended
    EXPECT_EQ(out.find("Panel-server ready"), std::string::npos) << out;
    // The first one is not disturbed.
    EXPECT_EQ(http("HEAD", "/api/v1/ping").status, 200);
}

TEST_F(PanelServerTest, FrameworkAnswers) {
    startServer();
    struct Case {
        const char* name;
        std::string method, path;
        int status;
    };
    const Case kCases[] = {
        {"ping", "HEAD", "/api/v1/ping", 200},
        {"unknown path", "GET", "/api/v1/nothing-here", 404},
        {"other method", "DELETE", "/api/v1/ping", 405},
        {"upper case", "HEAD", "/API/V1/PING", 404},
        {"trailing slash", "HEAD", "/api/v1/ping/", 404},
        {"outside the prefix", "HEAD", "/ping", 404},
        // Answered, so that a page of another origin then reads the request's own 404.
        {"preflight of an unknown path", "OPTIONS", "/api/v1/nothing-here", 204},
        {"HEAD on a path without GET", "HEAD", "/api/v1/login", 405},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = http(c.method, c.path);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, "");
        ExpectCors(reply);
    }
    const HttpReply preflight = http("OPTIONS", "/api/v1/global-info");
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.header("allow"), "OPTIONS, HEAD, GET");
    // A browser may keep the preflight as long as it keeps any.
    EXPECT_EQ(preflight.header("access-control-max-age"), "7200");
    ExpectCors(preflight);
    const HttpReply postOnly = http("OPTIONS", "/api/v1/login");
    EXPECT_EQ(postOnly.status, 204);
    EXPECT_EQ(postOnly.header("allow"), "OPTIONS, POST");
    EXPECT_EQ(postOnly.header("access-control-max-age"), "7200");

    // One JSON value with white space around it; anything after it spoils the body.
    const HttpReply spaced =
        http("POST", "/api/v1/login", {}, "  \t{\"password\": \"" + std::string(kPassword) + "\"}\r\n");
    EXPECT_EQ(spaced.status, 200) << spaced.body;
    EXPECT_EQ(spaced.header("content-type"), "application/json");
    ExpectCors(spaced);
    const HttpReply trailing =
        http("POST", "/api/v1/login", {}, "{\"password\": \"" + std::string(kPassword) + "\"}x");
    EXPECT_EQ(trailing.status, 400);
    EXPECT_EQ(Body(trailing), json::parse(R"({"code":8,"source":"json","message":"Invalid login data"})"));
}

// HEAD on every GET route: the GET's status and headers, its length or its chunks, no body; with and
// without a token.
TEST_F(PanelServerTest, HeadOnEveryGetRouteAnswersTheGetsHeaders) {
    startServer();
    const std::string token = login();
    struct Case {
        std::string path;
        bool sameLength;  // the GET's body is the same at each call and has a length
    };
    const Case kCases[] = {
        {"/api/v1/global-info", false},
        {"/api/v1/statistics", true},
        {"/api/v1/time", false},
        {"/api/v1/time/timezones", true},
        {"/api/v1/firmware/status", true},
        {"/api/v1/network-config", true},
        {"/api/v1/uplinks", true},
        {"/api/v1/downlinks", true},
        {"/api/v1/network-msgs/export/csv", false},  // chunked
        {"/api/v1/modbus/settings", true},
        {"/api/v1/modbus/register-values/export/csv", true},
        {"/api/v1/sensors/70b3d57ed0000001/modbus/register-values", true},
        {"/api/v1/bacnet/settings", true},
        {"/api/v1/sensors/70b3d57ed0000001/bacnet/device-properties", true},
        {"/api/v1/sensors/70b3d57ed0000001/bacnet/register-values", true},
        {"/api/v1/sensors", true},
        {"/api/v1/sensors/70b3d57ed0000001", true},
        {"/api/v1/sensors/export/csv", true},
        {"/api/v1/sensors-profiles", true},
        {"/api/v1/sensors-profiles/00000000-0000-0000-0000-000000000000", true},
        {"/api/v1/sensors-profiles/export/zip", false},
        {"/api/v1/crash", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        const HttpReply get = http("GET", c.path, {Bearer(token)});
        const HttpReply head = http("HEAD", c.path, {Bearer(token)});
        ASSERT_NE(get.status, -1);
        EXPECT_NE(get.status, 405);
        EXPECT_EQ(head.status, get.status);
        EXPECT_EQ(head.body, "");
        for (const char* name : {"content-type", "content-disposition", "allow", "transfer-encoding"}) {
            EXPECT_EQ(head.header(name), get.header(name)) << name;
        }
        if (c.sameLength) {
            EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
        }
        ExpectCors(head);
        const HttpReply refused = http("HEAD", c.path);
        EXPECT_EQ(refused.status, 401);
        ExpectCors(refused);
    }
    // On the wire: the headers, and nothing after them, though they announce a length.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const std::string request = "HEAD /api/v1/statistics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Bearer(token) +
                                "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string got;
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 20000) == 1;) {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    EXPECT_EQ(got.substr(end + 4), "");
    EXPECT_EQ(got.find("Content-Length: 0\r\n"), std::string::npos) << got;
}

TEST_F(PanelServerTest, TooLargeBodiesAreRefusedBeforeAnyRoute) {
    startServer();
    // Announced larger than the cap: answered 413 with the cross-origin headers as soon as the headers
    // are in, and the connection closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const std::string request =
        "POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 268435457\r\n\r\n{\"password\": \"x\"";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    char answer[512];
    const ssize_t n = ::recv(fd, answer, sizeof(answer), 0);
    ::close(fd);
    const std::string got(answer, n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
    EXPECT_NE(got.find("Access-Control-Allow-Origin: *"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_EQ(http("HEAD", "/api/v1/ping").status, 200);
}

TEST_F(PanelServerTest, GatesRefuseWithoutBody) {
    startServer();
    const std::string token = login();
    struct Case {
        const char* name;
        std::vector<std::string> headers;
    };
    const Case kCases[] = {
        {"no header", {}},
        {"scheme alone", {"Authorization: Bearer"}},
        {"another scheme", {"Authorization: Basic x"}},
        {"no space after the scheme", {"Authorization: Bearerx1"}},
        {"eight characters", {"Authorization: Bearer x"}},
        {"scheme alone in small letters", {"Authorization: bearer"}},
        {"HS256 token", {Bearer(PyJwtToken("HS256", "some-key", 3600))}},
        {"HS512 with another key", {Bearer(PyJwtToken("HS512", std::string(512, 'z'), 3600))}},
        {"expired, another key", {Bearer(PyJwtToken("HS512", std::string(512, 'z'), -60))}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = http("GET", "/api/v1/statistics", c.headers);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.body, "");
        ExpectCors(reply);
    }
    // The scheme's name is read in any letter case.
    for (const char* scheme : {"bearer ", "BEARER "}) {
        EXPECT_EQ(http("GET", "/api/v1/statistics", {"Authorization: " + std::string(scheme) + token}).status,
                  200)
            << scheme;
    }
    const auto signatureLines = [this] {
        const std::string out = log();
        std::size_t lines = 0;
        for (auto at = out.find("JWT token signature verification failed: "); at != std::string::npos;
             at = out.find("JWT token signature verification failed: ", at + 1)) {
            ++lines;
        }
        return lines;
    };
    // Three refused signatures within 10 s: one line of that kind (a client's refusals are told at most
    // once per 10 s per kind, with their count).
    EXPECT_TRUE(qim::testing::waitFor([&] { return signatureLines() >= 1; }));
    const std::string out = log();
    EXPECT_EQ(signatureLines(), 1u) << out;
    EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out;
    EXPECT_EQ(out.find("JWT token verification failed: "), std::string::npos) << out;
    // The header name is found in any letter case.
    EXPECT_EQ(http("GET", "/api/v1/statistics", {"authorization: Bearer " + token}).status, 200);
}

TEST_F(PanelServerTest, TokensDoNotOutliveTheProcess) {
    startServer();
    const std::string token = login();
    EXPECT_EQ(http("GET", "/api/v1/global-info", {Bearer(token)}).status, 200);
    EXPECT_EQ(stopServer(), 0);
    startServer();
    EXPECT_EQ(http("GET", "/api/v1/global-info", {Bearer(token)}).status, 401);
    EXPECT_TRUE(logged("JWT token signature verification failed: "));
}

TEST_F(PanelServerTest, ARequiredChangeClosesTheInterfaceUntilDone) {
    seedPassword(kPassword, true);
    startServer();
    const std::string token = login();
    EXPECT_EQ(http("GET", "/api/v1/global-info", {Bearer(token)}).status, 200);
    const HttpReply closed = http("GET", "/api/v1/statistics", {Bearer(token)});
    EXPECT_EQ(closed.status, 403);
    EXPECT_EQ(closed.body, "");
    ExpectCors(closed);
    const HttpReply changed =
        http("PUT", "/api/v1/users/me/password", {Bearer(token)},
             json({{"currentPassword", kPassword}, {"newPassword", "Another-Horse-8"}}).dump());
    EXPECT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.header("content-type"), "application/json");
    const std::string renewed = Body(changed).value("token", "");
    EXPECT_EQ(http("GET", "/api/v1/statistics", {Bearer(renewed)}).status, 200);
    EXPECT_EQ(storedConf("webui.password.change-required"), "0");
}

// A password change ends every token issued before it: the one that made the change, another browser's,
// and the websockets opened with them, on the routes and at the front door alike (a large body is
// refused at its headers). The token of the change's answer and a login with the new password work.
TEST_F(PanelServerTest, APasswordChangeEndsTheTokensIssuedBeforeIt) {
    setConf("chirpstack.mqtt.logs.verbosity", 0);
    startServer();
    const std::string changer = login();
    const std::string other = login();
    const std::string wsUrl = "ws://127.0.0.1:" + std::to_string(port) + "/ws/v1";
    WsClient openBefore(wsUrl, {"Authorization: Bearer " + other});
    ASSERT_TRUE(openBefore.open()) << openBefore.upgrade();
    // A firmware upload under way with the other token: its first MiB on disk.
    const std::filesystem::path uploads =
        std::filesystem::path(foundation::constants::DataDirectory()) / "fw_upload";
    auto stored = [&] {
        std::uintmax_t bytes = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator it(uploads, error), end; !error && it != end;
             it.increment(error)) {
            bytes += std::filesystem::file_size(it->path(), error);
        }
        return bytes;
    };
    RawClient upload(port);
    ASSERT_TRUE(upload.send("POST /api/v1/firmware/update HTTP/1.1\r\nHost: x\r\n" + Bearer(other) +
                            "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(32 << 20) + "\r\n\r\n" + std::string(1 << 20, 'b')));
    ASSERT_TRUE(qim::testing::waitFor([&] { return stored() >= (512u << 10); })) << stored();
    const HttpReply changed =
        http("PUT", "/api/v1/users/me/password", {Bearer(changer)},
             json({{"currentPassword", kPassword}, {"newPassword", "Another-Horse-8"}}).dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    const std::string renewed = Body(changed).value("token", "");
    ASSERT_FALSE(renewed.empty()) << changed.body;

    // The websocket opened before is closed by the server, with its close frame saying why.
    std::optional<std::string> line;
    while ((line = openBefore.next(std::chrono::seconds(60))) && line->rfind("CLOSED", 0) != 0) {
    }
    ASSERT_TRUE(line.has_value()) << "the websocket stayed open";
    EXPECT_EQ(*line, "CLOSED 1008 Password changed");
    // The upload's next bytes are not written: 401 before the body is whole, and its file removed.
    upload.send(std::string(256 << 10, 'b'));
    bool closed = false;
    const std::string answer =
        upload.receive(std::chrono::seconds(60), closed, std::string::npos, "\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
    EXPECT_EQ(stored(), 0u);
    for (const std::string& ended : {changer, other}) {
        EXPECT_EQ(http("GET", "/api/v1/global-info", {Bearer(ended)}).status, 401);
        EXPECT_EQ(http("GET", "/api/v1/statistics", {Bearer(ended)}).status, 401);
        EXPECT_EQ(httpTyped("POST", "/api/v1/firmware/update", {Bearer(ended)}, std::string(2 << 20, 'x'),
                            "application/octet-stream")
                      .status,
                  401);
        EXPECT_EQ(WsClient(wsUrl, {"Authorization: Bearer " + ended}).upgrade(), "REFUSED 401");
    }
    const std::string fresh = login("Another-Horse-8");
    for (const std::string& valid : {renewed, fresh}) {
        EXPECT_EQ(http("GET", "/api/v1/statistics", {Bearer(valid)}).status, 200);
        WsClient again(wsUrl, {"Authorization: Bearer " + valid});
        EXPECT_TRUE(again.open()) << again.upgrade();
    }
    EXPECT_TRUE(
        logged("[INFO] [http/users] Password changed: the tokens issued before the change are no "
               "longer accepted"));
    EXPECT_TRUE(logged("1 websocket connection(s) closed: their tokens were ended"));
    EXPECT_TRUE(logged("answered 401: its token was ended while its body arrived"));
}

// A login with the old password that was being checked while the password changed gets no token that
// outlives the change: across several changes, with logins back to back from two clients, once a
// change has answered, none of the tokens its old password got opens a route; the token of the answer
// does.
TEST_F(PanelServerTest, LoginsRacingAPasswordChangeKeepNoToken) {
    startServer();
    std::string current = kPassword;
    std::string token = login();
    for (const std::string next :
         {"Another-Horse-8", "Second-Horse-9", "Third-Horse-10", "Fourth-Horse-11"}) {
        SCOPED_TRACE(next);
        std::atomic<bool> answered{false};
        std::mutex mutex;
        std::vector<std::string> tokens;
        std::vector<std::thread> clients;
        for (int i = 0; i < 2; ++i) {
            clients.emplace_back([&] {
                // The last login goes out after the answer, or while it is on its way.
                for (int n = 0; n < 200 && !answered; ++n) {
                    const HttpReply reply =
                        http("POST", "/api/v1/login", {}, json({{"password", current}}).dump());
                    if (reply.status == 200) {
                        std::lock_guard lock(mutex);
                        tokens.push_back(Body(reply).value("token", ""));
                    }
                }
            });
        }
        ASSERT_TRUE(qim::testing::waitFor([&] {
            std::lock_guard lock(mutex);
            return tokens.size() >= 2;
        }));
        const HttpReply changed = http("PUT", "/api/v1/users/me/password", {Bearer(token)},
                                       json({{"currentPassword", current}, {"newPassword", next}}).dump());
        answered = true;
        for (auto& client : clients) {
            client.join();
        }
        ASSERT_EQ(changed.status, 200) << changed.body;
        for (const std::string& old : tokens) {
            EXPECT_EQ(http("GET", "/api/v1/global-info", {Bearer(old)}).status, 401);
        }
        std::printf("== %zu logins with the old password answered 200 around the change\n", tokens.size());
        token = Body(changed).value("token", "");
        current = next;
        EXPECT_EQ(http("GET", "/api/v1/global-info", {Bearer(token)}).status, 200);
    }
    // The racing clients' last logins with the old password failed after each change; on a busy machine
    // enough of them for the throttle to hold the address back a second or two (429): the new password
    // logs in once it lets the address through.
    HttpReply last;
    ASSERT_TRUE(qim::testing::waitFor([&] {
        last = http("POST", "/api/v1/login", {}, json({{"password", current}}).dump());
        EXPECT_TRUE(last.status == 200 || last.status == 429) << last.body;
        return last.status == 200;
    }));
    EXPECT_EQ(http("GET", "/api/v1/global-info", {Bearer(Body(last).value("token", ""))}).status, 200);
}

TEST_F(PanelServerTest, LoginTable) {
    startServer();
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string reply;  // JSON, or empty for a token
    };
    const Case kCases[] = {
        {"password as a number", R"({"password": 123})", 400,
         R"({"code":8,"source":"json","message":"Invalid login data"})"},
        {"no password", R"({"pass": "x"})", 400,
         R"({"code":8,"source":"json","message":"Invalid login data"})"},
        {"empty body", "", 400, R"({"code":8,"source":"json","message":"Invalid login data"})"},
        {"a list", "[1]", 400, R"({"code":8,"source":"json","message":"Invalid login data"})"},
        {"wrong password", R"({"password": "wrong-one"})", 400,
         R"({"code":3,"source":"password","message":"The password is invalid"})"},
        {"right password", json({{"password", kPassword}}).dump(), 200, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = http("POST", "/api/v1/login", {}, c.body);
        EXPECT_EQ(reply.status, c.status);
        ExpectCors(reply);
        if (c.reply.empty()) {
            EXPECT_TRUE(Body(reply).contains("token")) << reply.body;
        } else {
            EXPECT_EQ(Body(reply), json::parse(c.reply)) << reply.body;
        }
    }
    EXPECT_TRUE(logged("[DEBUG] [http/traffic] Auth login rejected")) << log();
    EXPECT_TRUE(logged("[DEBUG] [http/traffic] Auth login accepted")) << log();
}

// Clients that log in and close once they have the answer (curl, Python) end their connections
// without an error line. On a loaded machine the library used to start the next request's read on a
// socket it had closed meanwhile, and logged a bad descriptor for several of them.
TEST_F(PanelServerTest, LoginsEndTheirConnectionsWithoutAnError) {
    startServer();
    for (int i = 0; i < 40; ++i) {
        ASSERT_FALSE(login().empty()) << i;
    }
    // The same by Python's own HTTP client.
    const std::string python =
        "import http.client, json\n"
        "ok = 0\n"
        "for i in range(40):\n"
        "    c = http.client.HTTPConnection('127.0.0.1', " +
        std::to_string(port) +
        ", timeout=20)\n"
        "    c.request('POST', '/api/v1/login', body=json.dumps({'password': '" +
        kPassword +
        "'}))\n"
        "    r = c.getresponse()\n"
        "    r.read()\n"
        "    ok += r.status == 200\n"
        "    c.close()\n"
        "print(ok)\n";
    EXPECT_EQ(Shell("python3 -c " + Quote(python)), "40\n");
    EXPECT_EQ(stopServer(), 0);
    const std::string out = log();
    EXPECT_EQ(qim::testing::Occurrences(out, "read socket error"), 0) << out;
}

TEST_F(PanelServerTest, PasswordRulesTable) {
    startServer();
    std::string token = login();
    // The refusal of a new password names the rule it breaks.
    const auto rules = [](const std::string& fault) {
        return json({{"code", 3},
                     {"source", "newPassword"},
                     {"message", "New password does not meet the password rules: " + fault}})
            .dump();
    };
    const std::string kListed = "it is on the list of refused or commonly used passwords";
    const std::string kStripped = "without the digits and symbols it ends with, " + kListed;
    const std::string kLookAlike =
        "with its digits and symbols read as the letters they look like, " + kListed;
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string reply;  // JSON, or empty for none
    };
    auto change = [](const std::string& current, const std::string& next) {
        return json({{"currentPassword", current}, {"newPassword", next}}).dump();
    };
    const Case kCases[] = {
        {"7 bytes", change(kPassword, "Abcde12"), 400, rules("it is shorter than 8 bytes")},
        {"8 bytes", change(kPassword, "Abcde12%"), 200, ""},
        {"254 bytes", change(kPassword, std::string(254, 'q')), 200, ""},
        {"255 bytes", change(kPassword, std::string(255, 'q')), 400, rules("it is longer than 254 bytes")},
        {"the current one", change(kPassword, kPassword), 400, rules("it is the current password")},
        {"listed, other letter case", change(kPassword, "PassWord1"), 400, rules(kListed)},
        {"listed, with a trailing space", change(kPassword, "password1 "), 200, ""},
        // The commonly used passwords shipped beside the list.
        {"commonly used", change(kPassword, "password123"), 400, rules(kListed)},
        {"commonly used, other letter case", change(kPassword, "Abcde123"), 400, rules(kListed)},
        {"commonly used, the last of them", change(kPassword, "sally123"), 400, rules(kListed)},
        // A listed word with digits and symbols added at its end, or with look-alikes for its letters.
        {"listed with digits and a symbol", change(kPassword, "password123!"), 400, rules(kStripped)},
        {"listed with digits and a symbol, capitalised", change(kPassword, "Password123!"), 400,
         rules(kStripped)},
        {"listed look-alikes with a digit", change(kPassword, "P@ssw0rd1"), 400, rules(kStripped)},
        {"a season and a year", change(kPassword, "Summer2024"), 400, rules(kStripped)},
        {"the bus and digits", change(kPassword, "modbus123"), 400, rules(kStripped)},
        {"the radio and a digit", change(kPassword, "lorawan1"), 400, rules(kStripped)},
        {"look-alikes only", change(kPassword, "Adm1n1strat0r"), 400, rules(kLookAlike)},
        {"words of its own with digits", change(kPassword, "Horse-Battery-42"), 200, ""},
        {"eight zero bytes",
         R"({"currentPassword": ")" + std::string(kPassword) +
             R"(", "newPassword": "\u0000\u0000\u0000\u0000\u0000\u0000\u0000\u0000"})",
         400, rules("it holds a zero byte")},
        {"wrong current password", change("wrong-one", "Abcde123"), 400,
         R"({"code":3,"source":"password","message":"The password is invalid"})"},
        {"empty body", "", 400, R"({"code":8,"source":"json","message":"Invalid password update data"})"},
        {"a member missing", R"({"newPassword": "Abcde123"})", 400,
         R"({"code":8,"source":"json","message":"Invalid password update data"})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        seedPassword(kPassword, false);
        const HttpReply reply = http("PUT", "/api/v1/users/me/password", {Bearer(token)}, c.body);
        EXPECT_EQ(reply.status, c.status);
        ExpectCors(reply);
        if (c.reply.empty()) {
            // A change ends the token it was made with; the answer carries the next one.
            token = Body(reply).value("token", "");
            EXPECT_FALSE(token.empty()) << reply.body;
        } else {
            EXPECT_EQ(Body(reply), json::parse(c.reply)) << reply.body;
        }
    }
    // The last accepted change is stored as an argon2id encoded hash with the store's parameters.
    seedPassword(kPassword, true);
    ASSERT_EQ(http("PUT", "/api/v1/users/me/password", {Bearer(token)}, change(kPassword, "Brand-New-Pass9"))
                  .status,
              200);
    EXPECT_EQ(storedConf("webui.password.argon2-encoded").rfind("$argon2id$v=19$m=9216,t=4,p=1$", 0), 0u);
    EXPECT_EQ(storedConf("webui.password.change-required"), "0");
    EXPECT_EQ(http("POST", "/api/v1/login", {}, json({{"password", kPassword}}).dump()).status, 400);
    login("Brand-New-Pass9");
    // The password with zero bytes never matches: "" is not the password now.
    EXPECT_EQ(http("POST", "/api/v1/login", {}, R"({"password": ""})").status, 400);
    // Without a token the route is not reached.
    EXPECT_EQ(http("PUT", "/api/v1/users/me/password", {}, change("Brand-New-Pass9", "Abcde123")).status,
              401);
}

TEST_F(PanelServerTest, ListWithCarriageReturnsMatchesNothing) {
    // A root whose shipped data has its own list, saved with CR LF line ends.
    const auto shared = root->path() / "share/tavrin";
    std::filesystem::remove(shared);
    std::filesystem::create_directories(shared / "authentication");
    for (const auto& entry : std::filesystem::directory_iterator(qim::testing::SourceDir() / "share")) {
        if (entry.path().filename() != "authentication") {
            std::filesystem::create_directory_symlink(entry.path(), shared / entry.path().filename());
        }
    }
    std::ofstream(shared / "authentication/blacklisted_passwords", std::ios::binary)
        << "password1\r\nqwerty123\r\n";
    startServer();
    const std::string token = login();
    const auto reply = http("PUT", "/api/v1/users/me/password", {Bearer(token)},
                            json({{"currentPassword", kPassword}, {"newPassword", "password1"}}).dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
}

TEST_F(PanelServerTest, GlobalInfoWithFixtureValues) {
    startServer();
    const std::string token = login();
    const HttpReply reply = http("GET", "/api/v1/global-info", {Bearer(token)});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    const json body = Body(reply);
    EXPECT_EQ(body["macAddress"], "02:00:00:aa:bb:cc");
    EXPECT_EQ(body["fwVersion"], "1.2.3");
    EXPECT_EQ(body["rebootStatus"], "notNeeded");
    // The fixture's variant runs both protocols, which the REST field names as the Modbus one.
    EXPECT_EQ(body["productVariant"], "modbus");
    EXPECT_TRUE(body.contains("localTime"));
}

TEST_F(PanelServerTest, GlobalInfoWithFallbackTexts) {
    // A fresh appliance whose release file and interface address cannot be read.
    std::filesystem::remove(*root / "/etc/swrev");
    std::filesystem::remove(*root / "/sys/class/net/end0/address");
    Shell(
        "sqlite3 " + Quote(foundation::constants::ConfDbFolder() + "/configuration.db") +
        " \"UPDATE settings SET value = NULL WHERE key IN ('product.serial-number', 'product.sw-version')\"");
    startServer();
    const json body = Body(http("GET", "/api/v1/global-info", {Bearer(login())}));
    EXPECT_EQ(body["macAddress"], "--:--:--:--:--:--");
    EXPECT_EQ(body["fwVersion"], "0.0.0");
}

TEST_F(PanelServerTest, StatisticsOfTheSensorsHeardWithinTheHour) {
    startServer();
    const std::string token = login();
    const HttpReply none = http("GET", "/api/v1/statistics", {Bearer(token)});
    ASSERT_EQ(none.status, 200);
    EXPECT_EQ(Body(none), json::parse(R"({"avgRssiInDbm":0,"avgSnrInDb":0,"activeDevicesCount":0})"));
    {
        SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db",
                            SQLite::OPEN_READWRITE);
        db.setBusyTimeout(10000);
        db.exec(
            "INSERT INTO devices (dev_eui, is_tavrin, dev_idx_in_brand, rssi, snr, last_seen) VALUES "
            "('70b3d57ed0000a01', 1, 0, -80, 7, unixepoch()), ('70b3d57ed0000a02', 1, 1, -91, 4, "
            "unixepoch()), "
            "('70b3d57ed0000a03', 1, 2, -30, 9, unixepoch() - 7200)");
    }
    const HttpReply two = http("GET", "/api/v1/statistics", {Bearer(token)});
    ASSERT_EQ(two.status, 200);
    EXPECT_EQ(Body(two), json::parse(R"({"avgRssiInDbm":-85,"avgSnrInDb":5,"activeDevicesCount":2})"));
}

// The crash route is there for a tester to call whenever they like: its line is a warning.
TEST_F(PanelServerTest, CrashIsAnsweredAndTheServerGoesOn) {
    startServer();
    const std::string token = login();
    const HttpReply crash = http("GET", "/api/v1/crash", {Bearer(token)});
    EXPECT_EQ(crash.status, 500);
    EXPECT_EQ(crash.header("content-type"), "application/json");
    EXPECT_EQ(
        Body(crash),
        json::parse(R"({"code":500,"message":"Internal error: Simulated crash for testing purposes"})"));
    ExpectCors(crash);
    EXPECT_TRUE(logged("[WARN] [http] An uncaught exception occurred: Simulated crash for testing purposes"));
    EXPECT_EQ(http("GET", "/api/v1/global-info", {Bearer(token)}).status, 200);
    EXPECT_EQ(http("GET", "/api/v1/crash").status, 401);
}

TEST_F(PanelServerTest, NoSecretInTheLogAtTheLowestLevel) {
    setConf("logs.console.verbosity", 0);
    setConf("crow.logs.verbosity", 0);
    setConf("logs.traffic.verbosity", 0);
    const std::string seeded = Argon2Hash(kPassword);
    startServer();
    const std::string token = login();
    ASSERT_FALSE(token.empty());
    http("GET", "/api/v1/statistics", {Bearer(token)});
    http("GET", "/api/v1/statistics?limit=1", {"authorization: Bearer " + token + "x"});
    http("POST", "/api/v1/login", {}, R"({"password": "Wrong-Secret-3"})");
    ASSERT_EQ(http("PUT", "/api/v1/users/me/password", {Bearer(token)},
                   json({{"currentPassword", kPassword}, {"newPassword", "Fresh-Secret-4"}}).dump())
                  .status,
              200);
    const std::string stored = storedConf("webui.password.argon2-encoded");
    EXPECT_EQ(stopServer(), 0);
    const std::string out = log();
    EXPECT_NE(out.find("[DEBUG] [http/crow]"), std::string::npos) << "the library's lowest level is on";
    for (const std::string& secret :
         {std::string(kPassword), std::string("Wrong-Secret-3"), std::string("Fresh-Secret-4"), token,
          token.substr(0, 20), token.substr(token.rfind('.') + 1), seeded, stored, std::string("Bearer"),
          std::string("argon2id")}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace qim::panel::testing
