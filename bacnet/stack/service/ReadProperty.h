/*
 * Declares how property reads are decoded, encoded and answered. A handler takes the raw service
 * bytes of a confirmed request; the decoders turn such bytes into a Decoded, and the encoders
 * write requests of the same two kinds through a Writer.
 */
#pragma once

// ReadProperty and ReadPropertyMultiple.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bacnet/stack/Types.h"
#include "bacnet/stack/codec/Codec.h"

namespace bacnet {

struct PropertyReference {
    uint32_t property = 0;
    // Left at this default, the reference asks for the whole property instead of one array
    // element.
    uint32_t array_index = BACNET_ARRAY_ALL;
};

struct ReadAccessSpec {
    ObjectId object;
    std::vector<PropertyReference> properties;
};

// Either the decoded request or the reason to reject it.
template <class T>
struct Decoded {
    std::optional<T> value;
    // Meaningful only while value is empty; after a successful decode it may still hold this
    // default.
    BACNET_REJECT_REASON reject = REJECT_REASON_OTHER;
};

Decoded<BACNET_READ_PROPERTY_DATA> decodeReadPropertyRequest(std::span<const uint8_t> request);
Decoded<std::vector<ReadAccessSpec>> decodeReadPropertyMultipleRequest(std::span<const uint8_t> request);
void encodeReadPropertyRequest(Writer& w, uint8_t invoke_id, ObjectId object, uint32_t property,
                               uint32_t array_index = BACNET_ARRAY_ALL);
void encodeReadPropertyMultipleRequest(Writer& w, uint8_t invoke_id,
                                       const std::vector<ReadAccessSpec>& specs);

void handler_read_property(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                           BACNET_CONFIRMED_SERVICE_DATA* service_data);
void handler_read_property_multiple(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                                    BACNET_CONFIRMED_SERVICE_DATA* service_data);

}  // namespace bacnet
