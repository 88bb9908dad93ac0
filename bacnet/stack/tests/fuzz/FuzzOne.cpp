/*
 * Runs one input through bare decoders, whose results are dropped, and through the handlers of a
 * live node, whose state outlives the input. The same bytes are read in turn as a BACnet/IP
 * datagram, an NPDU, a routed NPDU, an APDU and a run of tagged values, so input framed for one
 * layer also reaches the others. The frames the node sent are taken off the link last and must
 * decode in their turn. Nothing is compared with an expected answer; a failure shows as a trap, a
 * crash or a sanitizer report.
 */
#include "bacnet/stack/tests/fuzz/FuzzOne.h"

#include "bacnet/stack/Stack.h"
#include "bacnet/stack/tests/Hex.h"

namespace bacnet::fuzz {

namespace {

// Holds just the client end of the link, as the rest of the set-up goes through the stack's free
// functions. The reset must stay first, or it would undo the link, handlers and devices set after
// it.
struct Node {
    std::shared_ptr<MemoryDatalink> client;
    Node() {
        StackContext::Instance().reset();
        debug_sink_set([](std::string_view) {});
        // fuzzOne uses the same 2 as the source MAC of its inputs, so the two must be changed
        // together.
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
        for (uint32_t instance : {10001u, 10002u}) {
            Add_Routed_Device(instance, nullptr, nullptr);
            // The index -1 stands for the device just added, which is also the one that the next
            // Analog_Input_Create fills.
            BacnetAddress& a = Get_Routed_Device_Object(-1)->address;
            a.net = 2;
            a.len = 4;
            // The routed address is the instance number, high byte first: 10001 is 0x2711, which
            // gives 0, 0, 0x27, 0x11.
            for (int i = 0; i < 4; ++i) a.adr[i] = static_cast<uint8_t>(instance >> (24 - 8 * i));
            Analog_Input_Create(1);
        }
        // Adding devices moved the selection, so the gateway at index 0 is selected again before
        // any input arrives.
        Set_Routed_Device_Object_Index(0);
    }
    void drain() {
        MemoryDatalink::Frame f;
        while (client->takeFrame(f, std::chrono::milliseconds(0))) {
            // Whatever the node sends must itself decode.
            if (bacnet_npdu_decode(f.npdu.data(), static_cast<uint16_t>(f.npdu.size()), nullptr, nullptr,
                                   nullptr) < 0) {
                // Ends the process at once, so that a malformed answer counts as a failure just as
                // a crash does.
                __builtin_trap();
            }
        }
    }
};

// Built on the first call and kept for the whole process, so what one input leaves behind, such as
// a subscription, is still there for the next.
Node& node() {
    static Node n;
    return n;
}

// Walks the bytes as a run of values, at most 64 of them. When neither a value nor a whole element
// can be read, it steps over the tag alone and goes on with what follows.
void decodeValues(std::span<const uint8_t> data) {
    Reader r(data);
    for (int i = 0; i < 64 && !r.atEnd(); ++i) {
        // The copy keeps the position from before the attempts below, which may already have moved
        // r when they fail.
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

// Gives the same body to each service decoder whatever service the header names, so one input
// exercises them all.
void decodeServices(std::span<const uint8_t> apdu) {
    auto h = decodeApduHeader(apdu);
    if (!h) {
        return;
    }
    const auto service = apdu.subspan(h->header_len);
    decodeWhoIs(service);
    decodeIAm(service);
    decodeReadPropertyRequest(service);
    decodeReadPropertyMultipleRequest(service);
    // Takes the whole APDU, header included, unlike its neighbours.
    decodeErrorPdu(apdu);
    decodeValues(service);
}

}  // namespace

void fuzzOne(std::span<const uint8_t> data) {
    Node& n = node();
    if (data.size() > MAX_PDU) {
        // The cut also keeps the casts to uint16_t below from losing length.
        data = data.first(MAX_PDU);
    }
    // As a BACnet/IP datagram.
    if (auto bvlc = decodeBvlc(data)) {
        // The handler wants writable bytes, and a heap block of exactly this size lets a sanitizer
        // see a read past its end.
        std::vector<uint8_t> npdu(bvlc->payload.begin(), bvlc->payload.end());
        BacnetAddress src;
        src.mac_len = 1;
        src.mac[0] = 2;
        npdu_handler(&src, npdu.data(), static_cast<uint16_t>(npdu.size()));
    }
    // As an NPDU.
    BacnetAddress dest;
    BacnetAddress src;
    BACNET_NPDU_DATA npduData;
    const int n_hdr =
        bacnet_npdu_decode(data.data(), static_cast<uint16_t>(data.size()), &dest, &src, &npduData);
    if (n_hdr >= 0) {
        // A result of zero or more is the header's length, so the APDU starts at that offset.
        decodeServices(data.subspan(static_cast<size_t>(n_hdr)));
    }
    std::vector<uint8_t> copy(data.begin(), data.end());
    BacnetAddress from;
    from.mac_len = 1;
    from.mac[0] = 2;
    npdu_handler(&from, copy.data(), static_cast<uint16_t>(copy.size()));
    // Through the routed network layer, then the COV machine and timers over what it left.
    static const int kNetworks[] = {2, -1};
    // Filled afresh, because npdu_handler had a writable pointer to these bytes.
    copy.assign(data.begin(), data.end());
    routing_npdu_handler(&from, kNetworks, copy.data(), static_cast<uint16_t>(copy.size()));
    // Routing may leave a virtual device selected; the tasks and the bare APDU below start from
    // the gateway.
    Set_Routed_Device_Object_Index(0);
    for (int i = 0; i < 6; ++i) handler_cov_task();
    handler_cov_timer_seconds(1);
    // Both timers move on by the same one second.
    tsm_timer_milliseconds(1000);
    // As a bare APDU.
    decodeServices(data);
    std::vector<uint8_t> apdu(data.begin(), data.end());
    apdu_handler(&from, apdu.data(), static_cast<uint16_t>(apdu.size()));
    decodeValues(data);
    n.drain();
}

// Each seed passes through all the paths of fuzzOne, whichever layer it was framed for. Some
// strings contain spaces to set off their fields, so the hex helper has to accept them.
std::vector<std::vector<uint8_t>> seedInputs() {
    using testing::hex;
    return {
        hex("810b000801001008"),
        hex("810a000e010010080a27101a2710"),
        hex("810a000c0120ffff00ff1008"),
        hex("810a001101040275000c0c02002710194b"),
        hex("810a0019012400020400002711ff0275010c0c02002711194d"),
        hex("810a001501040075020509071c000003e82900393c"),
        hex("810a001a01040075000f0c0040000319553e4441ac00003f4908"),
        hex("810a001301040275020e0c023fffff1e09081f"),
        hex("810a001201001009a47c051105b40c000000"),
        hex("810a0017010400750311090519012d0700736563726574"),
        hex("8104000ec0000201bac001001008"),
        hex("81050006003c"),
        hex("0104 00050a0e 0c023fffff 1e 094b 094d 0955 1f 0c00000001 1e 0955 1f"),
        hex("0104 0005050c 0c02002710 194c 2900"),
        hex("010c 0007 01 09 0005120c 0c02002710 194b"),
        hex("0180 12"),
        hex("0180 00 0002"),
        hex("0180 06 00"),
        hex("0124 0002 04 00002711 ff 0005 07 05 0907 1c00000001 2901 393c"),
        hex("0124 0007 04 00002711 ff 0275010c 0c02002711 194b"),
        hex("0180 13 0009 00"),
        hex("0104 0875090001 0c 0c02002710 194b"),
        hex("75190054686973206973206120424143 6e657420737472696e6721 8203a8 a45b011804 fd2105 0102030405"),
    };
}

}  // namespace bacnet::fuzz
