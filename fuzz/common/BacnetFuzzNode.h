#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bacnet/stack/Stack.h"

namespace qim::fuzz {

// The protocol library set up as bacnet-gate sets it up: the gate's object table, the gate's service
// handlers, the gateway's network number and a few objects of every type the gate makes, in object
// mode in the gateway device, in device mode in virtual devices on the virtual network behind it. NPDUs
// go in as the gate's loop hands them to the library, the COV machines and timers run after each.
class BacnetFuzzNode {
public:
    enum class Mode { Object, Device };
    static constexpr std::uint16_t kGatewayNetwork = 1;
    static constexpr std::uint16_t kVirtualNetwork = 2;
    static constexpr std::uint32_t kGatewayInstance = 10000;

    // The datalink must be installed (datalink_set) before.
    explicit BacnetFuzzNode(Mode mode);

    // One NPDU from src, as the loop passes it: to the routed devices in device mode.
    void handle(const bacnet::BACNET_ADDRESS& src, const std::vector<std::uint8_t>& npdu);
    Mode mode() const { return mode_; }

private:
    void createObjects();

    Mode mode_;
    // The library keeps a pointer into it: it lives as long as the node.
    std::vector<bacnet::object_functions_t> table_;
    // The objects' names, which the library keeps by reference; a deque never moves them.
    std::deque<std::string> texts_;
};

}  // namespace qim::fuzz
