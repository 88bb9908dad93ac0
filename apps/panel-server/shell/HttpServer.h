#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/shell/HttpLogsHandler.h"
#include "apps/panel-server/shell/HttpRequest.h"
#include "apps/panel-server/shell/StoredBody.h"
#include "apps/panel-server/shell/WebSocketRoute.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::panel {

// The HTTP server under panel-server, on Beast (HttpConnection, WebSocketSession). Every answer, also
// the server's own refusals (unknown path, other method, preflight), carries the cross-origin headers.
// Routes are matched with their letter case and without a trailing slash; a path with other methods
// than the one asked gets 405, an unknown path 404. OPTIONS on a known path answers 204 with "Allow".
class HttpServer {
public:
    struct Settings {
        std::string address = "0.0.0.0";
        std::uint16_t port = 18080;
        std::size_t threads = 5;
        // A request whose body is larger is answered 413 before any route sees it, unless its route's
        // body is stored (storeBody) and within routeBodyLimit. 0: no limit.
        std::uint64_t maxBodyBytes = 0;
        // A request whose headers are larger is answered 431.
        std::uint64_t maxHeaderBytes = 1024 * 1024;
        // A request with more header fields (and trailers) is answered 431; the library holds a record
        // for each. 0: no limit.
        std::size_t maxHeaderFields = 0;
        // A route's own body cap (method, path without the query) for the gate, which answers 413 as soon
        // as a request's headers declare more, or its chunked body passes it. None: maxBodyBytes.
        std::function<std::uint64_t(const std::string& method, const std::string& path)> routeBodyLimit;
        // Where a route's body is written as it arrives (its route finds it as HttpRequest::storedBody),
        // or null for a body held in memory, given its declared length. A stored body needs a length: a
        // chunked one is answered 411. Null with refusal set: the route's answer at the headers (no room).
        std::function<std::shared_ptr<StoredBody>(const std::string& method, const std::string& path,
                                                  std::uint64_t length, std::optional<RestResponse>& refusal)>
            storeBody;
        // Requests of one connection that came before the answers of those before them (pipelined):
        // each is read once the last answer is written; the one past this many in a row is answered 503
        // and the connection closed. 0: no limit.
        std::size_t maxPipelinedRequests = 8;
        // HTTP connections open at once (websockets count only until their upgrade), and of one address.
        // When full, a new client takes the place of the idlest connection of the address holding the
        // most (its own when that is its address); a new address's first connection always gets in.
        // 0: no limit.
        std::size_t maxConnections = 0;
        std::size_t maxConnectionsPerAddress = 0;
        // Requests (headers and body as sent, a chunked body with what its chunks cost) larger than
        // ordinaryRequestBytes received at once, and of one address. A request declaring more, or passing
        // that size, takes a place or the place of the slowest large request of an address holding more;
        // otherwise it is answered 503. So at most maxLargeRequests x (maxBodyBytes + headers) plus the
        // other connections x ordinaryRequestBytes are in memory. 0: no limit.
        std::uint64_t ordinaryRequestBytes = 0;
        std::size_t maxLargeRequests = 0;
        std::size_t maxLargeRequestsPerAddress = 0;
        // Whether an Authorization value is credentials the routes take: their holder when they are
        // (the same for every spelling of the same credentials, such as the scheme's letter case), none
        // otherwise. When given, a request larger than ordinaryRequestBytes needs such credentials
        // (missingCredentials answers it at its headers otherwise), and a connection that carried them is
        // the last to be closed for a new client.
        std::function<std::optional<std::string>(const std::string& authorization)> credentialsVerify;
        RestResponse missingCredentials = RestResponse::Empty(401);
        // Whether a route's body is stored (storeBody gives it a store; given with it): a chunked one is
        // answered 411 at its headers, and such a request needs credentials
        // that verify (credentialsVerify) at its headers whatever its size, and then storedBodyCheck may
        // answer for its route from its headers (method, path, declared length), before any byte of the
        // body is read.
        std::function<bool(const std::string& method, const std::string& path)> bodyStored;
        std::function<std::optional<RestResponse>(const std::string& method, const std::string& path,
                                                  std::uint64_t length)>
            storedBodyCheck;
        // A connection waiting this long for its next request is closed, and one taking nothing of its
        // answer for as long. A request's headers must arrive whole within headerTimeLimit of their first
        // byte; a body, once begun, must bring minBodyRate bytes a second over each bodyRateWindow.
        // Zero: no limit of the kind.
        std::chrono::steady_clock::duration idleTimeLimit = std::chrono::seconds(60);
        std::chrono::steady_clock::duration headerTimeLimit = std::chrono::seconds(10);
        std::uint64_t minBodyRate = 0;
        std::chrono::steady_clock::duration bodyRateWindow = std::chrono::seconds(20);
        // What may wait unsent for one websocket behind the frame being written; a frame that would pass
        // it drops the connection. 0: no limit.
        std::size_t wsMaxWaitingBytes = 0;
        // Websockets open at once; past it a new one is closed at once with "try again later". 0: no
        // limit.
        std::size_t maxWebSockets = 0;
        // The largest frame a websocket client may send; a larger one closes the connection ("message too
        // big") before its payload is read. Its message of several frames is bounded the same (1009 too).
        // 0: no limit.
        std::size_t wsMaxFrameBytes = 0;
        // Every wsPingInterval each websocket is pinged; one that sent nothing (no pong) for wsSilenceLimit
        // is closed. Zero: no pings.
        std::chrono::steady_clock::duration wsPingInterval{};
        std::chrono::steady_clock::duration wsSilenceLimit{};
        // The routes marked onWorker run on routeWorkers threads of their own, never on the server's: a
        // request finding them all busy, or its holder's share used up, waits for one at most
        // routeWorkerWait and is then answered 503 with "Retry-After". A holder is the holder of a request's
        // credentials that verify (credentialsVerify's), otherwise its address; it runs at most
        // routeWorkerShare of them at once (0: all). 0 workers: those routes run on the server's threads.
        std::size_t routeWorkers = 0;
        std::size_t routeWorkerShare = 0;
        std::chrono::steady_clock::duration routeWorkerWait = std::chrono::seconds(2);
        // The routes marked onPasswordWorker run on passwordWorkers threads of their own, one at a time
        // for each holder (as above), on the same terms: a request finding none for it within
        // routeWorkerWait is answered 503. So a burst of them holds neither the server's threads nor the
        // route workers, and at most passwordWorkers hashes are in memory at once. 0: they run on the
        // server's threads.
        std::size_t passwordWorkers = 0;
        // The clock of every time limit of the connections; the steady clock unless given.
        std::function<std::chrono::steady_clock::time_point()> clock;
    };

    // httpLogger: the server's logger (start failures, what clients did); requestLines: where each
    // request's trace line goes ("crow.logs.verbosity" decides), or null. Both must outlive the server.
    HttpServer(const foundation::AbsLogger& httpLogger, std::shared_ptr<const CrowLogsHandler> requestLines,
               Settings settings, std::vector<HttpRoute> routes);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Adds a websocket path (a GET route whose upgrade request goes through route.accept); before start.
    void addWebSocketRoute(WsRoute route);

    enum class StartResult { Started, Failed, TimedOut };
    // Starts listening on the server's threads and waits for the start, at most waitLimit. Failed: the
    // listener could not be opened (logged) and the run ends by itself.
    StartResult start(std::chrono::milliseconds waitLimit);
    // True before start and once every thread of the run has ended (a port that cannot be bound ends
    // the run at once).
    bool terminated() const;
    // Drops the open websockets, closes the listener and the connections and joins the threads; safe to
    // call twice.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qim::panel
