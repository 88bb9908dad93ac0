// The routes that wait or take long, on the server's route workers: the server's own thread answers the
// others meanwhile, a request finding no worker for it waits its bounded turn, one holder (one token
// however its header is spelt) runs at most its share, a job whose client left never starts, the routes
// that hash a password have workers of their own, and a connection's answers keep their order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "apps/panel-server/shell/HttpServer.h"
#include "apps/panel-server/shell/WorkDone.h"
#include "testing/LoopbackPort.h"
#include "testing/RecordingLogger.h"
#include "testing/WaitFor.h"

namespace qim::panel {
namespace {

using Clock = std::chrono::steady_clock;

// The slow route's jobs: each counts itself in and waits until the test lets them all go.
struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    std::vector<std::string> names;  // the "n" of each job started, in order
    bool released = false;

    RestResponse hold(const HttpRequest& request) {
        std::unique_lock lock(mutex);
        ++started;
        names.push_back(request.query.get("n").value_or(""));
        changed.notify_all();
        changed.wait_for(lock, qim::testing::kPatience, [&] { return released; });
        return RestResponse::Json(200, "slow " + request.query.get("n").value_or(""));
    }
    bool startedAtLeast(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, qim::testing::kPatience, [&] { return started >= count; });
    }
    int startedNow() {
        const std::lock_guard lock(mutex);
        return started;
    }
    std::vector<std::string> startedNames() {
        const std::lock_guard lock(mutex);
        return names;
    }
    void release() {
        {
            const std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

// One client connection: it sends its requests at once and reads until the server closes.
class Client {
public:
    Client(int port, const std::string& requests) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            ::send(fd_, requests.data(), requests.size(), MSG_NOSIGNAL);
        }
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // What came until the end of the connection (or the patience's end).
    std::string answers() {
        const auto deadline = Clock::now() + qim::testing::kPatience;
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            got_.append(buffer, static_cast<std::size_t>(n));
        }
        return got_;
    }

private:
    int fd_ = -1;
    std::string got_;
};

std::string Get(const std::string& target, const std::string& token = {}, bool close = true,
                const std::string& scheme = "Bearer") {
    return "GET " + target + " HTTP/1.1\r\nHost: h\r\n" +
           (token.empty() ? std::string() : "Authorization: " + scheme + " " + token + "\r\n") +
           (close ? "Connection: close\r\n" : "") + "\r\n";
}

class RouteWorkersTest : public ::testing::Test {
protected:
    void start(std::size_t workers, std::size_t share, std::chrono::milliseconds wait,
               std::size_t passwordWorkers = 0) {
        HttpServer::Settings settings;
        settings.address = "127.0.0.1";
        settings.port = static_cast<std::uint16_t>(port_.port());
        // One thread of the server's own: a held route on it would hold every other request.
        settings.threads = 1;
        settings.routeWorkers = workers;
        settings.routeWorkerShare = share;
        settings.routeWorkerWait = wait;
        settings.passwordWorkers = passwordWorkers;
        // The tokens "a" and "b", the scheme's name in any letter case; the holder is the token.
        settings.credentialsVerify = [](const std::string& authorization) -> std::optional<std::string> {
            std::string scheme = authorization.substr(0, 7);
            for (char& c : scheme) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            const std::string token = authorization.size() > 7 ? authorization.substr(7) : std::string();
            if (scheme != "bearer " || (token != "a" && token != "b")) {
                return std::nullopt;
            }
            return token;
        };
        std::vector<HttpRoute> routes;
        routes.push_back({"GET", "/slow", [this](const HttpRequest& r) { return held_.hold(r); }, 0, true});
        routes.push_back({"GET", "/listed",
                          [](const HttpRequest&) { return RestResponse::Json(200, "listed"); }, 0, true});
        routes.push_back(
            {"GET", "/hash", [this](const HttpRequest& r) { return held_.hold(r); }, 0, false, true});
        routes.push_back(
            {"GET", "/ping", [](const HttpRequest&) { return RestResponse::Json(200, "pong"); }, 0, false});
        server_ = std::make_unique<HttpServer>(logger_, nullptr, settings, routes);
        ASSERT_EQ(server_->start(std::chrono::seconds(10)), HttpServer::StartResult::Started);
    }
    void TearDown() override {
        held_.release();
        if (server_) {
            server_->stop();
        }
    }
    int port() const { return port_.port(); }

    qim::testing::RecordingLogger logger_;
    qim::testing::LoopbackPort port_;
    Held held_;
    std::unique_ptr<HttpServer> server_;
};

TEST_F(RouteWorkersTest, HeldRoutesLeaveTheServerFreeAndAFullPoolAnswers503) {
    start(2, 0, std::chrono::milliseconds(300));
    Client first(port(), Get("/slow?n=1"));
    Client second(port(), Get("/slow?n=2"));
    ASSERT_TRUE(held_.startedAtLeast(2));
    // Both workers held: the server's one thread still answers, and a third long request gets its 503
    // once its wait is over, while the held ones go on.
    EXPECT_NE(Client(port(), Get("/ping")).answers().find("HTTP/1.1 200"), std::string::npos);
    const std::string refused = Client(port(), Get("/slow?n=3")).answers();
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_NE(refused.find("Retry-After: 10\r\n"), std::string::npos) << refused;
    EXPECT_EQ(held_.startedNow(), 2);
    held_.release();
    EXPECT_NE(first.answers().find("slow 1"), std::string::npos);
    EXPECT_NE(second.answers().find("slow 2"), std::string::npos);
}

TEST_F(RouteWorkersTest, OneHolderRunsAtMostItsShareAndWaitsItsTurn) {
    start(2, 1, std::chrono::seconds(60));
    Client first(port(), Get("/slow?n=a1", "a"));
    ASSERT_TRUE(held_.startedAtLeast(1));
    // The same token's second waits for its first; another token's takes the free worker.
    Client again(port(), Get("/slow?n=a2", "a"));
    Client other(port(), Get("/slow?n=b1", "b"));
    ASSERT_TRUE(held_.startedAtLeast(2));
    EXPECT_NE(Client(port(), Get("/ping", "a")).answers().find("pong"), std::string::npos);
    EXPECT_EQ(held_.startedNow(), 2);
    held_.release();
    EXPECT_NE(first.answers().find("slow a1"), std::string::npos);
    EXPECT_NE(other.answers().find("slow b1"), std::string::npos);
    const std::string waited = again.answers();
    EXPECT_NE(waited.find("slow a2"), std::string::npos) << waited;
    EXPECT_EQ(held_.startedNow(), 3);
}

// One token sent with two spellings of the scheme's name is one holder: 3 slow requests with each
// spelling run 3 at once of the 6 workers (the token's share), and another token's request takes a
// worker of the 3 left at once.
struct Spelling {
    const char* name;
    const char* first;
    const char* second;
};
void PrintTo(const Spelling& spelling, std::ostream* out) { *out << spelling.name; }

class RouteWorkersSpellingTest : public RouteWorkersTest, public ::testing::WithParamInterface<Spelling> {};

TEST_P(RouteWorkersSpellingTest, OneTokenIsOneHolder) {
    const Spelling& c = GetParam();
    start(6, 3, std::chrono::seconds(60));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<Client>(
            port(), Get("/slow?n=a" + std::to_string(i), "a", true, i % 2 == 0 ? c.first : c.second)));
    }
    ASSERT_TRUE(held_.startedAtLeast(3));
    Client other(port(), Get("/slow?n=b", "b"));
    ASSERT_TRUE(held_.startedAtLeast(4));
    const auto names = held_.startedNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "b"), 1);
    EXPECT_EQ(held_.startedNow(), 4);
    held_.release();
    EXPECT_NE(other.answers().find("slow b"), std::string::npos);
    for (int i = 0; i < 6; ++i) {
        EXPECT_NE(clients[static_cast<std::size_t>(i)]->answers().find("slow a" + std::to_string(i)),
                  std::string::npos)
            << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Spellings, RouteWorkersSpellingTest,
                         ::testing::Values(Spelling{"BearerAndLowerCase", "Bearer", "bearer"},
                                           Spelling{"BearerAndUpperCase", "Bearer", "BEARER"},
                                           Spelling{"TwoMixedCases", "bEARER", "BeArEr"}),
                         [](const auto& test) { return std::string(test.param.name); });

// A request whose client closed its connection while it waited for a worker: its job never starts, and
// the worker goes to the next waiting request.
TEST_F(RouteWorkersTest, AJobWhoseClientLeftNeverStarts) {
    start(1, 0, std::chrono::seconds(60));
    Client first(port(), Get("/slow?n=1"));
    ASSERT_TRUE(held_.startedAtLeast(1));
    { Client gone(port(), Get("/slow?n=gone")); }
    Client next(port(), Get("/slow?n=next"));
    held_.release();
    EXPECT_NE(first.answers().find("slow 1"), std::string::npos);
    EXPECT_NE(next.answers().find("slow next"), std::string::npos);
    ASSERT_TRUE(qim::testing::waitFor([&] {
        return logger_.all().find("closed: its client left while its request waited for a worker") !=
               std::string::npos;
    })) << logger_.all();
    EXPECT_EQ(held_.startedNames(), (std::vector<std::string>{"1", "next"}));
}

// The routes that hash a password run on workers of their own: while the one password worker is held,
// the server's thread answers ping and the route workers their routes, and another password request waits
// its bounded turn and is answered 503.
TEST_F(RouteWorkersTest, PasswordRoutesHaveWorkersOfTheirOwn) {
    start(1, 0, std::chrono::milliseconds(300), 1);
    Client hashing(port(), Get("/hash?n=h1", "a"));
    ASSERT_TRUE(held_.startedAtLeast(1));
    EXPECT_NE(Client(port(), Get("/ping")).answers().find("pong"), std::string::npos);
    EXPECT_NE(Client(port(), Get("/listed")).answers().find("listed"), std::string::npos);
    const std::string refused = Client(port(), Get("/hash?n=h2", "b")).answers();
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_EQ(held_.startedNow(), 1);
    held_.release();
    EXPECT_NE(hashing.answers().find("slow h1"), std::string::npos);
}

TEST_F(RouteWorkersTest, PipelinedAnswersKeepTheirOrder) {
    start(2, 0, std::chrono::seconds(60));
    held_.release();
    std::string requests;
    for (int i = 0; i < 6; ++i) {
        requests += Get(i % 2 == 0 ? "/slow?n=" + std::to_string(i) : "/ping", {}, false);
    }
    requests += Get("/slow?n=last");
    const std::string got = Client(port(), requests).answers();
    std::size_t at = 0;
    for (const std::string expected : {"slow 0", "pong", "slow 2", "pong", "slow 4", "pong", "slow last"}) {
        const auto found = got.find(expected, at);
        ASSERT_NE(found, std::string::npos) << expected << " in order in " << got;
        at = found + 1;
    }
}

// A route whose answer waits for work done elsewhere (a logs bundle): the server's one thread answers
// other connections meanwhile, every connection waiting for the same work gets its answer once it ends,
// a connection's next request keeps its place behind the waiting one, and once the work has ended the
// route is answered at once.
TEST(LaterAnswers, TheirWaitHoldsNoThread) {
    qim::testing::RecordingLogger logger;
    qim::testing::LoopbackPort port;
    HttpServer::Settings settings;
    settings.address = "127.0.0.1";
    settings.port = static_cast<std::uint16_t>(port.port());
    settings.threads = 1;
    const auto done = std::make_shared<WorkDone>();
    std::atomic<int> made{0};
    std::vector<HttpRoute> routes;
    routes.push_back({"GET", "/later",
                      [&](const HttpRequest&) {
                          RestResponse waiting = RestResponse::Empty(200);
                          waiting.later = std::make_shared<LaterAnswer>(
                              LaterAnswer{done, [&made] {
                                              ++made;
                                              return RestResponse::Json(200, "done");
                                          }});
                          return waiting;
                      },
                      0, false});
    routes.push_back(
        {"GET", "/ping", [](const HttpRequest&) { return RestResponse::Json(200, "pong"); }, 0, false});
    HttpServer server(logger, nullptr, settings, routes);
    ASSERT_EQ(server.start(std::chrono::seconds(10)), HttpServer::StartResult::Started);

    Client first(port.port(), Get("/later", {}, false) + Get("/ping"));
    Client second(port.port(), Get("/later"));
    Client other(port.port(), Get("/ping"));
    EXPECT_NE(other.answers().find("pong"), std::string::npos);
    EXPECT_EQ(made.load(), 0);
    std::thread([&] { done->finish(); }).join();
    const std::string both = first.answers();
    EXPECT_NE(both.find("done"), std::string::npos) << both;
    EXPECT_LT(both.find("done"), both.find("pong")) << both;
    EXPECT_NE(second.answers().find("done"), std::string::npos);
    Client after(port.port(), Get("/later"));
    EXPECT_NE(after.answers().find("done"), std::string::npos);
    EXPECT_EQ(made.load(), 3);
    server.stop();
}

}  // namespace
}  // namespace qim::panel
