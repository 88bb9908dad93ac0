#include "fuzz/common/BipFuzzPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace qim::fuzz {

namespace {
// The gate's loop receives into a buffer of this size.
constexpr std::size_t kReceiveBufferSize = 1519;
// Each wait ends at once on loopback; the bound only keeps a lost datagram from stopping the run.
constexpr std::chrono::milliseconds kReceiveWait{1000};
}  // namespace

BipFuzzPeer::BipFuzzPeer(BacnetFuzzNode::Mode mode) {
    bacnet::StackContext::Instance().reset();
    bacnet::debug_sink_set([](std::string_view) {});
    link_ = bacnet::BipDatalink::Open(bacnet::BipOptions{"lo", 0});
    if (!link_) {
        std::abort();
    }
    bacnet::datalink_set(link_);
    bacnet::bip_network_port_init(*link_);
    node_ = std::make_unique<BacnetFuzzNode>(mode);
    client_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client_ < 0 || bind(client_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        std::abort();
    }
}

BipFuzzPeer::~BipFuzzPeer() {
    if (client_ >= 0) {
        close(client_);
    }
}

void BipFuzzPeer::drain() {
    std::uint8_t sink[2048];
    while (recv(client_, sink, sizeof sink, MSG_DONTWAIT) >= 0) {
    }
    bacnet::BacnetAddress src;
    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    // Own broadcasts come back and are dropped by the datalink: at most a burst's worth of them.
    for (int i = 0; i < 64; ++i) {
        if (link_->receive(src, buffer, std::chrono::milliseconds(0)) == 0) {
            break;
        }
    }
}

void BipFuzzPeer::datagram(const std::uint8_t* data, std::size_t size) {
    drain();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = link_->address();
    to.sin_port = htons(link_->port());
    if (sendto(client_, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(size)) {
        return;  // longer than a datagram carries
    }
    bacnet::BacnetAddress src;
    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    const int length = link_->receive(src, buffer, kReceiveWait);
    if (length < 0 || static_cast<std::size_t>(length) > buffer.size()) {
        __builtin_trap();
    }
    buffer.resize(static_cast<std::size_t>(length));
    node_->handle(src, buffer);
}

}  // namespace qim::fuzz
