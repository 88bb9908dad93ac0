/*
 * Binds a socket to a loopback port the kernel picks and holds the descriptor until destruction,
 * which frees the port.
 */
#include "testing/LoopbackPort.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qim::testing {

LoopbackPort::LoopbackPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::runtime_error("no socket for a loopback port");
    }
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // sin_port stays 0, so bind chooses a free port and getsockname has to read it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // A constructor that throws never reaches the destructor, so failure closes the socket here.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd_);
        throw std::runtime_error("no loopback port to be had");
    }
    port_ = ntohs(address.sin_port);
}

LoopbackPort::~LoopbackPort() { ::close(fd_); }

}  // namespace qim::testing
