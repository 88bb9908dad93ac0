#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/shell/AbsApiService.h"
#include "apps/panel-server/shell/HttpLogsHandler.h"
#include "apps/panel-server/shell/HttpServer.h"
#include "foundation/base/AbsManager.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/logger/TalliedLogger.h"
#include "foundation/logger/TrafficLogger.h"

namespace qim::logger {
class LoggerManager;
}

namespace qim::panel {

class WebSocketManager;

// panel-server's web server: the REST services' routes under /api/v1, behind their gates, and one
// exception handler for what escapes a route.
class HttpServerManager : public foundation::AbsManager {
public:
    // The largest request body accepted (a firmware bundle is the largest); a larger one is refused
    // before any route sees it. A bundle is written to its file as it arrives (never held in memory).
    static constexpr std::uint64_t kMaxRequestBodyBytes = 256ull * 1024 * 1024;
    // Each route's own cap, answered 413 before its gates: a JSON or CSV body by default, the login
    // smaller, the two file uploads larger (see BodyLimit).
    static constexpr std::uint64_t kMaxJsonBodyBytes = 1024ull * 1024;
    static constexpr std::uint64_t kMaxLoginBodyBytes = 4096;
    static constexpr std::uint64_t kMaxZipBodyBytes = 16ull * 1024 * 1024;
    // The largest body held in memory (the profile ZIP's), and what a request's headers may take (a
    // browser sends a few KiB); larger headers are answered 431.
    static constexpr std::uint64_t kMaxHeldBodyBytes = kMaxZipBodyBytes;
    static constexpr std::uint64_t kMaxHeaderBytes = 64 * 1024;
    // Header fields of a request (a browser sends some twenty); the parser keeps a record of about 90
    // bytes for each, so 64 KiB of empty fields would cost 1.5 MiB more.
    static constexpr std::size_t kMaxHeaderFields = 128;
    // HTTP connections open at once, and of one address: eight browsers' six each behind one address
    // and room to spare. When full, a new client takes the place of the idlest connection of the address
    // holding the most.
    static constexpr std::size_t kMaxConnections = 96;
    static constexpr std::size_t kMaxConnectionsPerAddress = 64;
    // A request's body is held whole before its route sees it. Requests larger than an ordinary one
    // (a JSON body and its headers) are received on at most kMaxLargeRequests connections at once,
    // kMaxLargeRequestsPerAddress of one address, so at worst kMaxLargeRequests x (kMaxHeldBodyBytes +
    // kMaxHeaderBytes) plus the other connections x kOrdinaryRequestBytes are in memory: 64 + 30 MiB,
    // which with the websockets' frames keeps within the 128 MiB a board spares for its clients.
    static constexpr std::uint64_t kOrdinaryRequestBytes =
        256 * 1024 + kMaxHeaderBytes + kMaxHeaderFields * 96;
    static constexpr std::size_t kMaxLargeRequests = 4;
    static constexpr std::size_t kMaxLargeRequestsPerAddress = 2;
    // Requests of one connection in a row that came before the answers of those before them (a client
    // pipelining): each is read once the last answer is written; the next one past them is answered 503.
    static constexpr std::size_t kMaxPipelinedRequests = 8;
    // A kept-alive connection waits this long for its next request, and a client may take nothing of
    // its answer for as long. A request's headers arrive whole within kHeaderTimeLimit (a browser sends
    // them at once); a body, once begun, brings at least kMinBodyRate bytes a second over each
    // kBodyRateWindow. These rules of the connection alone own a request's time: a steady upload of the
    // largest bundle takes as long as it takes.
    static constexpr std::chrono::seconds kIdleTimeLimit{60};
    static constexpr std::chrono::seconds kHeaderTimeLimit{10};
    static constexpr std::uint64_t kMinBodyRate = 8 * 1024;
    static constexpr std::chrono::seconds kBodyRateWindow{20};
    // What may wait unsent for one websocket client, behind the frame being written, before it is
    // dropped: a burst of the largest frames (register values of every register) for a client that reads.
    // Every client gets the same frames, held once: the longest queue bounds them all.
    static constexpr std::size_t kMaxWsWaitingBytes = 4 * 1024 * 1024;
    // Websockets open at once (a tab each); past it a new one is closed at once with "try again later".
    static constexpr std::size_t kMaxWebSockets = 48;
    // A client's frames carry nothing the server reads: a larger one closes its connection.
    static constexpr std::size_t kMaxWsFrameBytes = 4096;
    // Each websocket is pinged this often; one that sent nothing, not even a pong, for kWsSilenceLimit
    // is closed.
    static constexpr std::chrono::seconds kWsPingInterval{30};
    static constexpr std::chrono::seconds kWsSilenceLimit{75};
    static constexpr std::size_t kThreads = 5;
    // The routes that call ChirpStack, run a command, make an export or an import, or read many rows
    // (OnWorker) run on kRouteWorkers threads of their own, so that the server's threads answer the others
    // (ping, login, global info, the settings, the websockets) whatever ChirpStack or a long job does. A
    // request that finds them busy waits for one kRouteWorkerWait at most, then gets 503 with "Retry-After:
    // 10"; one token (or, without a valid one, one address) runs at most kRouteWorkerShare of them at once.
    static constexpr std::size_t kRouteWorkers = 6;
    static constexpr std::size_t kRouteWorkerShare = 3;
    static constexpr std::chrono::seconds kRouteWorkerWait{3};
    // The routes that hash a password (OnPasswordWorker: each an argon2id run of 9 MiB) run on
    // kPasswordWorkers threads of their own, one at a time for a token or an address, on the same wait:
    // a burst of logins holds neither ping nor the route workers, nor more than this many hashes' memory.
    static constexpr std::size_t kPasswordWorkers = 2;
    static constexpr std::chrono::seconds kStartWait{10};

    HttpServerManager(const foundation::ConfManager& conf, const logger::LoggerManager& loggers,
                      WebSocketManager& webSocket);
    ~HttpServerManager() override;

    // Creates the services and their routes; does not listen yet.
    bool init() override;
    // Starts serving and waits for the start, at most 10 s; true when it started.
    bool run();
    // True when no run was started or the run has ended.
    bool isServerTerminated() const;
    // Ends the run and joins its threads.
    void stop();

    std::shared_ptr<logger::SubLoggerHelper> getLogger() const { return logger_; }
    std::shared_ptr<logger::TrafficLogger> getTrafficLogger() const { return trafficLogger_; }

    // "0.0.0.0" and 18080, or what GW_HTTP_LISTEN ("HOST:PORT", read once) says.
    struct Listen {
        std::string address;
        std::uint16_t port;
    };
    static std::optional<Listen> ParseListen(const std::string& text);

    // The body cap of a route (method and path under /api/v1).
    static std::uint64_t BodyLimit(const std::string& method, const std::string& path);

    // What a route needs beyond its gates: the sensor and profile routes (paths under "/sensors") wait
    // for ChirpStack and for an interrupted import's undo (503); a single sensor's creation, update and
    // deletion, and a profile's creation, update, deletion and ZIP import, also wait for a replace that
    // runs (409).
    enum class SensorsNeed { None, ChirpStack, WriteOrder, ProfileWriteOrder };
    static SensorsNeed SensorsNeedOf(const std::string& method, const std::string& path);
    // Whether a route (method and path under /api/v1) runs on the route workers: the sensor and profile
    // routes, the exports, the clock's and time zones' commands, the message lists, their clearing and the
    // downlink. (The logs download waits for its bundle in its connection, holding no thread.)
    static bool OnWorker(const std::string& method, const std::string& path);
    // Whether a route runs on the password workers: the login and the password change.
    static bool OnPasswordWorker(const std::string& method, const std::string& path);

private:
    HttpHandler guarded(RouteGates gates, SensorsNeed need, HttpHandler handler) const;
    RestResponse onException() const;
    Listen listen() const;

    WebSocketManager& webSocket_;
    int crowLogVerbosity_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    // The exceptions no route caught, one line per kind at most every 10 s.
    logger::TalliedLogger uncaught_{*logger_};
    // The client's requests that come too early (ChirpStack not yet answering, a replace import running).
    logger::TalliedLogger early_{*logger_};
    std::shared_ptr<logger::TrafficLogger> trafficLogger_;
    std::shared_ptr<CrowLogsHandler> crowLogsHandler_;
    std::vector<std::unique_ptr<AbsApiService>> services_;
    std::unique_ptr<HttpServer> server_;
    bool runStarted_ = false;
};

}  // namespace qim::panel
