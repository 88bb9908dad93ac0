#pragma once

#include <netinet/in.h>

#include <string>

namespace qim::modbusgate {

// Socket options and small helpers of the TCP server; each gives whether the system call(s) succeeded.
bool setSocketReuseAddress(int socket);
bool setSocketNonBlocking(int descriptor);
// SO_KEEPALIVE with its idle time, probe interval and probe count; true only when all four took.
bool setTcpKeepAlive(int socket, int idleSeconds, int intervalSeconds, int probes);
bool setSocketSendTimeout(int socket, int milliseconds);
// TCP_NODELAY: a small answer leaves at once even while an earlier one is unacknowledged, so that a
// client that sends several requests before it reads does not wait for its own delayed ACK.
bool setTcpNoDelay(int socket);
// Shuts both directions down, then closes.
bool shutdownAndClose(int socket);
// "a.b.c.d:port", or "unknown" when the address cannot be written.
std::string formatPeerAddress(const sockaddr_in& address);

}  // namespace qim::modbusgate
