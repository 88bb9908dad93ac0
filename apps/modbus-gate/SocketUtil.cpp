/*
 * Wraps single socket calls so that the caller gets a bool instead of a return code; nothing is
 * logged or retried here.
 */
#include "apps/modbus-gate/SocketUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qim::modbusgate {

// Takes effect for a later bind, so it has to be set before the socket is bound.
bool setSocketReuseAddress(int socket) {
    const int on = 1;
    return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

bool setSocketNonBlocking(int descriptor) {
    // F_SETFL replaces the status flags as a whole, so the current ones are read first and kept.
    const int flags = fcntl(descriptor, F_GETFL, 0);
    return flags >= 0 && fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool setTcpKeepAlive(int socket, int idleSeconds, int intervalSeconds, int probes) {
    const int on = 1;
    bool ok = setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0;
    // ok stands last so that the call is made even after an earlier one failed. With 60, 10 and 3,
    // a silent peer is dropped after about 90 seconds.
    ok = setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof(idleSeconds)) == 0 && ok;
    ok = setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof(intervalSeconds)) == 0 && ok;
    ok = setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) == 0 && ok;
    return ok;
}

bool setSocketSendTimeout(int socket, int milliseconds) {
    timeval timeout{};
    // 2500 ms becomes 2 s and 500000 us; 0 means no timeout.
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) == 0;
}

bool setTcpNoDelay(int socket) {
    const int on = 1;
    return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
}

bool shutdownAndClose(int socket) {
    if (socket < 0) {
        return false;
    }
    // The result is ignored because shutdown fails on a socket that is not connected, which must
    // still be closed.
    shutdown(socket, SHUT_RDWR);
    return close(socket) == 0;
}

std::string formatPeerAddress(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) {
        return "unknown";
    }
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace qim::modbusgate
