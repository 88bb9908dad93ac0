#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/panel-server/models/RestResponse.h"
#include "apps/panel-server/shell/HttpRequest.h"

namespace qim::panel {

enum class WsSendResult {
    Queued,
    Closed,   // the connection is gone; nothing was sent
    Dropped,  // too much already waited unread: the connection was dropped now, without a close handler
};

// One open websocket as the program sees it, apart from the server library. Safe to use from any thread;
// after close (by either side) sending does nothing.
class WsConnection {
public:
    virtual ~WsConnection() = default;
    // One text frame, queued behind the frames sent before it; the text is held, not copied, until it
    // is written, so a frame sent to every connection is in memory once. A peer that does not read its
    // frames is dropped once what waits for it would pass the server's cap.
    virtual WsSendResult sendText(const std::shared_ptr<const std::string>& text) = 0;
    // Drops the connection at once, without the closing handshake.
    virtual void close() = 0;
    // Ends the connection with the server's close frame of that code and reason, behind the frames queued
    // before it (a server that cannot send one drops it).
    virtual void closeWith(std::uint16_t code, const std::string& reason) {
        (void)code;
        (void)reason;
        close();
    }
    virtual std::string remoteIp() const = 0;
    // The peer's address and port, "127.0.0.1:41234".
    virtual std::string peer() const = 0;
};

// What the upgrade request's check decided: a refusal answer, or the subprotocol the answer selects
// (empty: none) and when the connection is to be closed (within a second after; none: only by its peer
// or at the stop).
struct WsAcceptResult {
    std::optional<RestResponse> refusal;
    std::string subprotocol;
    std::optional<std::chrono::system_clock::time_point> closeAt;
    // The password generation of the accepted token, for the open handler.
    std::uint64_t tokenGeneration = 0;
};

// Why the server closed a connection by itself; each sends its own close frame.
enum class WsShedReason {
    Expired,        // its closeAt has come ("policy violation")
    Full,           // the most websockets were open: refused at once ("try again later"); never opened
    Silent,         // it sent nothing, not even a pong, for too long ("going away")
    FrameTooLarge,  // its client announced a frame larger than the cap ("message too big")
};

enum class WsFrameKind { Text, Binary };

// A websocket path with the handlers of its connections. The server answers pings and the closing
// handshake itself; the handlers only learn of them. Handlers run on the server's threads.
struct WsRoute {
    std::string path;
    std::function<WsAcceptResult(const HttpRequest&)> accept;
    // The connection is open, with what its upgrade's check decided; it stays open until closed or
    // dropped whether or not the handler keeps it.
    std::function<void(const std::shared_ptr<WsConnection>&, const WsAcceptResult&)> onOpen;
    std::function<void(WsConnection&, WsFrameKind, const std::string& payload)> onMessage;
    // The peer closed (status code and reason of its close frame), or the server closed it.
    std::function<void(WsConnection&, std::uint16_t code, const std::string& reason)> onClose;
    // The connection was lost or broke the protocol; onClose follows.
    std::function<void(WsConnection&, const std::string& error)> onError;
    // The server has closed the connection by itself; onClose does not follow.
    std::function<void(WsConnection&, WsShedReason)> onShed;
};

}  // namespace qim::panel
