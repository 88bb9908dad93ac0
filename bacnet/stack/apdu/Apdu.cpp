/*
 * Translates between APDU header bytes and ApduHeader, checking the length of each PDU type before
 * reading its fields. decodeErrorPdu builds on that decoder and reads the error class and code
 * after the header. The encoders come in two styles: requests and complex acks write a header to a
 * Writer for the caller to continue, while the short replies produce a whole APDU in a plain
 * buffer.
 */
#include "bacnet/stack/apdu/Apdu.h"

namespace bacnet {

namespace {
// The index is the code, and the sizes must stay in ascending order for apdu_code_from_max.
constexpr uint16_t kMaxApduByCode[] = {50, 128, 206, 480, 1024, 1476};
}

uint16_t apdu_max_from_code(uint8_t code) {
    // Reserved codes: assume the smallest size every device accepts.
    return code < 6 ? kMaxApduByCode[code] : 50;
}

// Picks the largest listed size that does not exceed max_apdu, so the peer is never promised more
// than that from 50 up: 1000 gives code 3 (480). Anything below 50 gives code 0.
uint8_t apdu_code_from_max(uint16_t max_apdu) {
    uint8_t code = 0;
    for (uint8_t i = 0; i < 6; ++i) {
        if (kMaxApduByCode[i] <= max_apdu) {
            code = i;
        }
    }
    return code;
}

std::optional<ApduHeader> decodeApduHeader(std::span<const uint8_t> a) {
    if (a.empty()) {
        return std::nullopt;
    }
    ApduHeader h;
    // The high four bits hold the type; the low four hold flags whose meaning depends on it.
    h.type = static_cast<BACNET_PDU_TYPE>(a[0] & 0xF0);
    const size_t n = a.size();
    switch (h.type) {
        case PDU_TYPE_CONFIRMED_SERVICE_REQUEST: {
            auto& c = h.confirmed;
            c.segmented_message = a[0] & 0x08;
            c.more_follows = a[0] & 0x04;
            c.segmented_response_accepted = a[0] & 0x02;
            // Segmentation inserts the sequence number and window before the service choice, which
            // is the last header byte either way: a[5] or a[3].
            const size_t len = c.segmented_message ? 6 : 4;
            if (n < len) return std::nullopt;
            // max_segs keeps the raw three-bit code, while max_resp becomes a size in bytes: 0x75
            // gives 7 and 1476.
            c.max_segs = (a[1] >> 4) & 0x07;
            c.max_resp = apdu_max_from_code(a[1] & 0x0F);
            c.invoke_id = a[2];
            if (c.segmented_message) {
                c.sequence_number = a[3];
                c.proposed_window_number = a[4];
            }
            h.invoke_id = c.invoke_id;
            h.service_choice = a[len - 1];
            h.header_len = len;
            return h;
        }
        case PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST:
            // Unconfirmed requests carry no invoke ID, so h.invoke_id stays 0.
            if (n < 2) return std::nullopt;
            h.service_choice = a[1];
            h.header_len = 2;
            return h;
        case PDU_TYPE_SIMPLE_ACK:
        case PDU_TYPE_ERROR:
            if (n < 3) return std::nullopt;
            h.invoke_id = a[1];
            h.service_choice = a[2];
            h.header_len = 3;
            return h;
        case PDU_TYPE_COMPLEX_ACK: {
            h.segmented = a[0] & 0x08;
            h.more_follows = a[0] & 0x04;
            const size_t len = h.segmented ? 5 : 3;
            if (n < len) return std::nullopt;
            h.invoke_id = a[1];
            if (h.segmented) {
                h.sequence_number = a[2];
                h.window_size = a[3];
            }
            h.service_choice = a[len - 1];
            h.header_len = len;
            return h;
        }
        case PDU_TYPE_SEGMENT_ACK:
            if (n < 4) return std::nullopt;
            h.server = a[0] & 0x01;
            h.invoke_id = a[1];
            h.sequence_number = a[2];
            h.window_size = a[3];
            h.header_len = 4;
            return h;
        case PDU_TYPE_REJECT:
        case PDU_TYPE_ABORT:
            if (n < 3) return std::nullopt;
            // The low bit names the sender only in an abort; for a reject server stays false
            // whatever that bit holds.
            h.server = h.type == PDU_TYPE_ABORT && (a[0] & 0x01);
            h.invoke_id = a[1];
            h.reason = a[2];
            h.header_len = 3;
            return h;
    }
    return std::nullopt;  // PDU types 8..15 are not defined
}

std::optional<ErrorPdu> decodeErrorPdu(std::span<const uint8_t> apdu) {
    auto h = decodeApduHeader(apdu);
    if (!h || h->type != PDU_TYPE_ERROR) {
        return std::nullopt;
    }
    Reader r(apdu.subspan(h->header_len));
    // Class and code must be read in this order, as each call moves the reader on. Bytes after the
    // code are not looked at.
    auto cls = decodeApp<Enumerated>(r);
    auto code = decodeApp<Enumerated>(r);
    if (!cls || !code) {
        return std::nullopt;
    }
    return ErrorPdu{h->invoke_id, h->service_choice, cls->value, code->value};
}

void encodeConfirmedHeader(Writer& w, uint8_t invoke_id, uint8_t service, uint16_t max_apdu,
                           bool segmented_response_accepted) {
    w.byte(PDU_TYPE_CONFIRMED_SERVICE_REQUEST | (segmented_response_accepted ? 0x02 : 0x00));
    // The high four bits stay 0, which leaves the number of response segments accepted
    // unspecified; the default MAX_APDU or the caller's size fills the low four.
    w.byte(apdu_code_from_max(max_apdu));
    w.byte(invoke_id);
    w.byte(service);
}

void encodeUnconfirmedHeader(Writer& w, uint8_t service) {
    w.byte(PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST);
    w.byte(service);
}

void encodeComplexAckHeader(Writer& w, uint8_t invoke_id, uint8_t service) {
    w.byte(PDU_TYPE_COMPLEX_ACK);
    w.byte(invoke_id);
    w.byte(service);
}

namespace {

// With a null buffer only the length comes back, so a caller can measure first. No capacity is
// passed in: a buffer that is given must have room for len bytes.
int finish(uint8_t* apdu, const uint8_t* bytes, size_t len) {
    if (apdu) {
        for (size_t i = 0; i < len; ++i) {
            apdu[i] = bytes[i];
        }
    }
    return static_cast<int>(len);
}

}  // namespace

int encode_simple_ack(uint8_t* apdu, uint8_t invoke_id, uint8_t service_choice) {
    const uint8_t b[] = {PDU_TYPE_SIMPLE_ACK, invoke_id, service_choice};
    return finish(apdu, b, sizeof b);
}

int bacerror_encode_apdu(uint8_t* apdu, uint8_t invoke_id, BACNET_CONFIRMED_SERVICE service,
                         BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE error_code) {
    // Three header bytes and two tagged enumerations of at most five bytes each make 13, within
    // the 16.
    uint8_t b[16];
    Writer w(b);
    w.byte(PDU_TYPE_ERROR);
    w.byte(invoke_id);
    w.byte(service);
    encodeAppEnumerated(w, error_class);
    encodeAppEnumerated(w, error_code);
    return finish(apdu, b, w.size());
}

int reject_encode_apdu(uint8_t* apdu, uint8_t invoke_id, uint8_t reject_reason) {
    const uint8_t b[] = {PDU_TYPE_REJECT, invoke_id, reject_reason};
    return finish(apdu, b, sizeof b);
}

int abort_encode_apdu(uint8_t* apdu, uint8_t invoke_id, uint8_t abort_reason, bool server) {
    // The low bit tells the receiver which side aborted: 1 when this node acts as the server of
    // the transaction.
    const uint8_t b[] = {static_cast<uint8_t>(PDU_TYPE_ABORT | (server ? 0x01 : 0x00)), invoke_id,
                         abort_reason};
    return finish(apdu, b, sizeof b);
}

}  // namespace bacnet
