#pragma once

// The gateway with virtual devices on network 2 over the in-memory link, served by the routing
// network layer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bacnet/stack/tests/StackHarness.h"

namespace bacnet::testing {

inline constexpr uint16_t kVirtualNetwork = 2;
inline const int kVirtualNetworks[] = {kVirtualNetwork, -1};

// The routed address of a virtual device: network 2, its instance as 4 bytes, most significant first.
inline BacnetAddress routedAddress(uint32_t instance) {
    BacnetAddress a;
    a.net = kVirtualNetwork;
    a.len = 4;
    for (int i = 0; i < 4; ++i) a.adr[i] = static_cast<uint8_t>(instance >> (24 - 8 * i));
    return a;
}

class RoutedHarness : public StackHarness {
protected:
    // The gateway 10000 at index 0, virtual devices 10001..10000+n at 1..n.
    void addDevices(unsigned n) {
        Routing_Device_Init(10000);
        for (uint32_t i = 1; i <= n; ++i) {
            ASSERT_EQ(Add_Routed_Device(10000 + i, nullptr, nullptr), i);
            Get_Routed_Device_Object(-1)->address = routedAddress(10000 + i);
        }
        Set_Routed_Device_Object_Index(0);
    }
    // The program's way to free a slot.
    static void freeSlot(uint16_t index) {
        DEVICE_OBJECT_DATA* d = Get_Routed_Device_Object(index);
        d->object_instance = BACNET_MAX_INSTANCE;
        d->address = BacnetAddress{};
        Set_Routed_Device_Object_Index(0);
    }
    // Sends an NPDU from the client (unicast, or as a local broadcast) and serves it as device mode does.
    void routed(const std::string& npdu, bool broadcast = false) {
        const auto bytes = hex(npdu);
        client_->sendPdu(broadcast ? BacnetAddress{} : serverAddress(), bytes);
        BacnetAddress src;
        uint8_t buf[MAX_PDU];
        const uint16_t n = datalink_receive(&src, buf, sizeof buf, 1000);
        ASSERT_GT(n, 0) << "nothing arrived at the node";
        routing_npdu_handler(&src, kVirtualNetworks, buf, n);
        Set_Routed_Device_Object_Index(0);
    }
    // Every frame the node has sent so far (the handlers send before they return).
    std::vector<MemoryDatalink::Frame> frames() {
        std::vector<MemoryDatalink::Frame> out;
        MemoryDatalink::Frame f;
        while (client_->takeFrame(f, std::chrono::milliseconds(0))) out.push_back(f);
        return out;
    }
    struct Decoded {
        BacnetAddress dest;
        BacnetAddress src;
        BACNET_NPDU_DATA npdu;
        std::vector<uint8_t> apdu;
    };
    static Decoded decode(const MemoryDatalink::Frame& f) {
        Decoded d;
        const int n =
            bacnet_npdu_decode(f.npdu.data(), static_cast<uint16_t>(f.npdu.size()), &d.dest, &d.src, &d.npdu);
        EXPECT_GE(n, 0) << toHex(f.npdu);
        if (n >= 0) d.apdu.assign(f.npdu.begin() + n, f.npdu.end());
        return d;
    }
};

}  // namespace bacnet::testing
