#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qim::hmi {

// One routing-netlink message of a received block, as the link monitor needs it.
struct NetlinkLinkMessage {
    std::uint16_t type = 0;
    // Only for RTM_NEWLINK: the interface name (IFLA_IFNAME), absent when the message carries none
    // that is complete, and the interface's IFF_RUNNING flag.
    std::optional<std::string> name;
    bool running = false;
};

// The messages of one block, in order. The walk ends at a message whose length is below the header's
// or beyond the bytes left; an attribute search ends at an attribute shorter than its header or beyond
// the message. A name without its terminator inside its attribute counts as no name.
std::vector<NetlinkLinkMessage> WalkNetlinkLinkMessages(std::span<const std::uint8_t> block);

}  // namespace qim::hmi
