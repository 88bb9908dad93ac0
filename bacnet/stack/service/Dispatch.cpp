#include "bacnet/stack/service/Dispatch.h"

#include <cstring>
#include <optional>
#include <vector>

#include "bacnet/stack/Debug.h"
#include "bacnet/stack/StackContext.h"
#include "bacnet/stack/apdu/Apdu.h"
#include "bacnet/stack/datalink/Datalink.h"
#include "bacnet/stack/npdu/Npdu.h"
#include "bacnet/stack/object/Routing.h"
#include "bacnet/stack/service/Cov.h"
#include "bacnet/stack/service/Tsm.h"

namespace bacnet {

namespace {
StackContext& ctx() { return StackContext::Instance(); }
}  // namespace

void apdu_set_confirmed_handler(BACNET_CONFIRMED_SERVICE service, confirmed_function handler) {
    if (service < MAX_BACNET_CONFIRMED_SERVICE) {
        ctx().confirmedHandlers[service] = handler;
    }
}

void apdu_set_unconfirmed_handler(BACNET_UNCONFIRMED_SERVICE service, unconfirmed_function handler) {
    if (service < MAX_BACNET_UNCONFIRMED_SERVICE) {
        ctx().unconfirmedHandlers[service] = handler;
    }
}

void apdu_set_unrecognized_service_handler_handler(confirmed_function handler) {
    ctx().unrecognizedHandler = handler;
}

bool apdu_service_supported_confirmed(BACNET_CONFIRMED_SERVICE service) {
    return service < MAX_BACNET_CONFIRMED_SERVICE && ctx().confirmedHandlers[service] != nullptr;
}

bool apdu_service_supported_unconfirmed(BACNET_UNCONFIRMED_SERVICE service) {
    return service < MAX_BACNET_UNCONFIRMED_SERVICE && ctx().unconfirmedHandlers[service] != nullptr;
}

void apdu_handler(BACNET_ADDRESS* src, uint8_t* apdu, uint16_t apdu_len) {
    if (!src || !apdu) {
        return;
    }
    auto h = decodeApduHeader(std::span<const uint8_t>(apdu, apdu_len));
    if (!h) {
        debug_printf(BACNET_DEBUG_DEBUG, "APDU: dropped malformed APDU of %u bytes\n", apdu_len);
        return;
    }
    uint8_t* request = apdu + h->header_len;
    const auto requestLen = static_cast<uint16_t>(apdu_len - h->header_len);
    switch (h->type) {
        case PDU_TYPE_CONFIRMED_SERVICE_REQUEST: {
            BACNET_CONFIRMED_SERVICE_DATA sd = h->confirmed;
            confirmed_function own = h->service_choice < MAX_BACNET_CONFIRMED_SERVICE
                                         ? ctx().confirmedHandlers[h->service_choice]
                                         : nullptr;
            // SubscribeCOV tells of a segmented request itself, with its own lines.
            if (sd.segmented_message && own != handler_cov_subscribe) {
                // This node never takes part in segmented transfers, whatever the service.
                debug_printf(BACNET_DEBUG_DEBUG, "APDU: segmented request, sending Abort\n");
                send_abort(src, &sd, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
                break;
            }
            confirmed_function handler = own;
            if (!handler) {
                // Every confirmed request gets an answer; without a handler of its own, a Reject.
                handler =
                    ctx().unrecognizedHandler ? ctx().unrecognizedHandler : handler_unrecognized_service;
            }
            handler(request, requestLen, src, &sd);
            break;
        }
        case PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST:
            if (h->service_choice < MAX_BACNET_UNCONFIRMED_SERVICE &&
                ctx().unconfirmedHandlers[h->service_choice]) {
                ctx().unconfirmedHandlers[h->service_choice](request, requestLen, src);
            }
            break;
        case PDU_TYPE_SIMPLE_ACK:
        case PDU_TYPE_COMPLEX_ACK:
        case PDU_TYPE_ERROR:
        case PDU_TYPE_REJECT:
        case PDU_TYPE_ABORT:
            // The answer to one of this node's confirmed requests ends its transaction.
            tsm_answer_received(src, h->invoke_id);
            break;
        default:
            break;
    }
}

namespace {

bool setsTheClock(const std::vector<uint8_t>& apdu) {
    return apdu.size() >= 2 && (apdu[0] & 0xF0) == PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST &&
           (apdu[1] == SERVICE_UNCONFIRMED_TIME_SYNCHRONIZATION ||
            apdu[1] == SERVICE_UNCONFIRMED_UTC_TIME_SYNCHRONIZATION);
}

// The network-layer messages: network numbers in both modes; as a router (DNET_list given) also the
// route queries for the virtual network.
void handleNetworkMessage(BACNET_ADDRESS* src, const BacnetAddress& dest, const BACNET_NPDU_DATA& npdu,
                          std::span<const uint8_t> data, const int DNET_list[]) {
    // Network numbers are asked and told only between nodes of one network: no SNET, no DNET.
    const bool local = dest.net == 0 && src->net == 0;
    switch (npdu.network_message_type) {
        case NETWORK_MESSAGE_WHAT_IS_NETWORK_NUMBER:
            if (local) {
                Send_Network_Number_Is(nullptr);
            }
            return;
        case NETWORK_MESSAGE_NETWORK_NUMBER_IS:
            // A configured number is never overwritten by what another node says.
            if (local && data.size() >= 3 && npdu_network_number_status() != 1) {
                const auto net = static_cast<uint16_t>(data[0] << 8 | data[1]);
                if (net != 0 && net != BACNET_BROADCAST_NETWORK) {
                    npdu_network_number_set(net);
                    npdu_network_number_status_set(0);
                }
            }
            return;
        default:
            break;
    }
    if (!DNET_list) {
        return;  // a plain node answers no route queries
    }
    switch (npdu.network_message_type) {
        case NETWORK_MESSAGE_WHO_IS_ROUTER_TO_NETWORK: {
            const bool any = data.size() < 2;
            const int asked = any ? -1 : (data[0] << 8 | data[1]);
            if (any || asked == DNET_list[0]) {
                Send_I_Am_Router_To_Network(DNET_list);
            }
            return;
        }
        case NETWORK_MESSAGE_INIT_RT_TABLE:
            // A query has no ports; an update cannot change the one route this node has.
            if (!data.empty() && data[0] == 0) {
                Send_Initialize_Routing_Table_Ack(src, DNET_list);
            } else {
                Send_Initialize_Routing_Table_Ack(src, nullptr);
            }
            return;
        case NETWORK_MESSAGE_I_AM_ROUTER_TO_NETWORK:
        case NETWORK_MESSAGE_I_COULD_BE_ROUTER_TO_NETWORK:
        case NETWORK_MESSAGE_REJECT_MESSAGE_TO_NETWORK:
        case NETWORK_MESSAGE_ROUTER_BUSY_TO_NETWORK:
        case NETWORK_MESSAGE_ROUTER_AVAILABLE_TO_NETWORK:
        case NETWORK_MESSAGE_INIT_RT_TABLE_ACK:
        case NETWORK_MESSAGE_ESTABLISH_CONNECTION_TO_NETWORK:
        case NETWORK_MESSAGE_DISCONNECT_CONNECTION_TO_NETWORK:
            return;  // other routers' news: this node has no other route to learn
        default:
            debug_printf(BACNET_DEBUG_DEBUG, "NPDU: unknown network message type %u rejected\n",
                         npdu.network_message_type);
            Send_Reject_Message_To_Network(src, NETWORK_REJECT_UNKNOWN_MESSAGE_TYPE, dest.net);
            return;
    }
}

// A confirmed request sent to every network, or to all of a remote network, is no request anyone may
// answer: each device would, and the requester expects one answer.
bool confirmedToAll(const BacnetAddress& dest, std::span<const uint8_t> apdu) {
    const bool toAll = dest.net == BACNET_BROADCAST_NETWORK || (dest.net != 0 && dest.len == 0);
    return toAll && !apdu.empty() && (apdu[0] & 0xF0) == PDU_TYPE_CONFIRMED_SERVICE_REQUEST;
}

struct ReceivedNpdu {
    BacnetAddress dest;
    BACNET_NPDU_DATA npdu;
    std::span<uint8_t> payload;
};

std::optional<ReceivedNpdu> decodeReceived(BACNET_ADDRESS* src, uint8_t* pdu, uint16_t pdu_len) {
    if (!src || !pdu) {
        return std::nullopt;
    }
    ReceivedNpdu r;
    const int n = bacnet_npdu_decode(pdu, pdu_len, &r.dest, src, &r.npdu);
    if (n < 0) {
        debug_printf(BACNET_DEBUG_DEBUG, "NPDU: dropped malformed NPDU of %u bytes\n", pdu_len);
        return std::nullopt;
    }
    r.payload = std::span<uint8_t>(pdu + n, pdu_len - static_cast<size_t>(n));
    if (r.dest.net == BACNET_BROADCAST_NETWORK) {
        StackContext::Instance().receivedBroadcast = true;
    }
    return r;
}

// Handles what is not for the application layer: network-layer messages, and confirmed requests to a
// broadcast, which are dropped. True when the message needs nothing more.
bool handledBelowApplication(BACNET_ADDRESS* src, const ReceivedNpdu& r, const int DNET_list[]) {
    if (r.npdu.network_layer_message) {
        handleNetworkMessage(src, r.dest, r.npdu, r.payload, DNET_list);
        return true;
    }
    if (confirmedToAll(r.dest, r.payload)) {
        debug_printf(BACNET_DEBUG_DEBUG, "NPDU: confirmed request to a broadcast dropped\n");
        return true;
    }
    return false;
}

}  // namespace

void npdu_handler(BACNET_ADDRESS* src, uint8_t* pdu, uint16_t pdu_len) {
    auto r = decodeReceived(src, pdu, pdu_len);
    if (!r) {
        return;
    }
    // This node routes nothing: it takes what is for its own network or for all.
    if (r->dest.net != 0 && r->dest.net != BACNET_BROADCAST_NETWORK) {
        debug_printf(BACNET_DEBUG_DEBUG, "NPDU: message for network %u dropped\n", r->dest.net);
        return;
    }
    if (handledBelowApplication(src, *r, nullptr)) {
        return;
    }
    apdu_handler(src, r->payload.data(), static_cast<uint16_t>(r->payload.size()));
}

void routing_npdu_handler(BACNET_ADDRESS* src, const int DNET_list[], uint8_t* pdu, uint16_t pdu_len) {
    auto r = decodeReceived(src, pdu, pdu_len);
    if (!r || !DNET_list) {
        return;
    }
    if (!Routed_Device_Is_Valid_Network(r->dest.net, DNET_list)) {
        // No route: a message addressed to this router (a datalink unicast, or one naming its station
        // on that network) is told so; a broadcast nobody asked for is dropped.
        if (r->dest.len != 0 || !StackContext::Instance().receivedBroadcast) {
            debug_printf(BACNET_DEBUG_DEBUG, "NPDU: no route to network %u\n", r->dest.net);
            Send_Reject_Message_To_Network(src, NETWORK_REJECT_NO_ROUTE, r->dest.net);
        }
        return;
    }
    if (handledBelowApplication(src, *r, DNET_list)) {
        return;
    }
    // A handler may change the buffer's bytes; each device gets the message as it arrived.
    const std::vector<uint8_t> apdu(r->payload.begin(), r->payload.end());
    const BacnetAddress requester = *src;
    std::vector<uint8_t> copy;
    // The clock is the node's, not a device's: a time synchronisation that reaches several devices is
    // handled once, by the first of them.
    const bool once = setsTheClock(apdu);
    int cursor = 0;
    bool found = false;
    while (cursor >= 0 && Routed_Device_GetNext(&r->dest, DNET_list, &cursor)) {
        found = true;
        copy = apdu;
        BacnetAddress from = requester;
        apdu_handler(&from, copy.data(), static_cast<uint16_t>(copy.size()));
        if (once) {
            break;
        }
    }
    *src = requester;
    if (!found) {
        debug_printf(BACNET_DEBUG_INFO, "NPDU: dest not found - dropped!\n");
    }
}

int send_apdu(BACNET_ADDRESS* dest, std::span<const uint8_t> apdu, bool expecting_reply,
              BACNET_MESSAGE_PRIORITY priority) {
    uint8_t buffer[MAX_PDU];
    BacnetAddress me;
    datalink_get_my_address(&me);
    BACNET_NPDU_DATA npdu;
    npdu_encode_npdu_data(&npdu, expecting_reply, priority);
    const int n = npdu_encode_pdu(buffer, dest, &me, &npdu);
    if (n <= 0 || apdu.size() > sizeof buffer - static_cast<size_t>(n)) {
        debug_printf(BACNET_DEBUG_ERROR, "APDU: reply of %zu bytes does not fit a frame\n", apdu.size());
        return -1;
    }
    std::memcpy(buffer + n, apdu.data(), apdu.size());
    const int sent = datalink_send_pdu(dest, &npdu, buffer, static_cast<unsigned>(n + apdu.size()));
    // A node left without a datalink (one its settings cannot open) has said so once.
    if (sent <= 0 && datalink_get()) {
        debug_printf(BACNET_DEBUG_ERROR, "APDU: failed to send reply\n");
    }
    return sent;
}

int send_confirmed_reply(BACNET_ADDRESS* dest, const BACNET_CONFIRMED_SERVICE_DATA* service_data,
                         std::span<const uint8_t> apdu) {
    uint16_t limit = service_data->max_resp;
    if (auto link = ctx().datalink; link && link->maxApdu() < limit) {
        limit = link->maxApdu();
    }
    if (apdu.size() > limit) {
        return send_abort(dest, service_data, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
    }
    return send_apdu(dest, apdu, false, service_data->priority);
}

int send_reject(BACNET_ADDRESS* dest, const BACNET_CONFIRMED_SERVICE_DATA* service_data, uint8_t reason) {
    uint8_t apdu[3];
    const int n = reject_encode_apdu(apdu, service_data->invoke_id, reason);
    return send_apdu(dest, std::span(apdu, static_cast<size_t>(n)), false, service_data->priority);
}

int send_abort(BACNET_ADDRESS* dest, const BACNET_CONFIRMED_SERVICE_DATA* service_data, uint8_t reason) {
    uint8_t apdu[3];
    const int n = abort_encode_apdu(apdu, service_data->invoke_id, reason, true);
    return send_apdu(dest, std::span(apdu, static_cast<size_t>(n)), false, service_data->priority);
}

int send_error(BACNET_ADDRESS* dest, const BACNET_CONFIRMED_SERVICE_DATA* service_data,
               BACNET_CONFIRMED_SERVICE service, BACNET_ERROR_CLASS error_class,
               BACNET_ERROR_CODE error_code) {
    uint8_t apdu[16];
    const int n = bacerror_encode_apdu(apdu, service_data->invoke_id, service, error_class, error_code);
    return send_apdu(dest, std::span(apdu, static_cast<size_t>(n)), false, service_data->priority);
}

void handler_unrecognized_service(uint8_t* /*service_request*/, uint16_t /*service_len*/, BACNET_ADDRESS* src,
                                  BACNET_CONFIRMED_SERVICE_DATA* service_data) {
    if (!src || !service_data) {
        return;
    }
    debug_printf(BACNET_DEBUG_DEBUG, "Sending Reject (unrecognized service)\n");
    send_reject(src, service_data, REJECT_REASON_UNRECOGNIZED_SERVICE);
}

}  // namespace bacnet
