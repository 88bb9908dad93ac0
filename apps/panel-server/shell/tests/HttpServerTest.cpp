// The HTTP server on a loopback port, with raw sockets as clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "apps/panel-server/shell/HttpServer.h"
#include "apps/panel-server/shell/WsRegistry.h"
#include "testing/LoopbackPort.h"
#include "testing/RecordingLogger.h"
#include "testing/WaitFor.h"

namespace qim::panel {
namespace {

using Clock = std::chrono::steady_clock;

// A websocket client that upgrades and then only watches for the end of its connection.
class RawWebSocket {
public:
    explicit RawWebSocket(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            return;
        }
        const std::string request =
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            return;
        }
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos && !ended(std::chrono::seconds(10), &got)) {
        }
        open_ = got.rfind("HTTP/1.1 101", 0) == 0;
    }
    ~RawWebSocket() { ::close(fd_); }
    RawWebSocket(const RawWebSocket&) = delete;
    RawWebSocket& operator=(const RawWebSocket&) = delete;

    bool open() const { return open_; }
    // Everything received until the server ends the connection (at most the limit).
    std::string untilEnd(std::chrono::milliseconds limit) const {
        std::string got;
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline &&
               !ended(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), &got)) {
        }
        return got;
    }
    // An empty pong, masked as a client's frames are.
    void pong() const { ::send(fd_, "\x8a\x80\0\0\0\0", 6, MSG_NOSIGNAL); }
    // True once the server has ended the connection; waits at most the limit.
    bool ended(std::chrono::milliseconds limit, std::string* got = nullptr) const {
        const auto deadline = Clock::now() + limit;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
                return false;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                return true;
            }
            if (got != nullptr) {
                got->append(buffer, static_cast<std::size_t>(n));
                return false;
            }
        }
    }

private:
    int fd_ = -1;
    bool open_ = false;
};

// A websocket's place is held by an object: dropped unused (a handshake that failed), moved, or taken by
// its connection, the count of places is right each time.
TEST(WsRegistry, APlaceIsGivenBackUnlessItsConnectionTakesIt) {
    WsRegistry registry(2);
    {
        auto first = registry.reserve();
        auto second = registry.reserve();
        EXPECT_TRUE(first && second);
        EXPECT_FALSE(registry.reserve());
        WsRegistry::Place moved = std::move(first);
        EXPECT_FALSE(first);
        EXPECT_FALSE(registry.reserve());
    }
    auto kept = registry.reserve();
    auto dropped = registry.reserve();
    ASSERT_TRUE(kept && dropped);
    registry.add({}, std::move(kept));
    dropped.reset();
    EXPECT_TRUE(registry.reserve());  // the added one holds its place, the dropped one is free again
    auto again = registry.reserve();
    EXPECT_TRUE(again);
    EXPECT_FALSE(registry.reserve());
}

// A websocket accepted with a closing time is closed by the server at that time, and the route hears of
// it once; one accepted without stays open.
TEST(HttpServer, WebsocketIsClosedAtItsClosingTime) {
    qim::testing::RecordingLogger logger;
    qim::testing::LoopbackPort port;
    HttpServer::Settings settings;
    settings.address = "127.0.0.1";
    settings.port = static_cast<std::uint16_t>(port.port());
    settings.threads = 2;
    HttpServer server(logger, nullptr, settings, {});
    std::atomic<int> accepted{0};
    std::atomic<int> expired{0};
    WsRoute route;
    route.path = "/ws";
    route.accept = [&](const HttpRequest&) {
        WsAcceptResult result;
        if (accepted++ == 0) {
            result.closeAt = std::chrono::system_clock::now() + std::chrono::seconds(1);
        }
        return result;
    };
    route.onShed = [&](WsConnection&, WsShedReason reason) {
        if (reason == WsShedReason::Expired) {
            ++expired;
        }
    };
    server.addWebSocketRoute(route);
    ASSERT_EQ(server.start(std::chrono::seconds(10)), HttpServer::StartResult::Started);
    RawWebSocket closing(port.port());
    RawWebSocket staying(port.port());
    ASSERT_TRUE(closing.open());
    ASSERT_TRUE(staying.open());
    // A close frame with "policy violation" (1008) and the reason.
    EXPECT_NE(
        closing.untilEnd(std::chrono::seconds(20)).find(std::string("\x88\x0f\x03\xf0Token expired", 17)),
        std::string::npos);
    EXPECT_TRUE(qim::testing::waitFor([&] { return expired.load() == 1; }));
    EXPECT_FALSE(staying.ended(std::chrono::milliseconds(500)));
    server.stop();
    EXPECT_EQ(expired.load(), 1);
}

// Websockets are pinged: one that answers stays open, one that sends nothing for the silence limit gets
// a close frame with "going away" (1001) and its route hears why.
TEST(HttpServer, AWebsocketThatAnswersNoPingIsClosed) {
    qim::testing::RecordingLogger logger;
    qim::testing::LoopbackPort port;
    HttpServer::Settings settings;
    settings.address = "127.0.0.1";
    settings.port = static_cast<std::uint16_t>(port.port());
    settings.threads = 2;
    settings.wsPingInterval = std::chrono::milliseconds(200);
    // Far beyond the answering client's pace, so that a loaded machine does not make it look silent.
    settings.wsSilenceLimit = std::chrono::seconds(4);
    HttpServer server(logger, nullptr, settings, {});
    std::atomic<int> silent{0};
    WsRoute route;
    route.path = "/ws";
    route.accept = [](const HttpRequest&) { return WsAcceptResult{}; };
    route.onShed = [&](WsConnection&, WsShedReason reason) {
        if (reason == WsShedReason::Silent) {
            ++silent;
        }
    };
    server.addWebSocketRoute(route);
    ASSERT_EQ(server.start(std::chrono::seconds(10)), HttpServer::StartResult::Started);
    RawWebSocket quiet(port.port());
    RawWebSocket answering(port.port());
    ASSERT_TRUE(quiet.open());
    ASSERT_TRUE(answering.open());
    std::atomic<bool> done{false};
    std::thread answers([&] {
        while (!done) {
            answering.pong();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const std::string got = quiet.untilEnd(std::chrono::seconds(30));
    EXPECT_NE(got.find(std::string("\x89\x00", 2)), std::string::npos);  // pinged
    EXPECT_NE(got.find(std::string("\x88\x14\x03\xe9No answer to pings", 22)), std::string::npos);
    EXPECT_TRUE(qim::testing::waitFor([&] { return silent.load() == 1; }));
    EXPECT_FALSE(answering.ended(std::chrono::seconds(1)));
    done = true;
    answers.join();
    server.stop();
    EXPECT_EQ(silent.load(), 1);
}

// A route whose body is stored gets it whole in its store, never in the library's memory (a body past the
// in-memory cap is not refused), however the bytes are split; the requests around it on the same
// connection are answered in order; a chunked body for it is answered 411.
TEST(HttpServer, AStoredBodyGoesToItsStoreAsItArrives) {
    struct Counted : StoredBody {
        void write(const char*, std::size_t size) override { bytes += size; }
        void finish() override { finished = true; }
        std::size_t bytes = 0;
        bool finished = false;
    };
    qim::testing::RecordingLogger logger;
    qim::testing::LoopbackPort port;
    HttpServer::Settings settings;
    settings.address = "127.0.0.1";
    settings.port = static_cast<std::uint16_t>(port.port());
    settings.threads = 2;
    settings.maxBodyBytes = 1000;
    settings.routeBodyLimit = [](const std::string&, const std::string& path) -> std::uint64_t {
        return path == "/fw" ? 1 << 20 : 1000;
    };
    settings.storeBody = [](const std::string& method, const std::string& path, std::uint64_t,
                            std::optional<RestResponse>&) -> std::shared_ptr<StoredBody> {
        return method == "POST" && path == "/fw" ? std::make_shared<Counted>() : nullptr;
    };
    settings.bodyStored = [](const std::string& method, const std::string& path) {
        return method == "POST" && path == "/fw";
    };
    std::vector<HttpRoute> routes;
    routes.push_back({"POST", "/fw", [](const HttpRequest& request) {
                          const auto* counted = dynamic_cast<const Counted*>(request.storedBody.get());
                          return RestResponse::Json(200, counted == nullptr || !counted->finished
                                                             ? "none"
                                                             : "stored " + std::to_string(counted->bytes) +
                                                                   " body " +
                                                                   std::to_string(request.body.size()));
                      }});
    routes.push_back({"GET", "/ping", [](const HttpRequest&) { return RestResponse::Json(200, "pong"); }});
    HttpServer server(logger, nullptr, settings, routes);
    ASSERT_EQ(server.start(std::chrono::seconds(10)), HttpServer::StartResult::Started);

    const auto exchange = [&](const std::string& request, std::size_t piece, std::size_t answers) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string got;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            for (std::size_t at = 0; at < request.size(); at += piece) {
                const std::string part = request.substr(at, piece);
                ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
                if (piece < request.size()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            auto count = [&] {
                std::size_t n = 0;
                for (auto at = got.find("HTTP/1.1 "); at != std::string::npos;
                     at = got.find("HTTP/1.1 ", at + 1)) {
                    ++n;
                }
                return n;
            };
            // Until the answers are in and nothing more comes for a moment.
            while (Clock::now() < deadline) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 200) != 1) {
                    if (count() >= answers) {
                        break;
                    }
                    continue;
                }
                char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    break;
                }
                got.append(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
        return got;
    };
    const std::string body(100000, 'b');
    const std::string upload =
        "POST /fw HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        const std::string got = exchange(
            "GET /ping HTTP/1.1\r\nHost: h\r\n\r\n" + upload + "GET /ping HTTP/1.1\r\nHost: h\r\n\r\n", piece,
            3);
        const auto first = got.find("pong");
        const auto stored = got.find("stored 100000 body 0");
        const auto last = got.rfind("pong");
        EXPECT_NE(first, std::string::npos) << got;
        EXPECT_NE(stored, std::string::npos) << got;
        EXPECT_LT(first, stored);
        EXPECT_LT(stored, last);
    }
    const std::string chunked = exchange(
        "POST /fw HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 1 << 20, 1);
    EXPECT_EQ(chunked.rfind("HTTP/1.1 411", 0), 0u) << chunked;
    server.stop();
}

}  // namespace
}  // namespace qim::panel
