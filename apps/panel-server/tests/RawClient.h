#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace qim::panel::testing {

// A figure of /proc/<pid>/status in MiB ("VmRSS", "VmHWM": the peak), -1 when unreadable.
inline double MemoryMiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::atof(line.c_str() + field.size() + 1) / 1024.0;
        }
    }
    return -1;
}

// The figure once it stops moving (read every 250 ms, at most `reads` times): the program has done what its
// clients let it.
inline double SettledMiB(pid_t pid, const std::string& field, int reads) {
    double last = -1;
    for (int i = 0; i < reads; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const double now = MemoryMiB(pid, field);
        if (now == last) {
            break;
        }
        last = now;
    }
    return last;
}

// A plain TCP client of our own: requests written by hand, so that a body can stop half-way and a
// websocket can stop reading.
// A send that cannot go on for 30 s (a peer that stopped reading) gives up.
class RawClient {
public:
    // from: the loopback address to send from.
    explicit RawClient(int port, int receiveBuffer = 0, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval sendLimit{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof(sendLimit));
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        }
        if (from != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    // Ends the sending half: the peer reads the end after what was sent.
    void finish() const { ::shutdown(fd_, SHUT_WR); }
    // The close sends a reset instead of an end.
    void resetOnClose() const {
        const linger now{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    }
    bool send(const std::string& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // What arrives within the limit, up to the peer's end; ended tells whether the peer closed.
    std::string receive(std::chrono::milliseconds limit, bool& ended, std::size_t until = std::string::npos,
                        const std::string& stopAt = {}) const {
        std::string got;
        ended = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < until && (stopAt.empty() || got.find(stopAt) == std::string::npos)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
                break;
            }
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                ended = true;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace qim::panel::testing
