// The BACnet library by itself, with its own device object and handlers on an in-memory link: one input
// through every decoder (BVLC, NPDU, APDU header, the service requests, tagged values) and through the
// receive path as a BACnet/IP datagram, an NPDU (plain and routed, then the COV machine and the timers)
// and a bare APDU. Whatever the node sends back must itself decode.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "bacnet/stack/Stack.h"
#include "fuzz/common/InterestingBytes.h"

namespace {

using namespace bacnet;

struct Node {
    std::shared_ptr<MemoryDatalink> client;
    Node() {
        StackContext::Instance().reset();
        debug_sink_set([](std::string_view) {});
        auto [server, peer] = MemoryDatalink::CreatePair(1, 2);
        client = peer;
        datalink_set(server);
        Device_Init(nullptr);
        Device_Set_Object_Instance_Number(10000);
        apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_WHO_IS, handler_who_is);
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROPERTY, handler_read_property);
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROP_MULTIPLE, handler_read_property_multiple);
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_SUBSCRIBE_COV, handler_cov_subscribe);
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_WRITE_PROPERTY, handler_write_property);
        apdu_set_unrecognized_service_handler_handler(handler_unrecognized_service);
        // The gateway and two virtual devices on network 2, each with Analog Input 1.
        Routing_Device_Init(10000);
        Analog_Input_Create(1);
        for (std::uint32_t instance : {10001u, 10002u}) {
            Add_Routed_Device(instance, nullptr, nullptr);
            BacnetAddress& a = Get_Routed_Device_Object(-1)->address;
            a.net = 2;
            a.len = 4;
            for (int i = 0; i < 4; ++i) {
                a.adr[i] = static_cast<std::uint8_t>(instance >> (24 - 8 * i));
            }
            Analog_Input_Create(1);
        }
        Set_Routed_Device_Object_Index(0);
    }
    void drain() {
        MemoryDatalink::Frame f;
        while (client->takeFrame(f, std::chrono::milliseconds(0))) {
            if (bacnet_npdu_decode(f.npdu.data(), static_cast<std::uint16_t>(f.npdu.size()), nullptr, nullptr,
                                   nullptr) < 0) {
                __builtin_trap();
            }
        }
    }
};

Node& TheNode() {
    static Node node;
    return node;
}

void DecodeValues(std::span<const std::uint8_t> data) {
    Reader r(data);
    for (int i = 0; i < 64 && !r.atEnd(); ++i) {
        Reader probe = r;
        if (!decodeAppValue(r) && !r.skipElement()) {
            auto t = probe.readTag();
            if (!t) {
                break;
            }
            r = probe;
        }
    }
}

void DecodeServices(std::span<const std::uint8_t> apdu) {
    auto h = decodeApduHeader(apdu);
    if (!h) {
        return;
    }
    const auto service = apdu.subspan(h->header_len);
    decodeWhoIs(service);
    decodeIAm(service);
    decodeReadPropertyRequest(service);
    decodeReadPropertyMultipleRequest(service);
    decodeErrorPdu(apdu);
    DecodeValues(service);
}

}  // namespace

// Tag-length escapes and extremes.
std::span<const std::uint8_t> qim::fuzz::InterestingBytes() {
    static constexpr std::uint8_t kBytes[] = {0x00, 0x05, 0x06, 0x07, 0x0f, 0xfd, 0xfe, 0xff, 0x7f, 0x80};
    return kBytes;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Node& node = TheNode();
    std::span<const std::uint8_t> data(bytes, size);
    if (data.size() > MAX_PDU) {
        data = data.first(MAX_PDU);
    }
    // As a BACnet/IP datagram. Each handler gets a copy of exactly the input's size, so that a read past
    // its end is seen.
    if (auto bvlc = decodeBvlc(data)) {
        std::vector<std::uint8_t> npdu(bvlc->payload.begin(), bvlc->payload.end());
        BacnetAddress peer;
        peer.mac_len = 1;
        peer.mac[0] = 2;
        npdu_handler(&peer, npdu.data(), static_cast<std::uint16_t>(npdu.size()));
    }
    // As an NPDU.
    BacnetAddress dest;
    BacnetAddress src;
    BACNET_NPDU_DATA npduData;
    const int header =
        bacnet_npdu_decode(data.data(), static_cast<std::uint16_t>(data.size()), &dest, &src, &npduData);
    if (header >= 0) {
        DecodeServices(data.subspan(static_cast<std::size_t>(header)));
    }
    std::vector<std::uint8_t> copy(data.begin(), data.end());
    BacnetAddress from;
    from.mac_len = 1;
    from.mac[0] = 2;
    npdu_handler(&from, copy.data(), static_cast<std::uint16_t>(copy.size()));
    // Through the routed network layer, then the COV machine and timers over what it left.
    static const int kNetworks[] = {2, -1};
    copy.assign(data.begin(), data.end());
    routing_npdu_handler(&from, kNetworks, copy.data(), static_cast<std::uint16_t>(copy.size()));
    Set_Routed_Device_Object_Index(0);
    for (int i = 0; i < 6; ++i) {
        handler_cov_task();
    }
    handler_cov_timer_seconds(1);
    tsm_timer_milliseconds(1000);
    // As a bare APDU.
    DecodeServices(data);
    copy.assign(data.begin(), data.end());
    apdu_handler(&from, copy.data(), static_cast<std::uint16_t>(copy.size()));
    DecodeValues(data);
    node.drain();
    return 0;
}
