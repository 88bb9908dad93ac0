/*
 * Splits a received netlink block into its messages and takes the interface name and running flag
 * out of the RTM_NEWLINK ones. An outer walk steps over the messages, and for a link message an
 * inner walk steps over its attributes. Both check a length field against the bytes left before
 * relying on it, then advance by that length rounded up to four.
 */
#include "apps/hmi-agent/NetlinkWalk.h"

#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

namespace qim::hmi {

namespace {

constexpr std::size_t kMessageHeader = 16;
constexpr std::size_t kInfoHeader = 16;
constexpr std::size_t kInfoFlagsOffset = 8;
constexpr std::size_t kAttributeHeader = 4;

// Netlink pads to four bytes without counting the padding in the length: 9 gives 12, 12 stays 12.
std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Copies because a byte buffer promises no alignment for T. Bounds are not checked here, so
// callers first make sure that offset plus sizeof(T) fits.
template <typename T>
T ReadAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Attributes follow the interface-info header inside one message.
std::optional<std::string> FindInterfaceName(std::span<const std::uint8_t> attributes) {
    std::size_t at = 0;
    while (attributes.size() - at >= kAttributeHeader) {
        const auto length = ReadAt<std::uint16_t>(attributes, at);
        const auto type = ReadAt<std::uint16_t>(attributes, at + 2);
        if (length < kAttributeHeader || length > attributes.size() - at) {
            return std::nullopt;
        }
        if (type == IFLA_IFNAME) {
            const auto payload = attributes.subspan(at + kAttributeHeader, length - kAttributeHeader);
            const auto* end =
                static_cast<const std::uint8_t*>(std::memchr(payload.data(), 0, payload.size()));
            if (end != nullptr) {
                return std::string(reinterpret_cast<const char*>(payload.data()),
                                   static_cast<std::size_t>(end - payload.data()));
            }
        }
        // The last attribute may lack its padding: with 9 bytes left and length 9, at lands 3 past
        // the end, where the unsigned subtraction in the loop condition would wrap.
        at += Align4(length);
        if (at >= attributes.size()) {
            break;
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<NetlinkLinkMessage> WalkNetlinkLinkMessages(std::span<const std::uint8_t> block) {
    std::vector<NetlinkLinkMessage> messages;
    std::size_t at = 0;
    while (block.size() - at >= kMessageHeader) {
        const auto length = ReadAt<std::uint32_t>(block, at);
        if (length < kMessageHeader || length > block.size() - at) {
            break;
        }
        NetlinkLinkMessage message;
        message.type = ReadAt<std::uint16_t>(block, at + 4);
        // A link message too short for the info header is still returned, without a name.
        if (message.type == RTM_NEWLINK && length >= kMessageHeader + kInfoHeader) {
            const auto body = block.subspan(at + kMessageHeader, length - kMessageHeader);
            message.running = (ReadAt<std::uint32_t>(body, kInfoFlagsOffset) & IFF_RUNNING) != 0;
            message.name = FindInterfaceName(body.subspan(kInfoHeader));
        }
        messages.push_back(std::move(message));
        at += Align4(length);
        if (at >= block.size()) {
            break;
        }
    }
    return messages;
}

}  // namespace qim::hmi
