#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "apps/panel-server/shell/ConnectionGate.h"
#include "apps/panel-server/shell/HttpRouter.h"
#include "apps/panel-server/shell/HttpServer.h"
#include "apps/panel-server/shell/RouteWorkers.h"
#include "apps/panel-server/shell/WsRegistry.h"

namespace qim::panel {

// What every connection of one server shares; made before the server listens, never changed after.
struct HttpServerShared {
    HttpServerShared(const foundation::AbsLogger& httpLogger, std::shared_ptr<const CrowLogsHandler> lines,
                     HttpServer::Settings s, std::vector<HttpRoute> r, std::vector<WsRoute> w);
    const foundation::AbsLogger& logger;
    const std::shared_ptr<const CrowLogsHandler> requestLines;
    const HttpServer::Settings settings;
    const std::vector<HttpRoute> routes;
    const std::vector<WsRoute> wsRoutes;
    const HttpRouter router;
    ConnectionGate gate;
    WsRegistry registry;
    std::atomic<std::uint64_t> wsRefusals{0};
    RouteWorkers workers;
    RouteWorkers passwordWorkers;
};

// One HTTP/1.1 connection, from its admission to its end or its upgrade: each request's headers read
// within their time and size, the token checked at the headers, the body read at its rate (into memory,
// or into its route's store), the route run, the answer written, and only then the next request read.
// Bytes a client sends ahead wait in the connection's bounded buffer or in the socket. Every time limit
// of the connection is its own, on the server's clock.
class HttpConnection {
public:
    // Runs the connection on the socket's executor until it ends.
    static void Start(const std::shared_ptr<HttpServerShared>& server, boost::asio::ip::tcp::socket socket);
};

}  // namespace qim::panel
