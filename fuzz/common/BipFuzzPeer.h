#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bacnet/stack/datalink/BipDatalink.h"
#include "fuzz/common/BacnetFuzzNode.h"

namespace qim::fuzz {

// A BACnet/IP node on the loopback interface and a client socket beside it: each input goes to the
// node as one UDP datagram, and what the node's datalink receive hands on goes to the node's library
// as the gate's loop passes it.
class BipFuzzPeer {
public:
    explicit BipFuzzPeer(BacnetFuzzNode::Mode mode);
    ~BipFuzzPeer();
    BipFuzzPeer(const BipFuzzPeer&) = delete;
    BipFuzzPeer& operator=(const BipFuzzPeer&) = delete;

    void datagram(const std::uint8_t* data, std::size_t size);

private:
    // Reads and drops what the node sent the client and the node's own broadcasts.
    void drain();

    std::shared_ptr<bacnet::BipDatalink> link_;
    std::unique_ptr<BacnetFuzzNode> node_;
    int client_ = -1;
};

}  // namespace qim::fuzz
