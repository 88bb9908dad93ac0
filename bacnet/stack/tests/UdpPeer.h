/*
 * Opens an IPv4 datagram socket, binds it in the constructor and exchanges raw datagrams for a
 * test. The constructor records whether bind succeeded and which port was assigned, so a test
 * checks ok() before handing port() to the other side. Sending and receiving share one descriptor,
 * which the destructor closes.
 */
#pragma once

// A plain UDP socket on loopback that plays a foreign BACnet/IP node.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::testing {

class UdpPeer {
public:
    explicit UdpPeer(const char* ip = "127.0.0.1", uint16_t port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &sa.sin_addr);
        sa.sin_port = htons(port);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        // Reading the address back turns a requested port 0 into the port the kernel chose.
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~UdpPeer() { close(fd_); }
    // A copy would close the same descriptor twice.
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    // Asks for a receive buffer of `bytes` (SO_RCVBUFFORCE past net.core.rmem_max, as root may); the
    // kernel reserves twice that for its bookkeeping.
    bool setReceiveBuffer(int bytes) {
        // SO_RCVBUF succeeds even when the kernel caps the size, hence the read-back: 1000000
        // requested and 425984 read gives 212992, too small, so the forced option follows.
        return setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 &&
               (receiveBuffer() / 2 >= bytes ||
                setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0);
    }
    // The receive buffer the kernel reserves.
    int receiveBuffer() const {
        int bytes = 0;
        socklen_t length = sizeof bytes;
        getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, &length);
        return bytes;
    }

    bool sendTo(const char* ip, uint16_t port, const std::vector<uint8_t>& datagram) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &to.sin_addr);
        to.sin_port = htons(port);
        return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(datagram.size());
    }

    std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout returns 0 and an error -1; both give nullopt.
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return std::nullopt;
        }
        std::vector<uint8_t> buf(2048);
        const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) {
            return std::nullopt;
        }
        // An empty datagram gives an empty vector, which differs from nullopt.
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    uint16_t port_ = 0;
};

}  // namespace bacnet::testing
