#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "apps/panel-server/shell/WebSocketRoute.h"

namespace qim::panel {

class WebSocketSession;

// The open websockets of the server, oldest first, so that stopping drops them before the listener
// closes, and the server closes those whose time has come.
class WsRegistry {
public:
    struct Open {
        std::shared_ptr<WebSocketSession> connection;
        const WsRoute* route = nullptr;
        std::optional<std::chrono::system_clock::time_point> closeAt;
    };

    // A place held for one upgrade until its connection is added, given back when it is dropped unused
    // (the handshake failed, the connection ended first). Empty: no place was free.
    class Place {
    public:
        Place() = default;
        Place(Place&& other) noexcept : registry_(std::exchange(other.registry_, nullptr)) {}
        Place& operator=(Place&& other) noexcept {
            if (this != &other) {
                reset();
                registry_ = std::exchange(other.registry_, nullptr);
            }
            return *this;
        }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { reset(); }
        explicit operator bool() const { return registry_ != nullptr; }
        // Gives the place back unused.
        void reset();

    private:
        friend class WsRegistry;
        explicit Place(WsRegistry* registry) : registry_(registry) {}
        WsRegistry* registry_ = nullptr;
    };

    // limit: websockets open at once; 0: no limit.
    explicit WsRegistry(std::size_t limit) : limit_(limit) {}
    // Holds a place for a connection before its 101 goes out, so that a client told 101 keeps it
    // whatever other upgrades run meanwhile: empty when the most connections are open or held already.
    // The registry must outlive the place.
    Place reserve();
    // The connection takes the place reserve held for it.
    void add(Open open, Place place);
    void remove(const WebSocketSession& connection);
    // Pings every connection when the interval has passed since the last round; the connections that
    // sent nothing, not even a pong, for the silence limit are taken out.
    std::vector<Open> pingAndTakeSilent(std::chrono::steady_clock::time_point now,
                                        std::chrono::steady_clock::duration interval,
                                        std::chrono::steady_clock::duration silence);
    // The connections whose closing time has come, taken out.
    std::vector<Open> takeDue(std::chrono::system_clock::time_point now);
    // Sends every connection its close frame ("going away") and waits, at most the limit, until they are
    // out.
    void closeAll(std::chrono::milliseconds limit);

    // Closes a connection the server ends by itself, with the close frame of the reason, and tells its
    // route; refusal: how many websockets were refused for want of room before this one.
    static void Shed(const Open& open, WsShedReason reason, std::uint64_t refusal = 0);

private:
    const std::size_t limit_;
    std::chrono::steady_clock::time_point lastPing_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::vector<Open> open_;
    std::size_t reserved_ = 0;  // places held for upgrades whose connections are not yet added
};

}  // namespace qim::panel
