#include "bacnet/stack/service/Cov.h"

#include <algorithm>

#include "bacnet/stack/Debug.h"
#include "bacnet/stack/StackContext.h"
#include "bacnet/stack/apdu/Apdu.h"
#include "bacnet/stack/datalink/Datalink.h"
#include "bacnet/stack/npdu/Npdu.h"
#include "bacnet/stack/object/Device.h"
#include "bacnet/stack/object/ObjectTable.h"
#include "bacnet/stack/object/Routing.h"
#include "bacnet/stack/object/ValueObjects.h"
#include "bacnet/stack/service/Dispatch.h"
#include "bacnet/stack/service/Services.h"
#include "bacnet/stack/service/Tsm.h"
#include "bacnet/stack/service/WhoIs.h"
#include "bacnet/stack/text/Text.h"

namespace bacnet {

namespace {

CovState& cov() { return StackContext::Instance().cov; }

// The devices the machine and the timer walk: every record in use, at least the node's own device.
uint16_t managedDevices() {
    const uint16_t count = Routed_Device_Count();
    return count == 0 ? 1 : std::min<uint16_t>(count, MAX_NUM_DEVICES);
}

CovDeviceState* currentDevice() { return cov().devices[Get_Routed_Device_Object_Index()].get(); }

// The device's round is due, before the rest of a burst under way (see CovState::fresh).
void makeRoundDue(uint16_t index) {
    CovState& c = cov();
    if (index >= MAX_NUM_DEVICES || c.freshDue.test(index)) {
        return;
    }
    if (c.refreshPart && c.paced) {
        // A further part of the refresh that is the burst.
        c.roundDue.set(index);
        return;
    }
    c.roundDue.reset(index);
    c.freshDue.set(index);
    c.fresh.push_back(index);
}

// Takes the fresh device at that place out of the list; the places counted in the list move with it.
void eraseFresh(size_t at) {
    CovState& c = cov();
    c.freshDue.reset(c.fresh[at]);
    c.fresh.erase(c.fresh.begin() + static_cast<std::ptrdiff_t>(at));
    if (at < c.freshOld) --c.freshOld;
    if (at < c.freshTurn) --c.freshTurn;
}

void dropRoundDue(uint16_t index) {
    CovState& c = cov();
    c.roundDue.reset(index);
    c.unsent.reset(index);
    if (c.freshDue.test(index)) {
        eraseFresh(static_cast<size_t>(std::find(c.fresh.begin(), c.fresh.end(), index) - c.fresh.begin()));
    }
}

bool destinationUsed(unsigned index) {
    for (const auto& d : cov().devices) {
        if (!d) continue;
        for (const auto& s : d->subscriptions) {
            if (s.dest_index == index) return true;
        }
    }
    return false;
}

void freeUnusedDestinations() {
    auto& destinations = cov().destinations;
    for (unsigned i = 0; i < destinations.size(); ++i) {
        if (destinations[i].valid && !destinationUsed(i)) {
            destinations[i] = CovDestination{};
        }
    }
}

// The entry holding this address, else the first free one; empty when all are taken by others.
std::optional<uint8_t> bindDestination(const BacnetAddress& address) {
    auto& destinations = cov().destinations;
    for (unsigned i = 0; i < destinations.size(); ++i) {
        if (destinations[i].valid && bacnet_address_same(destinations[i].dest, address)) {
            return static_cast<uint8_t>(i);
        }
    }
    for (unsigned i = 0; i < destinations.size(); ++i) {
        if (!destinations[i].valid) {
            destinations[i].valid = true;
            destinations[i].dest = address;
            return static_cast<uint8_t>(i);
        }
    }
    return std::nullopt;
}

bool sameSubscriber(const CovSubscription& s, const BACNET_SUBSCRIBE_COV_DATA& request,
                    const BacnetAddress& src) {
    const auto& destinations = cov().destinations;
    return s.monitoredObject == request.monitoredObjectIdentifier &&
           s.subscriberProcessIdentifier == request.subscriberProcessIdentifier &&
           s.dest_index < destinations.size() && destinations[s.dest_index].valid &&
           bacnet_address_same(destinations[s.dest_index].dest, src);
}

struct SubscribeResult {
    bool ok = true;
    BACNET_ERROR_CLASS error_class = ERROR_CLASS_OBJECT;
    BACNET_ERROR_CODE error_code = ERROR_CODE_OTHER;
};

SubscribeResult failWith(BACNET_ERROR_CLASS c, BACNET_ERROR_CODE e) { return SubscribeResult{false, c, e}; }

SubscribeResult subscribe(const BACNET_SUBSCRIBE_COV_DATA& request, const BacnetAddress& src) {
    CovDeviceState& device = *currentDevice();
    const auto type = static_cast<BACNET_OBJECT_TYPE>(request.monitoredObjectIdentifier.type);
    if (!request.cancellationRequest) {
        if (!Device_Valid_Object_Id(type, request.monitoredObjectIdentifier.instance)) {
            return failWith(ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
        }
        const object_functions_t* f = Device_Objects_Find_Functions(type);
        if (!f || !f->Object_Value_List) {
            return failWith(ERROR_CLASS_OBJECT, ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED);
        }
    }
    auto& subs = device.subscriptions;
    auto found = std::find_if(subs.begin(), subs.end(),
                              [&](const CovSubscription& s) { return sameSubscriber(s, request, src); });
    if (found != subs.end()) {
        if (found->invokeID != 0) {
            tsm_free_invoke_id(found->invokeID);
            found->invokeID = 0;
        }
        if (request.cancellationRequest) {
            subs.erase(found);
            freeUnusedDestinations();
            return SubscribeResult{};
        }
        const auto dest = bindDestination(src);
        if (!dest) {
            return failWith(ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_ADD_LIST_ELEMENT);
        }
        found->dest_index = *dest;
        found->issueConfirmedNotifications = request.issueConfirmedNotifications;
        found->lifetime = request.lifetime;
        found->sendRequested = true;
        makeRoundDue(Get_Routed_Device_Object_Index());
        return SubscribeResult{};
    }
    if (request.cancellationRequest) {
        return SubscribeResult{};  // nothing to cancel is no error
    }
    if (subs.size() >= MAX_COV_SUBSCRIPTIONS) {
        return failWith(ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_ADD_LIST_ELEMENT);
    }
    const auto dest = bindDestination(src);
    if (!dest) {
        return failWith(ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_ADD_LIST_ELEMENT);
    }
    // The smallest key not in use; the list stays sorted by key.
    uint8_t key = 0;
    auto at = subs.begin();
    while (at != subs.end() && at->key == key) {
        ++key;
        ++at;
    }
    CovSubscription s;
    s.key = key;
    s.issueConfirmedNotifications = request.issueConfirmedNotifications;
    s.sendRequested = true;  // the first notification tells the value as it is
    s.dest_index = *dest;
    s.subscriberProcessIdentifier = request.subscriberProcessIdentifier;
    s.lifetime = request.lifetime;
    s.monitoredObject = request.monitoredObjectIdentifier;
    subs.insert(at, s);
    makeRoundDue(Get_Routed_Device_Object_Index());
    return SubscribeResult{};
}

void encodeNotificationData(Writer& w, const CovSubscription& s, const BACNET_PROPERTY_VALUE* values) {
    encodeCtxUnsigned(w, 0, s.subscriberProcessIdentifier);
    encodeCtxObjectId(w, 1, OBJECT_DEVICE, Device_Object_Instance_Number());
    encodeCtxObjectId(w, 2, s.monitoredObject.type, s.monitoredObject.instance);
    encodeCtxUnsigned(w, 3, s.lifetime);
    encodeOpeningTag(w, 4);
    for (const BACNET_PROPERTY_VALUE* v = values; v; v = v->next) {
        encodeCtxEnumerated(w, 0, v->propertyIdentifier);
        if (v->propertyArrayIndex != BACNET_ARRAY_ALL) {
            encodeCtxUnsigned(w, 1, v->propertyArrayIndex);
        }
        encodeOpeningTag(w, 2);
        encodeValue(w, v->value);
        encodeClosingTag(w, 2);
        if (v->priority != 0) {
            encodeCtxUnsigned(w, 3, v->priority);
        }
    }
    encodeClosingTag(w, 4);
}

// Sends one notification from the current device; true when the datalink took it.
bool sendNotification(CovSubscription& s, const BACNET_PROPERTY_VALUE* values) {
    const auto& destinations = cov().destinations;
    if (s.dest_index >= destinations.size() || !destinations[s.dest_index].valid) {
        debug_printf_stderr("COVnotification: dest not found!\n");
        return false;
    }
    BacnetAddress dest = destinations[s.dest_index].dest;
    uint8_t invokeID = 0;
    if (s.issueConfirmedNotifications) {
        invokeID = tsm_next_free_invokeID();
        if (invokeID == 0) {
            return false;  // no transaction free: next round
        }
    }
    uint8_t apdu[MAX_APDU];
    Writer w(apdu);
    if (s.issueConfirmedNotifications) {
        encodeConfirmedHeader(w, invokeID, SERVICE_CONFIRMED_COV_NOTIFICATION);
    } else {
        encodeUnconfirmedHeader(w, SERVICE_UNCONFIRMED_COV_NOTIFICATION);
    }
    encodeNotificationData(w, s, values);
    uint8_t pdu[MAX_PDU];
    BacnetAddress me;
    datalink_get_my_address(&me);
    BACNET_NPDU_DATA npdu;
    npdu_encode_npdu_data(&npdu, s.issueConfirmedNotifications, MESSAGE_PRIORITY_NORMAL);
    const int n = npdu_encode_pdu(pdu, &dest, &me, &npdu);
    const bool fits = w.ok() && n > 0 && w.size() <= sizeof pdu - static_cast<size_t>(n);
    int sent = -1;
    if (fits) {
        std::copy(apdu, apdu + w.size(), pdu + n);
        const auto len = static_cast<uint16_t>(static_cast<size_t>(n) + w.size());
        sent = datalink_send_pdu(&dest, &npdu, pdu, len);
        if (sent > 0 && invokeID != 0) {
            tsm_set_confirmed_unsegmented_transaction(invokeID, &dest, &npdu, pdu, len);
        }
    }
    if (sent <= 0) {
        if (invokeID != 0) tsm_free_invoke_id(invokeID);
        return false;
    }
    debug_printf_stderr("COVnotification: Sent!\n");
    s.invokeID = invokeID;
    if (invokeID != 0) {
        cov().invokeDevice[invokeID] = Get_Routed_Device_Object_Index();
    }
    return true;
}

// Whether the datalink has room for a notification now (see COV_DATALINK_FRAMES). The first time it
// has none while rounds are due, one line says so: the notifications wait, none is refused.
bool lineTakes() {
    const auto link = datalink_get();
    const auto queue = link ? link->transmitQueue() : std::nullopt;
    if (!queue) {
        return true;
    }
    const size_t share = std::min<size_t>(COV_DATALINK_FRAMES, queue->limit / 2);
    if (queue->waiting < share) {
        return true;
    }
    CovState& c = cov();
    if (!c.lineHeldLogged) {
        c.lineHeldLogged = true;
        debug_notice(
            "COVnotification: the datalink holds %zu frames unsent, notifications and I-Ams wait for its "
            "line\n",
            queue->waiting);
    }
    return false;
}

// Whether the pace lets a notification go out now; the allowance grows with the time since the last
// look, up to a burst.
bool paceAllows() {
    CovState& c = cov();
    const auto now = c.clock();
    const double seconds = std::chrono::duration<double>(now - c.refilled).count();
    c.refilled = now;
    c.allowance = std::min<double>(COV_NOTIFICATION_BURST,
                                   c.allowance + std::max(0.0, seconds) * COV_NOTIFICATIONS_PER_SECOND);
    return c.allowance >= 1.0 && lineTakes();
}

// A send step either handles its subscription or, when the pace allows no notification now, holds the
// machine on it: false.
bool sendStep(CovSubscription& s) {
    if (!s.sendRequested) return true;
    if (s.issueConfirmedNotifications && (s.invokeID != 0 || !tsm_transaction_available())) return true;
    CovState& c = cov();
    if (c.sendsHeld || c.turnLeft == 0 || !paceAllows()) return false;
    debug_printf_stderr("COVtask: Sending...\n");
    const auto type = static_cast<BACNET_OBJECT_TYPE>(s.monitoredObject.type);
    const object_functions_t* f = Device_Objects_Find_Functions(type);
    BACNET_PROPERTY_VALUE values[2];
    values[0].next = &values[1];
    if (!f || !f->Object_Value_List || !f->Object_Value_List(s.monitoredObject.instance, values)) {
        return true;  // the object is gone; its notifications wait until it exists again
    }
    if (!dcc_communication_initiation_enabled()) {
        return true;
    }
    debug_printf_stderr("COVnotification: requested\n");
    c.allowance -= 1.0;
    if (c.turnLeft != COV_NO_TURN_LIMIT) --c.turnLeft;
    if (sendNotification(s, values)) {
        s.sendRequested = false;
    }
    return true;
}

// One step on the subscription; false when the step is held (see sendStep).
bool stepSubscription(CovTaskState state, CovSubscription& s) {
    const auto type = static_cast<BACNET_OBJECT_TYPE>(s.monitoredObject.type);
    const object_functions_t* f = Device_Objects_Find_Functions(type);
    switch (state) {
        case CovTaskState::Mark:
            if (f && f->Object_COV && f->Object_COV(s.monitoredObject.instance)) {
                s.sendRequested = true;
                debug_printf_stderr("COVtask: Marking...\n");
            }
            break;
        case CovTaskState::Clear:
            if (s.sendRequested && f && f->Object_COV_Clear) {
                f->Object_COV_Clear(s.monitoredObject.instance);
            }
            break;
        case CovTaskState::Free:
            // The id is the subscription's own until here, answered or failed: no other
            // notification can have taken it.
            if (s.issueConfirmedNotifications && s.invokeID != 0) {
                if (tsm_invoke_id_answered(s.invokeID) || tsm_invoke_id_failed(s.invokeID)) {
                    tsm_free_invoke_id(s.invokeID);
                    s.invokeID = 0;
                } else if (tsm_invoke_id_free(s.invokeID)) {
                    s.invokeID = 0;
                }
            }
            break;
        case CovTaskState::Send:
            return sendStep(s);
        case CovTaskState::Idle:
            break;
    }
    return true;
}

CovTaskState nextState(CovTaskState state) {
    switch (state) {
        case CovTaskState::Mark:
            return CovTaskState::Clear;
        case CovTaskState::Clear:
            return CovTaskState::Free;
        case CovTaskState::Free:
            return CovTaskState::Send;
        default:
            return CovTaskState::Idle;
    }
}

// One step of the device's machine; false when it is held where it is (see sendStep).
bool stepDevice(CovDeviceState& d) {
    if (d.state == CovTaskState::Idle) {
        if (d.subscriptions.empty()) {
            d.position = 0;
        } else {
            d.state = CovTaskState::Mark;
        }
        return true;
    }
    if (d.position < d.subscriptions.size()) {
        if (!stepSubscription(d.state, d.subscriptions[d.position])) {
            return false;
        }
        ++d.position;
    }
    if (d.position >= d.subscriptions.size()) {
        d.state = nextState(d.state);
        d.position = 0;
    }
    return true;
}

// A complete round at once: a round under way is finished first, so that no step is skipped and the
// steps keep their order, then one whole round marks what changed since. Every step moves the position
// or the state on, so a round ends after at most four steps per subscription and state. False when the
// pace held the round before its end: it goes on from there the next time.
bool runRound(CovDeviceState& d) {
    auto finish = [&d] {
        for (size_t steps = 8 * (d.subscriptions.size() + 2); d.state != CovTaskState::Idle && steps > 0;
             --steps) {
            if (!stepDevice(d)) {
                return false;
            }
        }
        return true;
    };
    if (!(d.state == CovTaskState::Mark && d.position == 0) && !finish()) {
        return false;
    }
    if (d.state == CovTaskState::Idle) {
        stepDevice(d);
    }
    return finish();
}

bool leftUnsent(const CovDeviceState& d) {
    return std::any_of(d.subscriptions.begin(), d.subscriptions.end(),
                       [](const CovSubscription& s) { return s.sendRequested; });
}

// Runs f with each managed device selected in turn, then selects the device of before again.
template <class F>
void forEachManagedDevice(F&& f) {
    const uint16_t before = Get_Routed_Device_Object_Index();
    const uint16_t count = managedDevices();
    for (uint16_t i = 0; i < count; ++i) {
        if (CovDeviceState* d = cov().devices[i].get()) {
            Set_Routed_Device_Object_Index(i);
            f(*d);
        }
    }
    Set_Routed_Device_Object_Index(before);
}

BACNET_REJECT_REASON whyUndecodable(const Reader& r) {
    return r.atEnd() ? REJECT_REASON_MISSING_REQUIRED_PARAMETER : REJECT_REASON_INVALID_TAG;
}

void logged(int sent) {
    if (sent <= 0) debug_printf(BACNET_DEBUG_ERROR, "SubscribeCOV: Failed to send PDU\n");
}

}  // namespace

Decoded<BACNET_SUBSCRIBE_COV_DATA> decodeSubscribeCovRequest(std::span<const uint8_t> request) {
    Decoded<BACNET_SUBSCRIBE_COV_DATA> out;
    Reader r(request);
    auto pid = decodeCtx<uint64_t>(r, 0);
    auto object = pid ? decodeCtx<ObjectId>(r, 1) : std::nullopt;
    if (!pid || !object) {
        out.reject = whyUndecodable(r);
        return out;
    }
    if (*pid > 0xFFFFFFFFu) {
        out.reject = REJECT_REASON_PARAMETER_OUT_OF_RANGE;
        return out;
    }
    BACNET_SUBSCRIBE_COV_DATA data;
    data.subscriberProcessIdentifier = static_cast<uint32_t>(*pid);
    data.monitoredObjectIdentifier = *object;
    const bool hasConfirmed = r.nextIsContext(2);
    if (hasConfirmed) {
        auto confirmed = decodeCtx<bool>(r, 2);
        if (!confirmed) {
            out.reject = REJECT_REASON_INVALID_TAG;
            return out;
        }
        data.issueConfirmedNotifications = *confirmed;
    }
    const bool hasLifetime = r.nextIsContext(3);
    if (hasLifetime) {
        auto lifetime = decodeCtx<uint64_t>(r, 3);
        if (!lifetime) {
            out.reject = REJECT_REASON_INVALID_TAG;
            return out;
        }
        if (*lifetime > 0xFFFFFFFFu) {
            out.reject = REJECT_REASON_PARAMETER_OUT_OF_RANGE;
            return out;
        }
        data.lifetime = static_cast<uint32_t>(*lifetime);
    }
    if (!r.atEnd()) {
        out.reject = REJECT_REASON_TOO_MANY_ARGUMENTS;
        return out;
    }
    // Neither the confirmed flag nor a lifetime: the subscription is cancelled.
    data.cancellationRequest = !hasConfirmed && !hasLifetime;
    out.value = data;
    return out;
}

void encodeSubscribeCovRequest(Writer& w, uint8_t invoke_id, const BACNET_SUBSCRIBE_COV_DATA& data) {
    encodeConfirmedHeader(w, invoke_id, SERVICE_CONFIRMED_SUBSCRIBE_COV);
    encodeCtxUnsigned(w, 0, data.subscriberProcessIdentifier);
    encodeCtxObjectId(w, 1, data.monitoredObjectIdentifier.type, data.monitoredObjectIdentifier.instance);
    if (!data.cancellationRequest) {
        encodeValue(w, data.issueConfirmedNotifications, 2);
        encodeCtxUnsigned(w, 3, data.lifetime);
    }
}

void handler_cov_init() {
    for (auto& d : cov().devices) {
        if (d) {
            for (const auto& s : d->subscriptions) {
                if (s.invokeID != 0) tsm_free_invoke_id(s.invokeID);
            }
            *d = CovDeviceState{};
        } else {
            d = std::make_unique<CovDeviceState>();
        }
    }
    cov().destinations.fill(CovDestination{});
    cov().roundDue.reset();
    cov().unsent.reset();
    cov().fresh.clear();
    cov().freshDue.reset();
    cov().freshOld = 0;
    cov().freshTurn = 0;
    cov().paced = false;
    cov().sendsHeld = false;
}

void handler_cov_subscribe(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                           BACNET_CONFIRMED_SERVICE_DATA* service_data) {
    if (!src || !service_data) {
        return;
    }
    if (!currentDevice()) {
        handler_cov_init();
    }
    if (!service_request || service_len == 0) {
        debug_printf(BACNET_DEBUG_ERROR, "CCOV: Missing Required Parameter. Sending Reject!\n");
        logged(send_reject(src, service_data, REJECT_REASON_MISSING_REQUIRED_PARAMETER));
        debug_printf(BACNET_DEBUG_ERROR, "SubscribeCOV: Sending Reject!\n");
        return;
    }
    if (service_data->segmented_message) {
        debug_printf(BACNET_DEBUG_ERROR, "SubscribeCOV: Segmented message.  Sending Abort!\n");
        logged(send_abort(src, service_data, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED));
        debug_printf(BACNET_DEBUG_ERROR, "SubscribeCOV: Sending Abort!\n");
        return;
    }
    const auto request = decodeSubscribeCovRequest(std::span<const uint8_t>(service_request, service_len));
    if (!request.value) {
        debug_printf(BACNET_DEBUG_ERROR, "SubscribeCOV: Unable to decode Request!\n");
        logged(send_reject(src, service_data, request.reject));
        debug_printf(BACNET_DEBUG_ERROR, "SubscribeCOV: Sending Reject!\n");
        return;
    }
    const SubscribeResult result = subscribe(*request.value, *src);
    if (result.ok) {
        uint8_t apdu[3];
        const int n = encode_simple_ack(apdu, service_data->invoke_id, SERVICE_CONFIRMED_SUBSCRIBE_COV);
        logged(send_confirmed_reply(src, service_data, std::span(apdu, static_cast<size_t>(n))));
        debug_printf(BACNET_DEBUG_DEBUG, "SubscribeCOV: Sending Simple Ack!\n");
        return;
    }
    logged(send_error(src, service_data, SERVICE_CONFIRMED_SUBSCRIBE_COV, result.error_class,
                      result.error_code));
    debug_printf(BACNET_DEBUG_ERROR, "SubscribeCOV: Sending Error!\n");
}

void handler_cov_task() {
    handler_who_is_answers_send();
    CovState& c = cov();
    // During a burst the rounds send: the machines walked here (a round the pace stopped, one of a device
    // the burst has not reached) would take the pace from the fresh changes that go first there.
    c.sendsHeld = c.paced;
    forEachManagedDevice([](CovDeviceState& d) { stepDevice(d); });
    c.sendsHeld = false;
}

void handler_cov_rounds(bool retry_unsent) {
    handler_who_is_answers_send();
    CovState& c = cov();
    if (c.fresh.empty() && c.roundDue.none() && (!retry_unsent || c.unsent.none())) {
        c.lineHeldLogged = false;
        c.paced = false;
        return;
    }
    const uint16_t before = Get_Routed_Device_Object_Index();
    const uint16_t count = managedDevices();
    // The device's round; false when the pace held it.
    auto run = [&c, count](uint16_t i) {
        c.unsent.reset(i);
        CovDeviceState* d = i < count ? c.devices[i].get() : nullptr;
        if (!d) {
            return true;
        }
        Set_Routed_Device_Object_Index(i);
        if (!runRound(*d)) {
            return false;
        }
        c.unsent.set(i, leftUnsent(*d));
        return true;
    };
    // First what became due during the burst, in turns (see CovState::fresh); a turn that the pace
    // stops goes first the next time. Devices that came together while no burst was under way are one
    // turn, one after the other: they may be a burst.
    const bool ahead = c.paced;
    bool held = false;
    while (!held && !c.fresh.empty()) {
        if (c.freshTurn >= c.fresh.size()) c.freshTurn = 0;
        const bool together = !ahead && c.freshTurn >= c.freshOld;
        c.turnLeft = 1;
        for (;;) {
            if (!run(c.fresh[c.freshTurn])) {
                held = c.turnLeft != 0;
                if (!held) c.freshTurn = together ? c.fresh.size() : c.freshTurn + 1;
                break;
            }
            eraseFresh(c.freshTurn);
            if (!together || c.turnLeft == 0 || c.freshTurn >= c.fresh.size()) {
                if (together) c.freshTurn = c.fresh.size();
                break;
            }
        }
    }
    c.turnLeft = COV_NO_TURN_LIMIT;
    if (held && !ahead) {
        // The others of a change that is the burst itself take their turns as the burst.
        for (size_t k = c.freshOld + 1; k < c.fresh.size(); ++k) {
            c.freshDue.reset(c.fresh[k]);
            c.roundDue.set(c.fresh[k]);
        }
        c.fresh.resize(std::min(c.fresh.size(), c.freshOld + 1));
    }
    c.freshOld = c.fresh.size();
    // Then from the device a burst stopped at, so that every device gets its turn.
    const uint16_t first = c.nextRound < count ? c.nextRound : 0;
    for (uint16_t n = 0; n < count && !held; ++n) {
        const auto i = static_cast<uint16_t>((first + n) % count);
        if (!c.roundDue.test(i) && !(retry_unsent && c.unsent.test(i))) {
            continue;
        }
        c.roundDue.reset(i);
        if (!run(i)) {
            c.roundDue.set(i);
            c.nextRound = i;
            held = true;
        }
    }
    c.paced = held;
    Set_Routed_Device_Object_Index(before);
    if (!handler_cov_round_due()) {
        c.lineHeldLogged = false;
    }
}

void handler_cov_refresh_part_set(bool refresh) { cov().refreshPart = refresh; }

bool handler_cov_round_due() {
    return cov().roundDue.any() || !cov().fresh.empty() || handler_who_is_answers_due();
}

void handler_cov_transaction_ended(uint8_t invoke_id) {
    if (invoke_id == 0) {
        return;
    }
    const uint16_t index = cov().invokeDevice[invoke_id];
    const CovDeviceState* d = index < MAX_NUM_DEVICES ? cov().devices[index].get() : nullptr;
    if (d && std::any_of(d->subscriptions.begin(), d->subscriptions.end(),
                         [invoke_id](const CovSubscription& s) { return s.invokeID == invoke_id; })) {
        makeRoundDue(index);
    }
}

void handler_cov_pace_clock_set(std::function<std::chrono::steady_clock::time_point()> clock) {
    cov().clock = std::move(clock);
}

bool handler_cov_pace_take() {
    if (!paceAllows()) {
        return false;
    }
    cov().allowance -= 1.0;
    return true;
}

void handler_cov_object_changed() {
    const uint16_t index = Get_Routed_Device_Object_Index();
    CovDeviceState* d = index < MAX_NUM_DEVICES ? cov().devices[index].get() : nullptr;
    if (!d || d->subscriptions.empty()) {
        return;
    }
    makeRoundDue(index);
    // A round still marking or clearing marks again from its first subscription: its clear step would
    // otherwise take the change from the subscriptions of the object that the mark step had passed.
    if (d->state == CovTaskState::Mark || d->state == CovTaskState::Clear) {
        d->state = CovTaskState::Mark;
        d->position = 0;
    }
}

void handler_cov_timer_seconds(uint32_t elapsed_seconds) {
    if (elapsed_seconds == 0) {
        return;
    }
    bool deleted = false;
    forEachManagedDevice([elapsed_seconds, &deleted](CovDeviceState& d) {
        auto& subs = d.subscriptions;
        for (size_t i = subs.size(); i-- > 0;) {
            CovSubscription& s = subs[i];
            if (s.lifetime == 0) continue;
            s.lifetime = s.lifetime > elapsed_seconds ? s.lifetime - elapsed_seconds : 0;
            if (s.lifetime != 0) continue;
            debug_printf_stderr(
                "COVtimer: PID=%u %s %u time remaining=%u seconds\n", s.subscriberProcessIdentifier,
                bactext_object_type_name(s.monitoredObject.type), s.monitoredObject.instance, 0u);
            if (s.issueConfirmedNotifications && s.invokeID != 0) {
                tsm_free_invoke_id(s.invokeID);
            }
            subs.erase(subs.begin() + static_cast<std::ptrdiff_t>(i));
            deleted = true;
        }
        if (d.position > subs.size()) d.position = subs.size();
    });
    if (deleted) {
        freeUnusedDestinations();
    }
}

void handler_cov_routed_device_clear(uint16_t device_index) {
    if (device_index >= MAX_NUM_DEVICES) {
        return;
    }
    CovDeviceState* d = cov().devices[device_index].get();
    if (!d) {
        return;
    }
    for (const auto& s : d->subscriptions) {
        if (s.invokeID != 0) tsm_free_invoke_id(s.invokeID);
    }
    *d = CovDeviceState{};
    dropRoundDue(device_index);
    freeUnusedDestinations();
}

void handler_cov_object_clear(uint16_t device_index, ObjectId object) {
    if (device_index >= MAX_NUM_DEVICES) {
        return;
    }
    CovDeviceState* d = cov().devices[device_index].get();
    if (!d) {
        return;
    }
    auto& subs = d->subscriptions;
    bool deleted = false;
    for (size_t i = subs.size(); i-- > 0;) {
        if (!(subs[i].monitoredObject == object)) continue;
        if (subs[i].invokeID != 0) tsm_free_invoke_id(subs[i].invokeID);
        subs.erase(subs.begin() + static_cast<std::ptrdiff_t>(i));
        // The machine's place stays on the subscription it was about to handle.
        if (i < d->position) --d->position;
        deleted = true;
    }
    if (deleted) {
        freeUnusedDestinations();
    }
}

void encodeActiveCovSubscriptions(Writer& w) {
    const CovDeviceState* d = currentDevice();
    if (!d) {
        return;
    }
    for (const auto& s : d->subscriptions) {
        if (s.dest_index >= MAX_COV_ADDRESSES || !cov().destinations[s.dest_index].valid) {
            continue;
        }
        const BacnetAddress& a = cov().destinations[s.dest_index].dest;
        // BACnetCOVSubscription: the recipient process (an address), the monitored property, the
        // confirmed flag and the time remaining.
        encodeOpeningTag(w, 0);
        encodeOpeningTag(w, 0);
        encodeOpeningTag(w, 1);
        encodeAppUnsigned(w, a.net);
        const bool remote = a.net != 0 && a.net != BACNET_BROADCAST_NETWORK;
        const uint8_t* bytes = remote ? a.adr : a.mac;
        const uint8_t len = std::min<uint8_t>(remote ? a.len : a.mac_len, MAX_MAC_LEN);
        encodeValue(w, OctetString{std::vector<uint8_t>(bytes, bytes + len)});
        encodeClosingTag(w, 1);
        encodeClosingTag(w, 0);
        encodeCtxUnsigned(w, 1, s.subscriberProcessIdentifier);
        encodeClosingTag(w, 0);
        encodeOpeningTag(w, 1);
        encodeCtxObjectId(w, 0, s.monitoredObject.type, s.monitoredObject.instance);
        encodeCtxEnumerated(w, 1, PROP_PRESENT_VALUE);
        encodeClosingTag(w, 1);
        encodeValue(w, s.issueConfirmedNotifications, 2);
        encodeCtxUnsigned(w, 3, s.lifetime);
    }
}

int handler_cov_encode_subscriptions(uint8_t* apdu, int max_apdu) {
    if (!apdu || max_apdu <= 0) {
        return -1;
    }
    Writer w(std::span<uint8_t>(apdu, static_cast<size_t>(max_apdu)));
    encodeActiveCovSubscriptions(w);
    return w.ok() ? static_cast<int>(w.size()) : -1;
}

std::vector<CovSubscription> handler_cov_subscriptions() {
    const CovDeviceState* d = currentDevice();
    return d ? d->subscriptions : std::vector<CovSubscription>{};
}

}  // namespace bacnet
