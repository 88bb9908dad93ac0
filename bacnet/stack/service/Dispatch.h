#pragma once

// Service dispatch: the network layer's entry for received NPDUs, the application layer's handler
// tables, and the replies every confirmed handler shares.

#include <cstdint>
#include <span>

#include "bacnet/stack/Types.h"

namespace bacnet {

using confirmed_function = void (*)(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                                    BACNET_CONFIRMED_SERVICE_DATA* service_data);
using unconfirmed_function = void (*)(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src);

void apdu_set_confirmed_handler(BACNET_CONFIRMED_SERVICE service, confirmed_function handler);
void apdu_set_unconfirmed_handler(BACNET_UNCONFIRMED_SERVICE service, unconfirmed_function handler);
// The handler of confirmed services that have none of their own.
void apdu_set_unrecognized_service_handler_handler(confirmed_function handler);
bool apdu_service_supported_confirmed(BACNET_CONFIRMED_SERVICE service);
bool apdu_service_supported_unconfirmed(BACNET_UNCONFIRMED_SERVICE service);

// Hands one APDU to its service handler. Unconfirmed services without a handler are ignored;
// acknowledgements, errors, rejects and aborts end the transaction of this node's request they answer.
void apdu_handler(BACNET_ADDRESS* src, uint8_t* apdu, uint16_t apdu_len);
// Decodes the network layer of one received NPDU for a node that routes nothing: application messages
// without a destination network or for all networks go to apdu_handler with src completed by the source
// network (a confirmed request for all networks is dropped); What-Is-Network-Number and
// Network-Number-Is are handled here; messages for any other network are dropped.
void npdu_handler(BACNET_ADDRESS* src, uint8_t* pdu, uint16_t pdu_len);
// The same for the gateway as a router to the virtual network, the first entry of DNET_list (a list of
// networks ended by -1): each application message goes to apdu_handler once for every routed device
// its destination designates, with that device selected; route queries for the virtual network are
// answered; a message for an unknown network that was sent to this node (a datalink unicast, or a
// destination station given) gets Reject-Message-To-Network (no route), a broadcast for one is dropped. The
// caller selects the device it wants afterwards.
void routing_npdu_handler(BACNET_ADDRESS* src, const int DNET_list[], uint8_t* pdu, uint16_t pdu_len);

// Rejects every request with unrecognized-service.
void handler_unrecognized_service(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                                  BACNET_CONFIRMED_SERVICE_DATA* service_data);

// Sends an APDU to dest with an NPDU header from this node; returns the bytes sent or -1.
int send_apdu(BACNET_ADDRESS* dest, std::span<const uint8_t> apdu, bool expecting_reply,
              BACNET_MESSAGE_PRIORITY priority);
// Replies to a confirmed request; an APDU larger than the requester or the datalink accepts is
// replaced by Abort segmentation-not-supported, since this node never segments.
int send_confirmed_reply(BACNET_ADDRESS* dest, const BACNET_CONFIRMED_SERVICE_DATA* service_data,
                         std::span<const uint8_t> apdu);
int send_reject(BACNET_ADDRESS* dest, const BACNET_CONFIRMED_SERVICE_DATA* service_data, uint8_t reason);
int send_abort(BACNET_ADDRESS* dest, const BACNET_CONFIRMED_SERVICE_DATA* service_data, uint8_t reason);
int send_error(BACNET_ADDRESS* dest, const BACNET_CONFIRMED_SERVICE_DATA* service_data,
               BACNET_CONFIRMED_SERVICE service, BACNET_ERROR_CLASS error_class,
               BACNET_ERROR_CODE error_code);

}  // namespace bacnet
