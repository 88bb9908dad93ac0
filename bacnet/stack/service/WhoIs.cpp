/*
 * Encodes and decodes Who-Is and I-Am, and answers a Who-Is for the current device. An answer goes
 * out at once while handler_cov_pace_take allows it and none is waiting; otherwise it joins a
 * queue in the shared StackContext. handler_who_is_answers_send empties that queue as the pace
 * permits, and handler_who_is_answers_due tells whether there is anything to send. Since an I-Am
 * is built from whichever device is current, the queue stores the device index and selects it
 * again before sending.
 */
#include "bacnet/stack/service/WhoIs.h"

#include <algorithm>

#include "bacnet/stack/Debug.h"
#include "bacnet/stack/StackContext.h"
#include "bacnet/stack/apdu/Apdu.h"
#include "bacnet/stack/datalink/Datalink.h"
#include "bacnet/stack/object/Device.h"
#include "bacnet/stack/object/Routing.h"
#include "bacnet/stack/service/Cov.h"
#include "bacnet/stack/service/Services.h"

namespace bacnet {

// The two levels differ: an empty outer optional means malformed, an empty inner one means no
// range, so all devices are asked. An empty request gives the second.
std::optional<std::optional<WhoIsRange>> decodeWhoIs(std::span<const uint8_t> request) {
    if (request.empty()) {
        // Built in place: a moved-in empty range leaves the optimiser seeing its unset bytes copied.
        return std::optional<std::optional<WhoIsRange>>(std::in_place, std::nullopt);
    }
    Reader r(request);
    auto low = decodeCtx<uint64_t>(r, 0);
    auto high = decodeCtx<uint64_t>(r, 1);
    if (!low || !high || !r.atEnd() || *low > BACNET_MAX_INSTANCE || *high > BACNET_MAX_INSTANCE) {
        return std::nullopt;
    }
    // A range with low above high is accepted here but matches no device: for 10 to 5,
    // handler_who_is finds each instance either below 10 or above 5.
    return std::optional<WhoIsRange>(WhoIsRange{static_cast<uint32_t>(*low), static_cast<uint32_t>(*high)});
}

void encodeWhoIs(Writer& w, std::optional<WhoIsRange> range) {
    encodeUnconfirmedHeader(w, SERVICE_UNCONFIRMED_WHO_IS);
    if (range) {
        encodeCtxUnsigned(w, 0, range->low);
        encodeCtxUnsigned(w, 1, range->high);
    }
}

// The four values are read in the order encodeIAm writes them. The 16-bit limits are tested before
// the casts, and an object id of another type than Device makes the message invalid.
std::optional<IAmData> decodeIAm(std::span<const uint8_t> request) {
    Reader r(request);
    auto id = decodeApp<ObjectId>(r);
    auto maxApdu = decodeApp<uint64_t>(r);
    auto segmentation = decodeApp<Enumerated>(r);
    auto vendor = decodeApp<uint64_t>(r);
    if (!id || id->type != OBJECT_DEVICE || !maxApdu || !segmentation || !vendor || *maxApdu > 0xFFFF ||
        *vendor > 0xFFFF) {
        return std::nullopt;
    }
    return IAmData{id->instance, static_cast<uint32_t>(*maxApdu), segmentation->value,
                   static_cast<uint32_t>(*vendor)};
}

void encodeIAm(Writer& w, const IAmData& data) {
    encodeUnconfirmedHeader(w, SERVICE_UNCONFIRMED_I_AM);
    encodeAppObjectId(w, OBJECT_DEVICE, data.device_id);
    encodeAppUnsigned(w, data.max_apdu);
    encodeAppEnumerated(w, data.segmentation);
    encodeAppUnsigned(w, data.vendor_id);
}

namespace {

void sendIAm(BACNET_ADDRESS* dest) {
    uint8_t apdu[32];
    Writer w(apdu);
    // Without a datalink there is no limit to ask for, so MAX_APDU is announced.
    auto link = StackContext::Instance().datalink;
    encodeIAm(w, IAmData{Device_Object_Instance_Number(), link ? link->maxApdu() : MAX_APDU,
                         SEGMENTATION_NONE, Device_Vendor_Identifier()});
    send_apdu(dest, w.written(), false, MESSAGE_PRIORITY_NORMAL);
}

}  // namespace

void Send_I_Am(uint8_t* /*buffer*/) {
    if (!dcc_communication_initiation_enabled()) {
        return;  // under disable-initiation only a Who-Is is answered
    }
    BacnetAddress dest;
    datalink_get_broadcast_address(&dest);
    sendIAm(&dest);
}

// Unlike Send_I_Am, this does not look at the communication state.
void Send_I_Am_Unicast(BACNET_ADDRESS* dest) {
    if (dest) {
        sendIAm(dest);
    }
}

namespace {

WaitingIAms& waiting() { return StackContext::Instance().waitingIAms; }

void sendWaiting(const WaitingIAm& a) {
    if (a.broadcast) {
        BacnetAddress dest;
        datalink_get_broadcast_address(&dest);
        sendIAm(&dest);
    } else {
        BacnetAddress dest = a.dest;
        sendIAm(&dest);
    }
}

// The current device's I-Am, to all or to src: at once while the pace allows and none waits, else
// behind the others.
void answerWhoIs(bool broadcast, const BACNET_ADDRESS* src) {
    WaitingIAm a;
    a.device = Get_Routed_Device_Object_Index();
    a.instance = Device_Object_Instance_Number();
    a.broadcast = broadcast;
    if (!broadcast) {
        a.dest = *src;
    }
    WaitingIAms& w = waiting();
    // The queue must be empty as well, or a new answer would overtake older ones. That test comes
    // first, so the pace is not used up for an answer that has to queue anyway.
    if (w.queue.empty() && handler_cov_pace_take()) {
        sendWaiting(a);
        return;
    }
    // One waiting broadcast serves all who ask, so a bit per device is enough. Unicast answers are
    // duplicates only if both device and destination match, which takes a search of the queue.
    const bool already =
        broadcast ? a.device < w.broadcastWaiting.size() && w.broadcastWaiting.test(a.device)
                  : std::any_of(w.queue.begin(), w.queue.end(), [&a](const WaitingIAm& o) {
                        return !o.broadcast && o.device == a.device && bacnet_address_same(o.dest, a.dest);
                    });
    if (already) {
        return;
    }
    if (w.queue.size() >= I_AM_WAITING_LIMIT) {
        debug_printf(BACNET_DEBUG_DEBUG, "Who-Is: %zu I-Ams wait already, that of device %u dropped\n",
                     w.queue.size(), a.instance);
        return;
    }
    if (broadcast && a.device < w.broadcastWaiting.size()) {
        w.broadcastWaiting.set(a.device);
    }
    w.queue.push_back(a);
}

}  // namespace

void handler_who_is_answers_send() {
    WaitingIAms& w = waiting();
    if (w.queue.empty()) {
        return;
    }
    // The loop changes the current device, so the caller's choice is kept here and put back at the
    // end.
    const uint16_t before = Get_Routed_Device_Object_Index();
    while (!w.queue.empty() && handler_cov_pace_take()) {
        const WaitingIAm a = w.queue.front();
        w.queue.pop_front();
        if (a.broadcast && a.device < w.broadcastWaiting.size()) {
            // Cleared even if the answer is then dropped; a bit left set would make answerWhoIs
            // treat later broadcasts of this device as already waiting.
            w.broadcastWaiting.reset(a.device);
        }
        // While the answer waited, the device may have been freed or its index given to another
        // instance. Such an entry is discarded, though it has already used its share of the pace.
        if (Set_Routed_Device_Object_Index(a.device) && !Routed_Device_Is_Freed(a.device) &&
            Device_Object_Instance_Number() == a.instance) {
            sendWaiting(a);
        }
    }
    Set_Routed_Device_Object_Index(before);
}

bool handler_who_is_answers_due() { return !waiting().queue.empty(); }

void handler_who_is(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src) {
    auto request = decodeWhoIs(std::span<const uint8_t>(service_request, service_request ? service_len : 0));
    if (!request) {
        debug_printf(BACNET_DEBUG_DEBUG, "Who-Is: malformed request ignored\n");
        return;
    }
    const uint32_t me = Device_Object_Instance_Number();
    if (*request && ((*request)->low > me || me > (*request)->high)) {
        return;
    }
    // A missing src forces a broadcast, which keeps answerWhoIs from dereferencing a null pointer
    // on its unicast path.
    answerWhoIs(StackContext::Instance().receivedBroadcast || !src, src);
}

}  // namespace bacnet
