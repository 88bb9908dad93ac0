// A BACnet/IP datagram to bacnet-gate in object mode: through the BACnet/IP datalink's receive on the
// loopback interface into the library as the gate sets it up.

#include <cstddef>
#include <cstdint>

#include "fuzz/common/BipFuzzPeer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static qim::fuzz::BipFuzzPeer peer(qim::fuzz::BacnetFuzzNode::Mode::Object);
    peer.datagram(data, size);
    return 0;
}
