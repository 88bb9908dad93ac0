/*
 * Answers the services that write a property, look for an object, read a range of a list, restrict
 * the node's communication and set its time. Handlers decode a request to its end before they act
 * on it, so malformed input changes no state. Confirmed services reply with an acknowledgement,
 * Reject, Error or Abort, while the unconfirmed ones drop what they cannot read. The communication
 * state, its countdown, the password and the time callback live in the shared StackContext. A
 * timed disable ends only if dcc_timer_seconds is called as time passes.
 */
#include "bacnet/stack/service/Services.h"

#include "bacnet/stack/Debug.h"
#include "bacnet/stack/StackContext.h"
#include "bacnet/stack/apdu/Apdu.h"
#include "bacnet/stack/datalink/Datalink.h"
#include "bacnet/stack/object/Device.h"
#include "bacnet/stack/object/ObjectTable.h"
#include "bacnet/stack/object/Routing.h"
#include "bacnet/stack/service/Dispatch.h"

namespace bacnet {

namespace {

StackContext& ctx() { return StackContext::Instance(); }

// A null request becomes an empty span whatever len says, so the decoders find no parameters
// instead of reading through a null pointer.
std::span<const uint8_t> requestBytes(const uint8_t* request, uint16_t len) {
    return std::span<const uint8_t>(request, request ? len : 0);
}

// Picks the reason by where the reader stands after a failed read: with no bytes left the
// parameter was absent, otherwise something other than the expected tag is there.
BACNET_REJECT_REASON whyMissing(const Reader& r) {
    return r.atEnd() ? REJECT_REASON_MISSING_REQUIRED_PARAMETER : REJECT_REASON_INVALID_TAG;
}

// A wildcard Device instance names the device that answers.
uint32_t resolveInstance(uint16_t type, uint32_t instance) {
    return type == OBJECT_DEVICE && instance == BACNET_MAX_INSTANCE ? Device_Object_Instance_Number()
                                                                    : instance;
}

// A Simple-ACK is three bytes: PDU type, invoke id and service choice. The id is taken from the
// request so that the peer can match the answer to it.
int sendSimpleAck(BACNET_ADDRESS* src, const BACNET_CONFIRMED_SERVICE_DATA* sd, uint8_t service) {
    uint8_t apdu[3];
    const int n = encode_simple_ack(apdu, sd->invoke_id, service);
    return send_confirmed_reply(src, sd, std::span(apdu, static_cast<size_t>(n)));
}

}  // namespace

// --- WriteProperty ---

Decoded<BACNET_WRITE_PROPERTY_DATA> decodeWritePropertyRequest(std::span<const uint8_t> request) {
    // value stays empty until every check has passed, so each early return below is a refusal with
    // the reason set just before it.
    Decoded<BACNET_WRITE_PROPERTY_DATA> out;
    Reader r(request);
    auto object = decodeCtx<ObjectId>(r, 0);
    // Read only once the object id was decoded, so that whyMissing judges the reader where the
    // first failure left it.
    auto property = object ? decodeCtx<uint64_t>(r, 1) : std::nullopt;
    if (!object || !property) {
        out.reject = whyMissing(r);
        return out;
    }
    // Tested on the 64-bit value, before the cast below could cut a huge number down to a valid
    // property.
    if (*property > BACNET_MAX_INSTANCE) {
        out.reject = REJECT_REASON_PARAMETER_OUT_OF_RANGE;
        return out;
    }
    BACNET_WRITE_PROPERTY_DATA wp;
    wp.object_type = static_cast<BACNET_OBJECT_TYPE>(object->type);
    wp.object_instance = object->instance;
    wp.object_property = static_cast<BACNET_PROPERTY_ID>(*property);
    if (r.nextIsContext(2)) {
        auto index = decodeCtx<uint64_t>(r, 2);
        // The limit keeps the index within 32 bits and leaves out the all-ones value: 0xFFFFFFFE
        // passes, 0xFFFFFFFF is rejected.
        if (!index || *index > 0xFFFFFFFEu) {
            out.reject = REJECT_REASON_PARAMETER_OUT_OF_RANGE;
            return out;
        }
        wp.array_index = static_cast<uint32_t>(*index);
    }
    if (!r.readOpening(3)) {
        out.reject = whyMissing(r);
        return out;
    }
    // The value is measured here and copied later, still encoded. For an object id of 5 bytes, a
    // property of 2 and the opening tag, start is 8; a Real of 5 bytes then gives end 13 and a
    // length of 5. Stepping by whole elements keeps data bytes that look like a closing tag from
    // ending the value early.
    const size_t start = r.offset();
    while (!r.atEnd() && !r.nextIsClosing(3)) {
        if (!r.skipElement()) {
            out.reject = REJECT_REASON_INVALID_TAG;
            return out;
        }
    }
    const size_t end = r.offset();
    // An empty value and one larger than application_data are both refused here, because the copy
    // below has no bounds check of its own.
    if (!r.readClosing(3) || end == start || end - start > sizeof wp.application_data) {
        out.reject = r.atEnd() ? REJECT_REASON_MISSING_REQUIRED_PARAMETER : REJECT_REASON_INVALID_TAG;
        return out;
    }
    std::copy(request.begin() + static_cast<std::ptrdiff_t>(start),
              request.begin() + static_cast<std::ptrdiff_t>(end), wp.application_data);
    wp.application_data_len = static_cast<int>(end - start);
    if (r.nextIsContext(4)) {
        // The limit is applied before the cast to 8 bits: 264 becomes 17, whereas the bare cast
        // would turn it into the valid priority 8.
        auto priority = decodeCtx<uint64_t>(r, 4);
        if (!priority) {
            out.reject = REJECT_REASON_INVALID_TAG;
            return out;
        }
        // Out of 1..16: the object answers value-out-of-range.
        wp.priority = static_cast<uint8_t>(*priority > 16 ? 17 : *priority);
    }
    if (!r.atEnd()) {
        out.reject = REJECT_REASON_TOO_MANY_ARGUMENTS;
        return out;
    }
    out.value = wp;
    return out;
}

// A request that cannot be decoded gets a Reject, one the device refuses gets an Error with the
// device's class and code, and a completed write gets a Simple-ACK. Without src or service_data
// nobody can be answered, so nothing is written either.
void handler_write_property(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                            BACNET_CONFIRMED_SERVICE_DATA* service_data) {
    if (!src || !service_data) return;
    auto decoded = decodeWritePropertyRequest(requestBytes(service_request, service_len));
    if (!decoded.value) {
        debug_printf(BACNET_DEBUG_DEBUG, "WP: Sending Reject!\n");
        send_reject(src, service_data, decoded.reject);
        return;
    }
    // A reference, not a copy: Device_Write_Property gets the address of this object, and the
    // error class and code sent below are read back from it.
    BACNET_WRITE_PROPERTY_DATA& wp = *decoded.value;
    wp.object_instance = resolveInstance(wp.object_type, wp.object_instance);
    if (Device_Write_Property(&wp)) {
        sendSimpleAck(src, service_data, SERVICE_CONFIRMED_WRITE_PROPERTY);
    } else {
        debug_printf(BACNET_DEBUG_DEBUG, "WP: Sending Error %u/%u\n", wp.error_class, wp.error_code);
        send_error(src, service_data, SERVICE_CONFIRMED_WRITE_PROPERTY, wp.error_class, wp.error_code);
    }
}

// --- Who-Has / I-Have ---

std::optional<WhoHasRequest> decodeWhoHas(std::span<const uint8_t> request) {
    // The device range is optional, but its low limit must be followed by the high one. After it
    // comes either an object id or a name, so a successful result has exactly one of the two set.
    Reader r(request);
    WhoHasRequest out;
    if (r.nextIsContext(0)) {
        auto low = decodeCtx<uint64_t>(r, 0);
        auto high = decodeCtx<uint64_t>(r, 1);
        if (!low || !high || *low > BACNET_MAX_INSTANCE || *high > BACNET_MAX_INSTANCE) return std::nullopt;
        out.devices = std::pair(static_cast<uint32_t>(*low), static_cast<uint32_t>(*high));
    }
    if (r.nextIsContext(2)) {
        out.object = decodeCtx<ObjectId>(r, 2);
        if (!out.object) return std::nullopt;
    } else {
        out.name = decodeCtx<CharacterString>(r, 3);
        if (!out.name) return std::nullopt;
    }
    if (!r.atEnd()) return std::nullopt;
    return out;
}

namespace {

// The first object of the current device with this name.
std::optional<ObjectId> objectNamed(const CharacterString& name) {
    // The table ends at the first entry whose type is MAX_OBJECT_TYPE or above. Types lacking one
    // of the three functions cannot be searched by name and are passed over.
    for (auto* f = Device_Object_Table(); f->Object_Type < MAX_OBJECT_TYPE; ++f) {
        if (!f->Object_Count || !f->Object_Index_To_Instance || !f->Object_Name) continue;
        const unsigned n = f->Object_Count();
        for (unsigned i = 0; i < n; ++i) {
            const uint32_t instance = f->Object_Index_To_Instance(i);
            BACNET_CHARACTER_STRING s;
            if (f->Object_Name(instance, &s) && s == name) return ObjectId{f->Object_Type, instance};
        }
    }
    return std::nullopt;
}

}  // namespace

// Each way out before the I-Have is silent: a malformed request, a device outside the range,
// disabled initiation or an unknown object. The range is checked first, so the object search runs
// only on a device that was asked.
void handler_who_has(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* /*src*/) {
    auto request = decodeWhoHas(requestBytes(service_request, service_len));
    if (!request) {
        debug_printf(BACNET_DEBUG_DEBUG, "Who-Has: malformed request ignored\n");
        return;
    }
    const uint32_t me = Device_Object_Instance_Number();
    if (request->devices && (me < request->devices->first || me > request->devices->second)) return;
    if (!dcc_communication_initiation_enabled()) return;
    ObjectId found;
    BACNET_CHARACTER_STRING name;
    if (request->object) {
        const auto type = static_cast<BACNET_OBJECT_TYPE>(request->object->type);
        // Resolved first so that the I-Have carries the device's real instance, not the wildcard.
        // The name lookup then serves twice: it shows that the object exists and supplies the name
        // the reply must hold.
        const uint32_t instance = resolveInstance(type, request->object->instance);
        if (!Device_Object_Name_Copy(type, instance, &name)) return;
        found = ObjectId{request->object->type, instance};
    } else {
        auto id = objectNamed(*request->name);
        if (!id) return;
        found = *id;
        name = *request->name;
    }
    uint8_t apdu[MAX_APDU];
    Writer w(apdu);
    encodeUnconfirmedHeader(w, SERVICE_UNCONFIRMED_I_HAVE);
    encodeAppObjectId(w, OBJECT_DEVICE, me);
    encodeAppObjectId(w, found.type, found.instance);
    encodeAppCharacterString(w, name);
    if (!w.ok()) return;
    BacnetAddress dest;
    datalink_get_broadcast_address(&dest);
    send_apdu(&dest, w.written(), false, MESSAGE_PRIORITY_NORMAL);
}

// --- ReadRange ---

bool Device_RR_Info(BACNET_READ_RANGE_DATA* request, RR_PROP_INFO* info) {
    // info may be null when the caller only wants to know whether the property is such a list.
    if (!request || request->object_property != PROP_DEVICE_ADDRESS_BINDING) return false;
    if (info) info->item_count = 0;  // this node binds no peers
    return true;
}

// The checks go from the request to the object to the property, and the first that fails decides
// the reply. What is left is a property with range information, answered with a Complex-ACK that
// holds an empty list.
void handler_read_range(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                        BACNET_CONFIRMED_SERVICE_DATA* service_data) {
    if (!src || !service_data) return;
    Reader r(requestBytes(service_request, service_len));
    auto object = decodeCtx<ObjectId>(r, 0);
    auto property = object ? decodeCtx<uint64_t>(r, 1) : std::nullopt;
    if (!object || !property) {
        send_reject(src, service_data, whyMissing(r));
        return;
    }
    BACNET_READ_RANGE_DATA rr;
    rr.object_type = static_cast<BACNET_OBJECT_TYPE>(object->type);
    rr.object_instance = resolveInstance(object->type, object->instance);
    rr.object_property = static_cast<BACNET_PROPERTY_ID>(*property);
    if (r.nextIsContext(2)) {
        auto index = decodeCtx<uint64_t>(r, 2);
        if (!index) {
            send_reject(src, service_data, REJECT_REASON_INVALID_TAG);
            return;
        }
        rr.array_index = static_cast<uint32_t>(*index);
    }
    // The range (by position, by sequence number or by time) selects within an empty list: ignored.
    if (!r.atEnd() && (!r.skipElement() || !r.atEnd())) {
        // At most one element may follow the property and index; one that cannot be skipped, or
        // anything after it, ends here.
        send_reject(src, service_data, REJECT_REASON_INVALID_TAG);
        return;
    }
    auto* f = Device_Objects_Find_Functions(rr.object_type);
    if (!f || !f->Object_Valid_Instance || !f->Object_Valid_Instance(rr.object_instance)) {
        send_error(src, service_data, SERVICE_CONFIRMED_READ_RANGE, ERROR_CLASS_OBJECT,
                   ERROR_CODE_UNKNOWN_OBJECT);
        return;
    }
    RR_PROP_INFO info;
    // A type without Object_RR_Info has no list to serve. The error depends on the request: with
    // an array index the property is reported as no array, without one as no list.
    if (!f->Object_RR_Info || !f->Object_RR_Info(&rr, &info)) {
        if (rr.array_index != BACNET_ARRAY_ALL) {
            send_error(src, service_data, SERVICE_CONFIRMED_READ_RANGE, ERROR_CLASS_PROPERTY,
                       ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
        } else {
            send_error(src, service_data, SERVICE_CONFIRMED_READ_RANGE, ERROR_CLASS_SERVICES,
                       ERROR_CODE_PROPERTY_IS_NOT_A_LIST);
        }
        return;
    }
    uint8_t apdu[MAX_APDU];
    Writer w(apdu);
    encodeComplexAckHeader(w, service_data->invoke_id, SERVICE_CONFIRMED_READ_RANGE);
    encodeCtxObjectId(w, 0, rr.object_type, rr.object_instance);
    encodeCtxUnsigned(w, 1, rr.object_property);
    // The index is echoed only if the request carried one.
    if (rr.array_index != BACNET_ARRAY_ALL) encodeCtxUnsigned(w, 2, rr.array_index);
    BitString flags(3);  // first-item, last-item, more-items: none, the list is empty
    encodeValue(w, flags, 3);
    encodeCtxUnsigned(w, 4, info.item_count);
    // An opening tag directly followed by its closing tag is how the empty item list is encoded.
    encodeOpeningTag(w, 5);
    encodeClosingTag(w, 5);
    if (!w.ok()) {
        send_abort(src, service_data, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
        return;
    }
    send_confirmed_reply(src, service_data, w.written());
}

// --- DeviceCommunicationControl ---

void handler_dcc_password_set(const char* password) { ctx().dccPassword = password ? password : ""; }

BACNET_COMMUNICATION_ENABLE_DISABLE dcc_enable_status() { return ctx().dccStatus; }

// Either disabled state gives false. handler_who_has asks this before it replies.
bool dcc_communication_initiation_enabled() { return ctx().dccStatus == COMMUNICATION_ENABLE; }

// Enabling also drops a countdown still running, which could otherwise end a later state. With a
// disable, 5 minutes become 300 seconds, and 65535 become 3932100, which needs the 32-bit field.
void dcc_set_status_duration(BACNET_COMMUNICATION_ENABLE_DISABLE status, uint16_t minutes) {
    ctx().dccStatus = status;
    ctx().dccSecondsLeft = status == COMMUNICATION_ENABLE ? 0 : uint32_t{minutes} * 60;
}

void dcc_timer_seconds(uint32_t seconds) {
    auto& c = ctx();
    // Zero means that no countdown runs, so a disable set without a duration is left as it is.
    if (c.dccSecondsLeft == 0) return;
    // Compared before subtracting, as the unsigned counter would wrap below zero. With 60 seconds
    // left, a step of 45 leaves 15, and the next step of 45 enables communication.
    if (seconds >= c.dccSecondsLeft) {
        c.dccSecondsLeft = 0;
        c.dccStatus = COMMUNICATION_ENABLE;
        return;
    }
    c.dccSecondsLeft -= seconds;
}

// The order of checks decides what the peer learns: syntax and the range of the state come first,
// then the password, then the refusal of a full disable. The state changes only after all of them.
void handler_device_communication_control(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                                          BACNET_CONFIRMED_SERVICE_DATA* service_data) {
    if (!src || !service_data) return;
    // A virtual device takes no part in this: the gateway answers for the node.
    uint8_t refusal[8];
    if (const int n = Routed_Device_Service_Approval(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, 0,
                                                     refusal, service_data->invoke_id);
        n > 0) {
        send_apdu(src, std::span(refusal, static_cast<size_t>(n)), false, service_data->priority);
        return;
    }
    Reader r(requestBytes(service_request, service_len));
    std::optional<uint64_t> minutes;
    if (r.nextIsContext(0)) {
        minutes = decodeCtx<uint64_t>(r, 0);
        if (!minutes || *minutes > 0xFFFF) {
            send_reject(src, service_data, REJECT_REASON_PARAMETER_OUT_OF_RANGE);
            return;
        }
    }
    auto state = decodeCtx<Enumerated>(r, 1);
    if (!state) {
        send_reject(src, service_data, whyMissing(r));
        return;
    }
    std::optional<CharacterString> password;
    if (r.nextIsContext(2)) {
        password = decodeCtx<CharacterString>(r, 2);
        // A password of 20 bytes is accepted, one of 21 is rejected before any comparison.
        if (!password || password->value.size() > 20) {
            send_reject(src, service_data, REJECT_REASON_PARAMETER_OUT_OF_RANGE);
            return;
        }
    }
    if (!r.atEnd()) {
        send_reject(src, service_data, REJECT_REASON_TOO_MANY_ARGUMENTS);
        return;
    }
    if (state->value > COMMUNICATION_DISABLE_INITIATION) {
        send_reject(src, service_data, REJECT_REASON_UNDEFINED_ENUMERATION);
        return;
    }
    // The password is compared, never printed.
    const std::string& expected = ctx().dccPassword;
    // When a password is set, leaving it out fails in the same way as sending a wrong one.
    if (!expected.empty() && (!password || password->value != expected)) {
        debug_printf(BACNET_DEBUG_DEBUG, "DCC: password failure\n");
        send_error(src, service_data, SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, ERROR_CLASS_SECURITY,
                   ERROR_CODE_PASSWORD_FAILURE);
        return;
    }
    if (state->value == COMMUNICATION_DISABLE) {
        send_error(src, service_data, SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, ERROR_CLASS_SERVICES,
                   ERROR_CODE_SERVICE_REQUEST_DENIED);
        return;
    }
    // Only states 0 and 2 get here and minutes is at most 65535, so neither cast loses anything. A
    // missing duration becomes 0, which starts no countdown.
    dcc_set_status_duration(static_cast<BACNET_COMMUNICATION_ENABLE_DISABLE>(state->value),
                            static_cast<uint16_t>(minutes.value_or(0)));
    debug_printf(BACNET_DEBUG_INFO, "DCC: state %u for %u minutes\n", state->value,
                 static_cast<unsigned>(minutes.value_or(0)));
    sendSimpleAck(src, service_data, SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL);
}

// --- TimeSynchronization ---

void handler_timesync_set_callback_set(timesync_callback callback) { ctx().timesyncCallback = callback; }

namespace {

// Both the date and the time must decode with nothing after them. The callback gets pointers to
// locals of this function, so it must copy what it wants to keep; without a callback the request
// has no effect.
void timesync(uint8_t* service_request, uint16_t service_len, bool utc) {
    Reader r(requestBytes(service_request, service_len));
    auto date = decodeApp<BacnetDate>(r);
    auto time = date ? decodeApp<BacnetTime>(r) : std::nullopt;
    if (!date || !time || !r.atEnd()) {
        debug_printf(BACNET_DEBUG_DEBUG, "TimeSync: malformed request ignored\n");
        return;
    }
    if (ctx().timesyncCallback) ctx().timesyncCallback(&*date, &*time, utc);
}

}  // namespace

void handler_timesync(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* /*src*/) {
    timesync(service_request, service_len, false);
}

void handler_timesync_utc(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* /*src*/) {
    timesync(service_request, service_len, true);
}

}  // namespace bacnet
