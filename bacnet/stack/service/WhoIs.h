#pragma once

// Who-Is and I-Am.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// An I-Am that waits for the pace of what the node sends in bursts (see handler_cov_pace_take): the
// routed device that answers, as which instance, and where it goes.
struct WaitingIAm {
    uint16_t device = 0;
    uint32_t instance = 0;
    bool broadcast = true;
    BacnetAddress dest;  // when not broadcast
};
struct WaitingIAms {
    std::deque<WaitingIAm> queue;
    std::bitset<MAX_NUM_DEVICES> broadcastWaiting{};
};
// The I-Ams that wait at most: four global Who-Is of every device. One beyond them is dropped (a
// debugging line), as is one that waits already for the same device and place.
inline constexpr size_t I_AM_WAITING_LIMIT = 4 * MAX_NUM_DEVICES;

// Answers a Who-Is whose range holds this device with an I-Am: broadcast when the Who-Is was, else
// to the requester alone; ignores malformed requests. The I-Am keeps the pace of COV notifications:
// it goes at once while the pace allows, else it waits, behind those waiting before it, for
// handler_who_is_answers_send. So the I-Ams of one Who-Is that every routed device answers (501 in
// device mode) go out 32 at once, then 5,000 a second, and a client whose socket has the default
// buffer hears every one.
void handler_who_is(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src);
// Sends the waiting I-Ams that the pace allows now, in the order they came, each from its device (one
// freed or answering as another instance since sends none); handler_cov_task and handler_cov_rounds
// call it first.
void handler_who_is_answers_send();
// Whether I-Ams wait.
bool handler_who_is_answers_due();
// Broadcasts the I-Am of this device; buffer (MAX_PDU bytes, or null) is scratch space.
void Send_I_Am(uint8_t* buffer);
// Sends the I-Am of this device to one node.
void Send_I_Am_Unicast(BACNET_ADDRESS* dest);

}  // namespace bacnet
