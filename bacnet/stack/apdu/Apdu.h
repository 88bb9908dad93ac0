#pragma once

// Application-layer PDU headers: encoders for every PDU type the node sends and one bounded decoder.

#include <cstdint>
#include <optional>
#include <span>

#include "bacnet/stack/Types.h"
#include "bacnet/stack/codec/Codec.h"

namespace bacnet {

// The largest APDU of a max-APDU code (0..5), and the code of a size.
uint16_t apdu_max_from_code(uint8_t code);
uint8_t apdu_code_from_max(uint16_t max_apdu);

struct ApduHeader {
    BACNET_PDU_TYPE type = PDU_TYPE_CONFIRMED_SERVICE_REQUEST;
    BACNET_CONFIRMED_SERVICE_DATA confirmed;  // confirmed requests: the header fields
    uint8_t invoke_id = 0;
    uint8_t service_choice = 0;  // requests, acks and errors
    uint8_t reason = 0;          // reject and abort
    bool server = false;         // abort sent by a server
    bool segmented = false;      // complex acks
    bool more_follows = false;
    uint8_t sequence_number = 0;
    uint8_t window_size = 0;
    size_t header_len = 0;  // where the service data begins
};

// Decodes the header of an APDU; empty when it is truncated or of an unknown PDU type.
std::optional<ApduHeader> decodeApduHeader(std::span<const uint8_t> apdu);

struct ErrorPdu {
    uint8_t invoke_id = 0;
    uint8_t service = 0;
    uint32_t error_class = 0;
    uint32_t error_code = 0;
};
std::optional<ErrorPdu> decodeErrorPdu(std::span<const uint8_t> apdu);

void encodeConfirmedHeader(Writer& w, uint8_t invoke_id, uint8_t service, uint16_t max_apdu = MAX_APDU,
                           bool segmented_response_accepted = false);
void encodeUnconfirmedHeader(Writer& w, uint8_t service);
void encodeComplexAckHeader(Writer& w, uint8_t invoke_id, uint8_t service);

// Each returns the APDU length; with a null buffer only the length.
int encode_simple_ack(uint8_t* apdu, uint8_t invoke_id, uint8_t service_choice);
int bacerror_encode_apdu(uint8_t* apdu, uint8_t invoke_id, BACNET_CONFIRMED_SERVICE service,
                         BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE error_code);
int reject_encode_apdu(uint8_t* apdu, uint8_t invoke_id, uint8_t reject_reason);
int abort_encode_apdu(uint8_t* apdu, uint8_t invoke_id, uint8_t abort_reason, bool server);

}  // namespace bacnet
