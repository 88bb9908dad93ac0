// One HTTP connection's bytes to panel-server's front door: the server's own connection code (HttpServer
// on a loopback port, with the limits the program runs with) reads them in writes whose sizes come from
// the input, on a clock the target steps between the writes; a few routes of each kind answer (a body in
// memory, a body stored as it arrives, a path parameter, a websocket at "/ws"). What must hold: no input
// ends or breaks the server, whatever it sends comes as HTTP/1.1 answers with the cross-origin headers,
// and the connection ends once the input is over and its answers are out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/shell/HttpServer.h"
#include "apps/panel-server/shell/HttpServerManager.h"
#include "fuzz/common/Quiet.h"

namespace {

using qim::panel::HttpRequest;
using qim::panel::HttpRoute;
using qim::panel::HttpServer;
using qim::panel::HttpServerManager;
using qim::panel::RestResponse;
using qim::panel::StoredBody;
using qim::panel::WsAcceptResult;
using qim::panel::WsRoute;

std::atomic<std::int64_t> gClockMs{3600 * 1000};

// A stored body that only counts.
class Counted : public StoredBody {
public:
    void write(const char*, std::size_t size) override { bytes_ += size; }
    void finish() override {}

private:
    std::size_t bytes_ = 0;
};

HttpServer::Settings ServerSettings(std::uint16_t port) {
    HttpServer::Settings settings;
    settings.address = "127.0.0.1";
    settings.port = port;
    settings.threads = 2;
    settings.maxBodyBytes = HttpServerManager::kMaxHeldBodyBytes;
    settings.maxHeaderBytes = HttpServerManager::kMaxHeaderBytes;
    settings.maxHeaderFields = HttpServerManager::kMaxHeaderFields;
    settings.routeBodyLimit = [](const std::string& method, const std::string& path) -> std::uint64_t {
        if (method == "POST" && path == "/api/v1/login") {
            return HttpServerManager::kMaxLoginBodyBytes;
        }
        if (method == "POST" && path == "/api/v1/firmware/update") {
            return HttpServerManager::kMaxRequestBodyBytes;
        }
        return HttpServerManager::kMaxJsonBodyBytes;
    };
    settings.bodyStored = [](const std::string& method, const std::string& path) {
        return method == "POST" && path == "/api/v1/firmware/update";
    };
    settings.storeBody = [](const std::string& method, const std::string& path, std::uint64_t,
                            std::optional<RestResponse>&) -> std::shared_ptr<StoredBody> {
        return method == "POST" && path == "/api/v1/firmware/update" ? std::make_shared<Counted>() : nullptr;
    };
    settings.credentialsVerify = [](const std::string& authorization) -> std::optional<std::string> {
        if (authorization != "Bearer good.token.here") {
            return std::nullopt;
        }
        return "good";
    };
    settings.maxConnections = HttpServerManager::kMaxConnections;
    settings.maxConnectionsPerAddress = HttpServerManager::kMaxConnectionsPerAddress;
    settings.ordinaryRequestBytes = HttpServerManager::kOrdinaryRequestBytes;
    settings.maxLargeRequests = HttpServerManager::kMaxLargeRequests;
    settings.maxLargeRequestsPerAddress = HttpServerManager::kMaxLargeRequestsPerAddress;
    settings.maxPipelinedRequests = HttpServerManager::kMaxPipelinedRequests;
    settings.idleTimeLimit = HttpServerManager::kIdleTimeLimit;
    settings.headerTimeLimit = HttpServerManager::kHeaderTimeLimit;
    settings.minBodyRate = HttpServerManager::kMinBodyRate;
    settings.bodyRateWindow = HttpServerManager::kBodyRateWindow;
    settings.wsMaxWaitingBytes = HttpServerManager::kMaxWsWaitingBytes;
    settings.maxWebSockets = 4;
    settings.wsMaxFrameBytes = HttpServerManager::kMaxWsFrameBytes;
    settings.clock = [] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(gClockMs.load()));
    };
    return settings;
}

std::vector<HttpRoute> Routes() {
    const auto echo = [](const HttpRequest& request) {
        std::string text = request.method + " " + request.path + " " + std::to_string(request.body.size());
        for (const auto& [name, value] : request.pathParams) {
            text += " " + name + "=" + value;
        }
        return RestResponse::Json(200, "\"" + std::to_string(text.size()) + "\"");
    };
    return {{"HEAD", "/api/v1/ping", echo, 0},
            {"POST", "/api/v1/login", echo, HttpServerManager::kMaxLoginBodyBytes},
            {"GET", "/api/v1/sensors/:devEui", echo, 0},
            {"GET", "/api/v1/sensors/export", echo, 0},
            {"POST", "/api/v1/firmware/update", echo, 0}};
}

// The server, started once for the whole run, on a port of its own.
struct Door {
    Door() {
        for (std::uint16_t tried = 39000; tried < 39100 && !server; ++tried) {
            auto candidate =
                std::make_unique<HttpServer>(qim::fuzz::Quiet(), nullptr, ServerSettings(tried), Routes());
            WsRoute ws;
            ws.path = "/ws";
            ws.accept = [](const HttpRequest&) { return WsAcceptResult{}; };
            candidate->addWebSocketRoute(ws);
            if (candidate->start(std::chrono::seconds(10)) == HttpServer::StartResult::Started) {
                server = std::move(candidate);
                port = tried;
            }
        }
    }
    std::unique_ptr<HttpServer> server;
    std::uint16_t port = 0;
};

Door& TheDoor() {
    static Door door;
    return door;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Door& door = TheDoor();
    if (!door.server) {
        __builtin_trap();  // no free port to listen on
    }
    if (size < 2) {
        return 0;
    }
    // The first byte: how large the writes are, and how far the clock moves after each.
    const std::size_t piece = (data[0] & 0x3Fu) + 1;
    const std::int64_t step = (data[0] >> 6) * 4000;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(door.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return 0;
    }
    std::string got;
    const auto take = [&](int waitMs) {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, waitMs) == 1) {
            char buffer[16384];
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                return false;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    };
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::string part = bytes.substr(at, piece);
        if (::send(fd, part.data(), part.size(), MSG_NOSIGNAL) < 0) {
            break;
        }
        gClockMs += step;
        if (!take(0)) {
            break;
        }
    }
    ::shutdown(fd, SHUT_WR);
    // The end of the input is the client's end: the connection ends once its answers are out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && take(100)) {
    }
    ::close(fd);
    if (!got.empty() && got.rfind("HTTP/1.1 ", 0) != 0) {
        __builtin_trap();  // something else than an answer
    }
    if (!got.empty() && got.find("\r\nAccess-Control-Allow-Origin: *\r\n") == std::string::npos) {
        __builtin_trap();  // an answer without the cross-origin headers
    }
    return 0;
}
