/*
 * Answers requests to read object properties, one at a time or in batches, and builds such
 * requests for the asking side. The decoders turn request bytes into either a value or a reject
 * reason, and a handler sends that Reject before it reads anything. Values are then fetched
 * through readOne, whose result selects between data, an error and an Abort. A single read reports
 * a failed property as an Error reply, while a batch puts the error inside its acknowledgement and
 * goes on to the next reference.
 */
#include "bacnet/stack/service/ReadProperty.h"

#include "bacnet/stack/Debug.h"
#include "bacnet/stack/apdu/Apdu.h"
#include "bacnet/stack/object/Device.h"
#include "bacnet/stack/object/ObjectTable.h"
#include "bacnet/stack/service/Dispatch.h"

namespace bacnet {

namespace {

// Why a context-tagged parameter could not be read: absent, or present in another form.
BACNET_REJECT_REASON whyMissing(const Reader& r) {
    // Judges by where the reader stands, so it has to be asked right after the failed read, before
    // anything else moves the reader.
    return r.atEnd() ? REJECT_REASON_MISSING_REQUIRED_PARAMETER : REJECT_REASON_INVALID_TAG;
}

// A wildcard Device instance names the device that answers.
uint32_t resolveInstance(uint16_t type, uint32_t instance) {
    // Both handlers put the resolved number in the reply, so a requester using the wildcard learns
    // the real instance. Other object types keep the instance they were asked for.
    return type == OBJECT_DEVICE && instance == BACNET_MAX_INSTANCE ? Device_Object_Instance_Number()
                                                                    : instance;
}

// The optional array index carries the tag after the property's: 1 and 2 in a single read, 0 and 1
// inside a batch. On false, reject holds the reason and ref must not be used.
bool readPropertyReference(Reader& r, uint8_t propertyTag, PropertyReference& ref,
                           BACNET_REJECT_REASON& reject) {
    auto property = decodeCtx<uint64_t>(r, propertyTag);
    if (!property) {
        reject = whyMissing(r);
        return false;
    }
    // The number is read as 64 bits so that the range is checked before the cast; otherwise
    // 4294967381 would be cut down to property 85.
    if (*property > BACNET_MAX_INSTANCE) {
        reject = REJECT_REASON_PARAMETER_OUT_OF_RANGE;
        return false;
    }
    ref.property = static_cast<uint32_t>(*property);
    ref.array_index = BACNET_ARRAY_ALL;
    if (r.nextIsContext(propertyTag + 1)) {
        auto index = decodeCtx<uint64_t>(r, propertyTag + 1);
        // The highest 32-bit value is refused because it is BACNET_ARRAY_ALL, the mark for "no
        // index"; let through, it would turn an indexed read into a read of the whole property.
        if (!index || *index > 0xFFFFFFFEu) {
            reject = REJECT_REASON_PARAMETER_OUT_OF_RANGE;
            return false;
        }
        ref.array_index = static_cast<uint32_t>(*index);
    }
    return true;
}

// Reads one property into its own buffer; the result is Device_Read_Property's.
int readOne(BACNET_READ_PROPERTY_DATA& rp, uint16_t type, uint32_t instance, uint32_t property,
            uint32_t index, std::span<uint8_t> buffer) {
    rp.object_type = static_cast<BACNET_OBJECT_TYPE>(type);
    rp.object_instance = instance;
    rp.object_property = static_cast<BACNET_PROPERTY_ID>(property);
    rp.array_index = index;
    rp.application_data = buffer.data();
    rp.application_data_len = static_cast<int>(buffer.size());
    // Set again before each read, since the batch handler reuses one rp and an earlier reference's
    // error must not be reported for this one.
    rp.error_class = ERROR_CLASS_OBJECT;
    rp.error_code = ERROR_CODE_UNKNOWN_OBJECT;
    return Device_Read_Property(&rp);
}

}  // namespace

// The value is set only once the whole request has been accepted, so callers test it first and
// look at reject only when it is empty.
Decoded<BACNET_READ_PROPERTY_DATA> decodeReadPropertyRequest(std::span<const uint8_t> request) {
    Decoded<BACNET_READ_PROPERTY_DATA> out;
    Reader r(request);
    auto object = decodeCtx<ObjectId>(r, 0);
    if (!object) {
        out.reject = whyMissing(r);
        return out;
    }
    PropertyReference ref;
    if (!readPropertyReference(r, 1, ref, out.reject)) {
        return out;
    }
    if (!r.atEnd()) {
        out.reject = REJECT_REASON_TOO_MANY_ARGUMENTS;
        return out;
    }
    BACNET_READ_PROPERTY_DATA rp;
    rp.object_type = static_cast<BACNET_OBJECT_TYPE>(object->type);
    rp.object_instance = object->instance;
    rp.object_property = static_cast<BACNET_PROPERTY_ID>(ref.property);
    rp.array_index = ref.array_index;
    out.value = rp;
    return out;
}

// One bad specification rejects the whole batch, including those already decoded. The loop body
// runs before the end is tested, so an empty request fails on its missing object identifier
// instead of passing as an empty list.
Decoded<std::vector<ReadAccessSpec>> decodeReadPropertyMultipleRequest(std::span<const uint8_t> request) {
    Decoded<std::vector<ReadAccessSpec>> out;
    Reader r(request);
    std::vector<ReadAccessSpec> specs;
    do {
        ReadAccessSpec spec;
        auto object = decodeCtx<ObjectId>(r, 0);
        if (!object) {
            out.reject = whyMissing(r);
            return out;
        }
        spec.object = *object;
        if (!r.readOpening(1)) {
            out.reject = whyMissing(r);
            return out;
        }
        // Each pass reads a reference or returns, so a list that breaks off before its closing tag
        // ends in a reject rather than an endless loop.
        while (!r.nextIsClosing(1)) {
            PropertyReference ref;
            if (!readPropertyReference(r, 0, ref, out.reject)) {
                return out;
            }
            spec.properties.push_back(ref);
        }
        r.readClosing(1);
        if (spec.properties.empty()) {
            out.reject = REJECT_REASON_MISSING_REQUIRED_PARAMETER;
            return out;
        }
        specs.push_back(std::move(spec));
    } while (!r.atEnd());
    out.value = std::move(specs);
    return out;
}

// BACNET_ARRAY_ALL is never sent as a number: the index is left out, and the decoder puts the mark
// back.
void encodeReadPropertyRequest(Writer& w, uint8_t invoke_id, ObjectId object, uint32_t property,
                               uint32_t array_index) {
    encodeConfirmedHeader(w, invoke_id, SERVICE_CONFIRMED_READ_PROPERTY);
    encodeValue(w, object, 0);
    encodeCtxUnsigned(w, 1, property);
    if (array_index != BACNET_ARRAY_ALL) {
        encodeCtxUnsigned(w, 2, array_index);
    }
}

// An empty specs, or one without properties, still encodes, but decodeReadPropertyMultipleRequest
// would reject the result; callers need at least one of each.
void encodeReadPropertyMultipleRequest(Writer& w, uint8_t invoke_id,
                                       const std::vector<ReadAccessSpec>& specs) {
    encodeConfirmedHeader(w, invoke_id, SERVICE_CONFIRMED_READ_PROP_MULTIPLE);
    for (const auto& spec : specs) {
        encodeValue(w, spec.object, 0);
        encodeOpeningTag(w, 1);
        for (const auto& p : spec.properties) {
            encodeCtxUnsigned(w, 0, p.property);
            if (p.array_index != BACNET_ARRAY_ALL) {
                encodeCtxUnsigned(w, 1, p.array_index);
            }
        }
        encodeClosingTag(w, 1);
    }
}

void handler_read_property(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                           BACNET_CONFIRMED_SERVICE_DATA* service_data) {
    if (!src || !service_data) {
        return;
    }
    // A null request becomes an empty span, which is answered with a Reject for the missing
    // parameter.
    auto decoded = decodeReadPropertyRequest(
        std::span<const uint8_t>(service_request, service_request ? service_len : 0));
    if (!decoded.value) {
        debug_printf(BACNET_DEBUG_DEBUG, "RP: Sending Reject!\n");
        send_reject(src, service_data, decoded.reject);
        return;
    }
    BACNET_READ_PROPERTY_DATA& rp = *decoded.value;
    rp.object_instance = resolveInstance(rp.object_type, rp.object_instance);

    uint8_t apdu[MAX_APDU];
    Writer w(apdu);
    encodeComplexAckHeader(w, service_data->invoke_id, SERVICE_CONFIRMED_READ_PROPERTY);
    encodeCtxObjectId(w, 0, rp.object_type, rp.object_instance);
    encodeCtxUnsigned(w, 1, rp.object_property);
    if (rp.array_index != BACNET_ARRAY_ALL) {
        encodeCtxUnsigned(w, 2, rp.array_index);
    }
    encodeOpeningTag(w, 3);
    // Room for the value, keeping one byte for the closing tag.
    const size_t valueAt = w.size();
    // The value is written straight into the reply buffer behind w's back, so w still ends at
    // valueAt afterwards.
    const int len = readOne(rp, rp.object_type, rp.object_instance, rp.object_property, rp.array_index,
                            std::span(apdu + valueAt, sizeof apdu - valueAt - 1));
    // Tested before the general negative case, because BACNET_STATUS_ERROR is negative too; the
    // other negative results mean the value did not fit.
    if (len == BACNET_STATUS_ERROR) {
        debug_printf(BACNET_DEBUG_DEBUG, "RP: Sending Error!\n");
        send_error(src, service_data, SERVICE_CONFIRMED_READ_PROPERTY, rp.error_class, rp.error_code);
        return;
    }
    if (len < 0) {
        send_abort(src, service_data, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
        return;
    }
    // A second writer starts where the value ends. With a one-byte property number and no index,
    // valueAt is 3 + 5 + 2 + 1 = 11; a 4-byte value fills bytes 11 to 14, the closing tag is byte
    // 15 and the reply is 16 bytes long.
    Writer tail(std::span(apdu + valueAt + len, sizeof apdu - valueAt - static_cast<size_t>(len)));
    encodeClosingTag(tail, 3);
    send_confirmed_reply(src, service_data,
                         std::span(apdu, valueAt + static_cast<size_t>(len) + tail.size()));
}

void handler_read_property_multiple(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                                    BACNET_CONFIRMED_SERVICE_DATA* service_data) {
    if (!src || !service_data) {
        return;
    }
    auto decoded = decodeReadPropertyMultipleRequest(
        std::span<const uint8_t>(service_request, service_request ? service_len : 0));
    if (!decoded.value) {
        debug_printf(BACNET_DEBUG_DEBUG, "RPM: Sending Reject!\n");
        send_reject(src, service_data, decoded.reject);
        return;
    }
    uint8_t apdu[MAX_APDU];
    Writer w(apdu);
    encodeComplexAckHeader(w, service_data->invoke_id, SERVICE_CONFIRMED_READ_PROP_MULTIPLE);
    uint8_t value[MAX_APDU];
    BACNET_READ_PROPERTY_DATA rp;

    // The value goes to a buffer of its own because the tag before it, 4 for data or 5 for an
    // error, is known only after the read. A property error still returns true; false means that
    // the whole reply must be given up.
    auto encodeResult = [&](uint16_t type, uint32_t instance, uint32_t property, uint32_t index) {
        encodeCtxUnsigned(w, 2, property);
        if (index != BACNET_ARRAY_ALL) {
            encodeCtxUnsigned(w, 3, index);
        }
        const int len = readOne(rp, type, instance, property, index, value);
        if (len >= 0) {
            encodeOpeningTag(w, 4);
            w.bytes(std::span(value, static_cast<size_t>(len)));
            encodeClosingTag(w, 4);
        } else if (len == BACNET_STATUS_ERROR) {
            encodeOpeningTag(w, 5);
            encodeAppEnumerated(w, rp.error_class);
            encodeAppEnumerated(w, rp.error_code);
            encodeClosingTag(w, 5);
        } else {
            return false;  // a value too large for any reply
        }
        return true;
    };

    for (const auto& spec : *decoded.value) {
        const uint32_t instance = resolveInstance(spec.object.type, spec.object.instance);
        const auto type = static_cast<BACNET_OBJECT_TYPE>(spec.object.type);
        const bool exists = Device_Valid_Object_Id(type, instance);
        encodeCtxObjectId(w, 0, type, instance);
        encodeOpeningTag(w, 1);
        for (const auto& ref : spec.properties) {
            const bool special =
                ref.property == PROP_ALL || ref.property == PROP_REQUIRED || ref.property == PROP_OPTIONAL;
            // For an unknown object, ALL, REQUIRED and OPTIONAL are not expanded, so each yields a
            // single error entry instead of one for every property of the type.
            if (!special || !exists) {
                // Unknown objects answer each reference with the read's own error.
                if (!encodeResult(type, instance, ref.property, ref.array_index)) {
                    // Results gathered so far are discarded, and the return keeps a second answer
                    // from following the Abort.
                    send_abort(src, service_data, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
                    return;
                }
                continue;
            }
            const PropertyLists lists = Device_Objects_Property_List(type);
            std::vector<int> props;
            // REQUIRED skips the optional list, OPTIONAL skips the required one, and ALL takes
            // both and then the proprietary list. A negative entry ends each list.
            if (ref.property != PROP_OPTIONAL) {
                for (const int* p = lists.required; *p >= 0; ++p) props.push_back(*p);
                if (!property_list_member(lists.required, PROP_PROPERTY_LIST))
                    props.push_back(PROP_PROPERTY_LIST);
            }
            if (ref.property != PROP_REQUIRED) {
                for (const int* p = lists.optional; *p >= 0; ++p) props.push_back(*p);
            }
            if (ref.property == PROP_ALL) {
                for (const int* p = lists.proprietary; *p >= 0; ++p) props.push_back(*p);
            }
            // An index sent along with one of the three special references is ignored: each listed
            // property is read whole. One that cannot be read gets an error entry and the rest
            // still follow.
            for (int p : props) {
                if (!encodeResult(type, instance, static_cast<uint32_t>(p), BACNET_ARRAY_ALL)) {
                    send_abort(src, service_data, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
                    return;
                }
            }
        }
        encodeClosingTag(w, 1);
    }
    // The results were appended without checking for space, so this test has to come before the
    // written bytes are used.
    if (!w.ok()) {
        // Longer than any APDU, and this node never segments.
        send_abort(src, service_data, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
        return;
    }
    // Fitting the local buffer is not enough: a 600-byte reply to a requester that accepts 480 is
    // replaced by an Abort in this call.
    send_confirmed_reply(src, service_data, w.written());
}

}  // namespace bacnet
