#pragma once

// Who-Is and I-Am.

#include <cstdint>
#include <optional>
#include <span>

#include "bacnet/stack/Types.h"
#include "bacnet/stack/codec/Codec.h"

namespace bacnet {

struct WhoIsRange {
    uint32_t low = 0;
    uint32_t high = BACNET_MAX_INSTANCE;
};
// Decodes a Who-Is request. The outer empty: malformed; the inner empty: no range (every device).
std::optional<std::optional<WhoIsRange>> decodeWhoIs(std::span<const uint8_t> request);
void encodeWhoIs(Writer& w, std::optional<WhoIsRange> range);

struct IAmData {
    uint32_t device_id = 0;
    uint32_t max_apdu = 0;
    uint32_t segmentation = 0;
    uint32_t vendor_id = 0;
};
std::optional<IAmData> decodeIAm(std::span<const uint8_t> request);
void encodeIAm(Writer& w, const IAmData& data);

// Answers a Who-Is whose range holds this device with an I-Am: broadcast when the Who-Is was, else
// to the requester alone; ignores malformed requests.
void handler_who_is(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src);
// Broadcasts the I-Am of this device; buffer (MAX_PDU bytes, or null) is scratch space.
void Send_I_Am(uint8_t* buffer);
// Sends the I-Am of this device to one node.
void Send_I_Am_Unicast(BACNET_ADDRESS* dest);

}  // namespace bacnet
