#pragma once

// Network-layer header (NPCI) encoding and decoding, and the node's own network number.

#include <cstdint>

#include "bacnet/stack/Types.h"

namespace bacnet {

// The longest header: version, control, DNET+DLEN+7, SNET+SLEN+7, hop count, message type, vendor.
inline constexpr unsigned kMaxNpduHeader = 26;

void npdu_encode_npdu_data(BACNET_NPDU_DATA* npdu_data, bool data_expecting_reply,
                           BACNET_MESSAGE_PRIORITY priority);
void npdu_encode_npdu_network(BACNET_NPDU_DATA* npdu_data, BACNET_NETWORK_MESSAGE_TYPE type,
                              bool data_expecting_reply, BACNET_MESSAGE_PRIORITY priority);
// Encodes the header for a message to dest; the source network and address appear only when src has
// both a network number and an address. Returns the header length; when pdu_size is too small nothing
// is written and the length that would be needed is returned.
int bacnet_npdu_encode_pdu(uint8_t* pdu, uint16_t pdu_size, const BACNET_ADDRESS* dest, BACNET_ADDRESS* src,
                           const BACNET_NPDU_DATA* npdu_data);
// The same into a buffer of at least kMaxNpduHeader bytes.
int npdu_encode_pdu(uint8_t* npdu, const BACNET_ADDRESS* dest, BACNET_ADDRESS* src,
                    const BACNET_NPDU_DATA* npdu_data);
// Decodes the header; dest and src receive the network parts (their MACs are left alone).
// Returns the header length, or -1 for a malformed or truncated header.
int bacnet_npdu_decode(const uint8_t* pdu, uint16_t pdu_len, BACNET_ADDRESS* dest, BACNET_ADDRESS* src,
                       BACNET_NPDU_DATA* npdu_data);

// The local network number (0: unknown) and whether it was configured (1) or learnt (0).
void npdu_network_number_set(uint16_t net);
uint16_t npdu_network_number();
void npdu_network_number_status_set(uint8_t status);
uint8_t npdu_network_number_status();

// Broadcasts I-Am-Router-To-Network with the networks of the list, ended by -1.
void Send_I_Am_Router_To_Network(const int DNET_list[]);
// Broadcasts Network-Number-Is for the local network number, when one is known.
void Send_Network_Number_Is(BACNET_ADDRESS* dest);

// Reasons of Reject-Message-To-Network.
inline constexpr uint8_t NETWORK_REJECT_NO_ROUTE = 1;
inline constexpr uint8_t NETWORK_REJECT_UNKNOWN_MESSAGE_TYPE = 3;
// Tells dest that its message for network dnet was refused, and why.
void Send_Reject_Message_To_Network(BACNET_ADDRESS* dest, uint8_t reject_reason, uint16_t dnet);
// Answers an Initialize-Routing-Table query with the networks of the list (ended by -1), all on port 1.
void Send_Initialize_Routing_Table_Ack(BACNET_ADDRESS* dest, const int DNET_list[]);

}  // namespace bacnet
