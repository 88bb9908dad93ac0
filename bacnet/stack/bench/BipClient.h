#pragma once

// The benchmarks' client end: a plain UDP socket on loopback that wraps NPDUs in BACnet/IP
// Original-Unicast frames and hands back the APDUs that arrive. It uses no state of the library, so a
// server on the library may run in another thread of the same process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bacnet/stack/npdu/Npdu.h"

namespace bacnet::bench {

using Clock = std::chrono::steady_clock;

class BipClient {
public:
    // Sends from bindHost (loopback unless given), on a free port.
    BipClient(const std::string& host, uint16_t port, const std::string& bindHost = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        inet_pton(AF_INET, bindHost.c_str(), &me.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        inet_pton(AF_INET, host.c_str(), &to_.sin_addr);
    }
    ~BipClient() { close(fd_); }
    BipClient(const BipClient&) = delete;
    BipClient& operator=(const BipClient&) = delete;

    void sendNpdu(std::span<const uint8_t> npdu) {
        std::vector<uint8_t> f = {0x81, 0x0a, 0, 0};
        f.insert(f.end(), npdu.begin(), npdu.end());
        f[2] = static_cast<uint8_t>(f.size() >> 8);
        f[3] = static_cast<uint8_t>(f.size());
        sendto(fd_, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }
    // The APDU of the next application message that arrives before `until`.
    std::optional<std::vector<uint8_t>> nextApdu(Clock::time_point until) {
        uint8_t buf[1600];
        while (Clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n < 6 || buf[0] != 0x81) continue;
            BACNET_NPDU_DATA npdu;
            const int h = bacnet_npdu_decode(buf + 4, static_cast<uint16_t>(n - 4), nullptr, nullptr, &npdu);
            if (h < 0 || npdu.network_layer_message) continue;
            return std::vector<uint8_t>(buf + 4 + h, buf + n);
        }
        return std::nullopt;
    }

private:
    int fd_ = -1;
    sockaddr_in to_{};
};

}  // namespace bacnet::bench
