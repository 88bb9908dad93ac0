/*
 * Builds and parses the header that precedes each BACnet message, and sends a few network-layer
 * messages of its own. A caller fills the header data with one of the two npdu_encode_npdu
 * functions, then the encoder turns it and the addresses into octets; the decoder reverses this
 * and returns the offset where the content starts. The Send functions lay out their data and share
 * one helper that adds the header and hands the result to the datalink. The network number and its
 * status live in the shared StackContext.
 */
#include "bacnet/stack/npdu/Npdu.h"

#include <cstring>

#include "bacnet/stack/Debug.h"
#include "bacnet/stack/StackContext.h"
#include "bacnet/stack/datalink/Datalink.h"
#include "bacnet/stack/object/Routing.h"

namespace bacnet {

// Lengths and network must match first; then only the octets in use are compared, so leftovers
// behind a short address don't matter. The lengths are capped at MAX_MAC_LEN to keep memcmp inside
// the arrays.
bool bacnet_address_same(const BacnetAddress& a, const BacnetAddress& b) {
    if (a.mac_len != b.mac_len || a.net != b.net || a.len != b.len) {
        return false;
    }
    const size_t macLen = a.mac_len < MAX_MAC_LEN ? a.mac_len : MAX_MAC_LEN;
    const size_t adrLen = a.len < MAX_MAC_LEN ? a.len : MAX_MAC_LEN;
    return std::memcmp(a.mac, b.mac, macLen) == 0 && std::memcmp(a.adr, b.adr, adrLen) == 0;
}

void npdu_encode_npdu_data(BACNET_NPDU_DATA* npdu_data, bool data_expecting_reply,
                           BACNET_MESSAGE_PRIORITY priority) {
    if (!npdu_data) {
        return;
    }
    *npdu_data = BACNET_NPDU_DATA{};
    npdu_data->data_expecting_reply = data_expecting_reply;
    npdu_data->priority = priority;
    // The highest value the octet holds; it goes on the line only when there is a destination
    // network.
    npdu_data->hop_count = 255;
}

void npdu_encode_npdu_network(BACNET_NPDU_DATA* npdu_data, BACNET_NETWORK_MESSAGE_TYPE type,
                              bool data_expecting_reply, BACNET_MESSAGE_PRIORITY priority) {
    // Must come first, because it resets the whole structure and would wipe the network fields. A
    // caller with a type of 0x80 or above sets vendor_id after this call.
    npdu_encode_npdu_data(npdu_data, data_expecting_reply, priority);
    if (npdu_data) {
        npdu_data->network_layer_message = true;
        npdu_data->network_message_type = type;
    }
}

namespace {

// Every frame built while a routed device is selected leaves as that device: a virtual device names
// its network and instance address as the source, the gateway its datalink address.
void substituteRoutedSource(BACNET_ADDRESS* src) {
    const DEVICE_OBJECT_DATA* current = Get_Routed_Device_Object(-1);
    if (current->address.net != 0) {
        *src = current->address;
        debug_printf(BACNET_DEBUG_INFO, "Virtual Device NPDU: SNET=%d, Instance=%u\n", current->address.net,
                     current->object_instance);
    } else {
        datalink_get_my_address(src);
        debug_printf(BACNET_DEBUG_INFO, "Gateway Device NPDU: Instance=%u\n", current->object_instance);
    }
}

}  // namespace

// Returns the header's length, or 0 without npdu_data. For example, a destination on network 5
// with the one-octet address 0x0A, no source and a reply expected gives control 0x24 and 2 + 3 + 1
// + 1 = 7 octets.
int bacnet_npdu_encode_pdu(uint8_t* pdu, uint16_t pdu_size, const BACNET_ADDRESS* dest, BACNET_ADDRESS* src,
                           const BACNET_NPDU_DATA* npdu_data) {
    if (!npdu_data) {
        return 0;
    }
    // With routing on, whatever the caller put in src is overwritten. A null src stays out of this
    // and yields no source network.
    if (src && Routing_Enabled()) {
        substituteRoutedSource(src);
    }
    uint8_t out[kMaxNpduHeader];
    unsigned n = 0;
    const bool hasDnet = dest && dest->net != 0;
    // A source must name one station, so network 0, the broadcast network and an empty address all
    // leave it out. A destination may have an empty address, which means everyone on that network.
    const bool hasSnet = src && src->net != 0 && src->net != BACNET_BROADCAST_NETWORK && src->len != 0;
    out[n++] = npdu_data->protocol_version;
    uint8_t control = npdu_data->priority & 0x03;
    if (npdu_data->network_layer_message) control |= 0x80;
    if (hasDnet) control |= 0x20;
    if (hasSnet) control |= 0x08;
    if (npdu_data->data_expecting_reply) control |= 0x04;
    out[n++] = control;
    if (hasDnet) {
        const uint8_t dlen = dest->len <= MAX_MAC_LEN ? dest->len : MAX_MAC_LEN;
        out[n++] = static_cast<uint8_t>(dest->net >> 8);
        out[n++] = static_cast<uint8_t>(dest->net);
        out[n++] = dlen;
        std::memcpy(out + n, dest->adr, dlen);
        n += dlen;
    }
    if (hasSnet) {
        const uint8_t slen = src->len <= MAX_MAC_LEN ? src->len : MAX_MAC_LEN;
        out[n++] = static_cast<uint8_t>(src->net >> 8);
        out[n++] = static_cast<uint8_t>(src->net);
        out[n++] = slen;
        std::memcpy(out + n, src->adr, slen);
        n += slen;
    }
    // The hop count belongs to the destination but stands after both addresses, where the decoder
    // looks for it.
    if (hasDnet) {
        out[n++] = npdu_data->hop_count;
    }
    if (npdu_data->network_layer_message) {
        out[n++] = npdu_data->network_message_type;
        // Types from 0x80 up are proprietary and carry the vendor's number.
        if (npdu_data->network_message_type >= 0x80) {
            out[n++] = static_cast<uint8_t>(npdu_data->vendor_id >> 8);
            out[n++] = static_cast<uint8_t>(npdu_data->vendor_id);
        }
    }
    // The header is copied whole or not at all. The length comes back either way, so a caller with
    // a small buffer has to compare it with pdu_size.
    if (pdu && n <= pdu_size) {
        std::memcpy(pdu, out, n);
    }
    return static_cast<int>(n);
}

int npdu_encode_pdu(uint8_t* npdu, const BACNET_ADDRESS* dest, BACNET_ADDRESS* src,
                    const BACNET_NPDU_DATA* npdu_data) {
    // No size is passed in: the buffer must hold at least kMaxNpduHeader octets.
    return bacnet_npdu_encode_pdu(npdu, kMaxNpduHeader, dest, src, npdu_data);
}

// Returns the header's length, or -1 when it is malformed or cut short. For example, 01 24 00 05
// 01 0A FF gives network 5, address 0A, hop count 255 and a result of 7.
int bacnet_npdu_decode(const uint8_t* pdu, uint16_t pdu_len, BACNET_ADDRESS* dest, BACNET_ADDRESS* src,
                       BACNET_NPDU_DATA* npdu_data) {
    if (!pdu || pdu_len < 2) {
        return -1;
    }
    BACNET_NPDU_DATA data;
    BacnetAddress d;
    BacnetAddress s;
    unsigned n = 0;
    data.protocol_version = pdu[n++];
    if (data.protocol_version != BACNET_PROTOCOL_VERSION) {
        return -1;
    }
    const uint8_t control = pdu[n++];
    // Bits 6 and 4 are reserved and must be zero.
    if (control & 0x50) {
        return -1;
    }
    data.network_layer_message = control & 0x80;
    data.data_expecting_reply = control & 0x04;
    data.priority = static_cast<BACNET_MESSAGE_PRIORITY>(control & 0x03);
    auto readAddress = [&](BacnetAddress& a, bool isSource) {
        // n never exceeds pdu_len here, so the unsigned difference is the number of octets left
        // and cannot wrap.
        if (pdu_len - n < 3) {
            return false;
        }
        a.net = static_cast<uint16_t>(pdu[n] << 8 | pdu[n + 1]);
        const uint8_t len = pdu[n + 2];
        n += 3;
        // Network 0 is no valid address on either side. The source may be neither the broadcast
        // network nor empty, the same rule the encoder keeps.
        if (a.net == 0 || (isSource && (a.net == BACNET_BROADCAST_NETWORK || len == 0))) {
            return false;
        }
        if (len > MAX_MAC_LEN || pdu_len - n < len) {
            return false;
        }
        a.len = len;
        std::memcpy(a.adr, pdu + n, len);
        n += len;
        return true;
    };
    if ((control & 0x20) && !readAddress(d, false)) {
        return -1;
    }
    if ((control & 0x08) && !readAddress(s, true)) {
        return -1;
    }
    if (control & 0x20) {
        if (n >= pdu_len) {
            return -1;
        }
        data.hop_count = pdu[n++];
    }
    if (data.network_layer_message) {
        if (n >= pdu_len) {
            return -1;
        }
        data.network_message_type = pdu[n++];
        if (data.network_message_type >= 0x80) {
            if (pdu_len - n < 2) {
                return -1;
            }
            data.vendor_id = static_cast<uint16_t>(pdu[n] << 8 | pdu[n + 1]);
            n += 2;
        }
    }
    // The results are written only after every check has passed, so a rejected header leaves the
    // caller's structures untouched. The mac fields are not written even on success.
    if (npdu_data) *npdu_data = data;
    if (dest) {
        dest->net = d.net;
        dest->len = d.len;
        std::memcpy(dest->adr, d.adr, sizeof dest->adr);
    }
    if (src) {
        src->net = s.net;
        src->len = s.len;
        std::memcpy(src->adr, s.adr, sizeof src->adr);
    }
    return static_cast<int>(n);
}

void npdu_network_number_set(uint16_t net) { StackContext::Instance().networkNumber = net; }
uint16_t npdu_network_number() { return StackContext::Instance().networkNumber; }
void npdu_network_number_status_set(uint8_t status) { StackContext::Instance().networkNumberStatus = status; }
uint8_t npdu_network_number_status() { return StackContext::Instance().networkNumberStatus; }

namespace {

// Sends one network-layer message with its data; local broadcast when dest is none.
void sendNetworkMessage(BACNET_ADDRESS* dest, BACNET_NETWORK_MESSAGE_TYPE type, const uint8_t* data,
                        unsigned len) {
    // A copy, so the caller's address is left as it was.
    BacnetAddress target;
    if (dest) {
        target = *dest;
    } else {
        datalink_get_broadcast_address(&target);
        target.net = 0;  // a local broadcast: no DNET
    }
    BACNET_NPDU_DATA npdu;
    npdu_encode_npdu_network(&npdu, type, false, MESSAGE_PRIORITY_NORMAL);
    uint8_t buffer[MAX_PDU];
    // The router speaks for itself on its own network: no source network.
    const int n = npdu_encode_pdu(buffer, &target, nullptr, &npdu);
    // Data that does not fit behind the header drops the message rather than sending part of it.
    if (n <= 0 || len > sizeof buffer - static_cast<unsigned>(n)) {
        return;
    }
    std::memcpy(buffer + n, data, len);
    if (datalink_send_pdu(&target, &npdu, buffer, static_cast<unsigned>(n) + len) <= 0 && datalink_get()) {
        debug_printf(BACNET_DEBUG_ERROR, "NPDU: failed to send network message %u\n", type);
    }
}

}  // namespace

// The list ends at its first negative entry, and at most 64 networks are sent, high octet first:
// {5, 300, -1} becomes 00 05 01 2C.
void Send_I_Am_Router_To_Network(const int DNET_list[]) {
    uint8_t data[2 * 64];
    unsigned len = 0;
    for (unsigned i = 0; DNET_list && DNET_list[i] >= 0 && len + 2 <= sizeof data; ++i) {
        data[len++] = static_cast<uint8_t>(DNET_list[i] >> 8);
        data[len++] = static_cast<uint8_t>(DNET_list[i]);
    }
    sendNetworkMessage(nullptr, NETWORK_MESSAGE_I_AM_ROUTER_TO_NETWORK, data, len);
}

void Send_Network_Number_Is(BACNET_ADDRESS* dest) {
    const uint16_t net = npdu_network_number();
    // 0 and the broadcast network are not numbers a network can have, so nothing is announced
    // until a real one is set.
    if (net == 0 || net == BACNET_BROADCAST_NETWORK) {
        return;
    }
    const uint8_t data[3] = {static_cast<uint8_t>(net >> 8), static_cast<uint8_t>(net),
                             npdu_network_number_status()};
    sendNetworkMessage(dest, NETWORK_MESSAGE_NETWORK_NUMBER_IS, data, sizeof data);
}

// The network follows the reason, high octet first. A null dest makes this a local broadcast.
void Send_Reject_Message_To_Network(BACNET_ADDRESS* dest, uint8_t reject_reason, uint16_t dnet) {
    const uint8_t data[3] = {reject_reason, static_cast<uint8_t>(dnet >> 8), static_cast<uint8_t>(dnet)};
    sendNetworkMessage(dest, NETWORK_MESSAGE_REJECT_MESSAGE_TO_NETWORK, data, sizeof data);
}

void Send_Initialize_Routing_Table_Ack(BACNET_ADDRESS* dest, const int DNET_list[]) {
    // One entry per network: the network, port 1 (the virtual network's), no port information.
    uint8_t data[1 + 4 * 64];
    // The first octet is kept for the number of entries, known only after the loop: {5, -1}
    // becomes 01 00 05 01 00. An empty list sends a count of 0.
    unsigned len = 1;
    uint8_t ports = 0;
    for (unsigned i = 0; DNET_list && DNET_list[i] >= 0 && len + 4 <= sizeof data; ++i) {
        data[len++] = static_cast<uint8_t>(DNET_list[i] >> 8);
        data[len++] = static_cast<uint8_t>(DNET_list[i]);
        data[len++] = 1;
        data[len++] = 0;
        ++ports;
    }
    data[0] = ports;
    sendNetworkMessage(dest, NETWORK_MESSAGE_INIT_RT_TABLE_ACK, data, len);
}

}  // namespace bacnet
