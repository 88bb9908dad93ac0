#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "apps/panel-server/shell/WebSocketRoute.h"
#include "apps/panel-server/shell/WsRegistry.h"

namespace qim::panel {

struct HttpServerShared;

// One upgraded connection on Beast's websocket stream. Frames to send wait in the session's outbox,
// written one at a time in order; what waits behind the frame being written is bounded (the server's
// wsMaxWaitingBytes): a frame that would pass it drops the connection. A client frame whose header
// announces more than wsMaxFrameBytes closes the connection before its payload is read. Safe to use
// from any thread.
class WebSocketSession : public WsConnection {
public:
    // The server's close codes.
    static constexpr std::uint16_t kGoingAway = 1001;
    static constexpr std::uint16_t kProtocolError = 1002;
    static constexpr std::uint16_t kPolicyViolation = 1008;
    static constexpr std::uint16_t kTooBig = 1009;
    static constexpr std::uint16_t kTryAgainLater = 1013;

    // Accepts the upgrade request (read already; early is what the client sent behind it) on the socket
    // and runs the connection on the socket's executor.
    struct Upgrade {
        std::vector<std::pair<std::string, std::string>> fields;  // of the upgrade request
        std::string subprotocol;                                  // the one the answer selects, or empty
        std::string early;
        // The connection's place among the open websockets (empty: none was free). The session holds it
        // until opened takes it, and gives it back when the handshake fails or the connection ends first.
        WsRegistry::Place place;
    };
    // opened: the 101 is out; the session may take frames (the route's onOpen belongs there), and its
    // place is handed on.
    using Opened = std::function<void(const std::shared_ptr<WebSocketSession>&, WsRegistry::Place place)>;
    static std::shared_ptr<WebSocketSession> Start(const std::shared_ptr<HttpServerShared>& server,
                                                   const WsRoute& route, boost::asio::ip::tcp::socket socket,
                                                   Upgrade upgrade, Opened opened);

    // The server ends the connection: its close frame goes out behind the frames queued before it;
    // written is told once it is out (or cannot be). False when the connection was gone already. (The
    // route's closeWith is this without a word back.)
    virtual bool closeThen(std::uint16_t code, const std::string& reason, std::function<void()> written) = 0;
    // A ping behind the frames queued.
    virtual void ping() = 0;
    // When the peer last sent a frame (a pong too).
    virtual std::chrono::steady_clock::time_point lastHeard() const = 0;
};

}  // namespace qim::panel
