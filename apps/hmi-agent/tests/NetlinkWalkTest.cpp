/*
 * Builds netlink blocks byte by byte and checks what WalkNetlinkLinkMessages makes of them. Small
 * helpers append integers and padding, Attribute and Message wrap them in headers, and Join puts
 * messages end to end. Both wrappers can store a false length while the bytes stay as they are,
 * which is how the malformed cases arise. Each case lists the messages expected before the walk
 * ends.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "apps/hmi-agent/NetlinkWalk.h"

namespace qim::hmi {
namespace {

// These are the kernel's rtnetlink numbers for message types, attribute types and the running
// flag, written out so that the test bytes do not depend on the parser's own constants.
constexpr std::uint16_t kNewLink = 16;
constexpr std::uint16_t kDelAddr = 21;
constexpr std::uint16_t kIfName = 3;
constexpr std::uint16_t kMtu = 4;
constexpr std::uint32_t kRunning = 0x40;

using Bytes = std::vector<std::uint8_t>;

// Low byte first, so 0x1234 becomes 34 12. Netlink uses host order, so the blocks suit a
// little-endian machine.
void Put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& b, std::uint32_t v) {
    Put16(b, static_cast<std::uint16_t>(v));
    Put16(b, static_cast<std::uint16_t>(v >> 16));
}
void Pad(Bytes& b) {
    while (b.size() % 4 != 0) {
        b.push_back(0);
    }
}

// One attribute with its own length field (lengthOverride replaces the true length).
Bytes Attribute(std::uint16_t type, const Bytes& payload, int lengthOverride = -1) {
    Bytes a;
    // The length counts the 4-byte header and the payload but not the padding: "end0" with its
    // terminator has 5 bytes, so the field says 9 while the attribute takes 12.
    Put16(a, static_cast<std::uint16_t>(lengthOverride >= 0 ? lengthOverride : 4 + payload.size()));
    Put16(a, type);
    a.insert(a.end(), payload.begin(), payload.end());
    Pad(a);
    return a;
}
Bytes Name(const std::string& name) {
    Bytes b(name.begin(), name.end());
    b.push_back(0);
    return b;
}

// A message: header (length, type, flags, sequence, port), then for links the interface-info header.
Bytes Message(std::uint16_t type, std::uint32_t flags, const std::vector<Bytes>& attributes,
              int lengthOverride = -1) {
    Bytes body;
    // Only link messages get this 16-byte header; the running bit travels in its flags field.
    if (type == kNewLink) {
        body.push_back(0);  // family
        body.push_back(0);
        Put16(body, 1);  // device type
        Put32(body, 2);  // index
        Put32(body, flags);
        Put32(body, 0xffffffff);  // change mask
    }
    for (const auto& a : attributes) {
        body.insert(body.end(), a.begin(), a.end());
    }
    Bytes m;
    // For a link named end0 the true length is 16 + 16 + 12 = 44. An override changes this field
    // alone.
    Put32(m, static_cast<std::uint32_t>(lengthOverride >= 0 ? lengthOverride : 16 + body.size()));
    Put16(m, type);
    Put16(m, 0);
    Put32(m, 1);
    Put32(m, 0);
    m.insert(m.end(), body.begin(), body.end());
    Pad(m);
    return m;
}
Bytes Join(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

struct Seen {
    std::uint16_t type;
    // Empty when no valid name was found, which is not the same as an empty name.
    std::optional<std::string> name;
    bool running;
};

struct WalkCase {
    const char* title;
    Bytes block;
    std::vector<Seen> want;
};

TEST(NetlinkWalkTest, MessagesOfABlock) {
    // A bad message length ends the walk but keeps earlier messages; a bad attribute length only
    // ends the search for the name, so the message is still listed. In the case without a
    // terminator, the next attribute's length byte, 8, follows the name directly, so reading on
    // would give a wrong name. In the last case the length says 16 while 32 bytes are present: the
    // remaining 16 read as a header with length 65536, which ends the walk after one message.
    const std::vector<WalkCase> cases = {
        {"a running end0 among other messages",
         Join({Message(kDelAddr, 0, {}),
               Message(kNewLink, kRunning, {Attribute(kMtu, {0, 5, 0, 0}), Attribute(kIfName, Name("end0"))}),
               Message(kNewLink, 0, {Attribute(kIfName, Name("lo"))})}),
         {{kDelAddr, std::nullopt, false}, {kNewLink, "end0", true}, {kNewLink, "lo", false}}},
        {"a message length below the header ends the walk",
         Join({Message(kNewLink, 0, {Attribute(kIfName, Name("end0"))}, 12),
               Message(kNewLink, kRunning, {Attribute(kIfName, Name("end0"))})}),
         {}},
        {"a message length beyond the bytes left ends the walk",
         Join({Message(kNewLink, kRunning, {Attribute(kIfName, Name("end0"))}),
               Message(kNewLink, kRunning, {Attribute(kIfName, Name("end0"))}, 400)}),
         {{kNewLink, "end0", true}}},
        {"fewer than 16 bytes are no message", Bytes(15, 0), {}},
        {"no IFLA_IFNAME",
         Message(kNewLink, kRunning, {Attribute(kMtu, {0, 5, 0, 0})}),
         {{kNewLink, std::nullopt, true}}},
        {"an attribute shorter than its header ends the search",
         Message(kNewLink, kRunning, {Attribute(kMtu, {0, 5, 0, 0}, 3), Attribute(kIfName, Name("end0"))}),
         {{kNewLink, std::nullopt, true}}},
        {"an attribute beyond the message ends the search",
         Message(kNewLink, kRunning, {Attribute(kIfName, Name("end0"), 200)}),
         {{kNewLink, std::nullopt, true}}},
        {"a name without its terminator inside the attribute",
         Message(kNewLink, kRunning,
                 {Attribute(kIfName, Bytes{'e', 'n', 'd', '0'}), Attribute(kMtu, {0, 5, 0, 0})}),
         {{kNewLink, std::nullopt, true}}},
        {"a link message too short for the interface header",
         Message(kNewLink, 0, {}, 16),
         {{kNewLink, std::nullopt, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto got = WalkNetlinkLinkMessages(c.block);
        // Stops the test on a mismatch, because the loop indexes both lists by the size of one.
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, c.want[i].type);
            EXPECT_EQ(got[i].name, c.want[i].name);
            EXPECT_EQ(got[i].running, c.want[i].running);
        }
    }
}

}  // namespace
}  // namespace qim::hmi
