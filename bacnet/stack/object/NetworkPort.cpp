/*
 * Keeps one network port record per routed device and answers property reads and writes from it.
 * Node code fills a record through the setters, and clients reach it through the read and write
 * handlers. The lookup by instance considers just the record of the device that routing has made
 * current, so that device has to be selected first, then the port's instance set, then its type,
 * on which the type-specific setters and the property lists depend. Link speed, MAC address and
 * the node's own MS/TP setters leave a change pending, while a client's MS/TP limits go through
 * the Device and come back already applied.
 */
#include "bacnet/stack/object/NetworkPort.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bacnet/stack/object/Device.h"
#include "bacnet/stack/object/ObjectTable.h"
#include "bacnet/stack/object/Routing.h"

namespace bacnet {

namespace {

// A text that is either borrowed from node code, which must keep it alive, or owned because a
// client wrote it. The owned one wins, and null from get() means that no text was set.
struct PortText {
    const char* borrowed = nullptr;
    std::unique_ptr<std::string> owned;
    const char* get() const { return owned ? owned->c_str() : borrowed; }
};

// Has room for the values of several port types at once; networkType decides which of them can be
// reached. Changing the type therefore leaves the other values as they were.
struct PortRecord {
    uint32_t instance = 0;
    PortText name;
    PortText description;
    bool outOfService = false;
    // Raised by the setters that need the datalink to act, and lowered by activate, discard or
    // Network_Port_Changes_Pending_Set.
    bool changesPending = false;
    uint8_t reliability = 0;
    uint8_t networkType = PORT_TYPE_ETHERNET;
    uint16_t networkNumber = 0;
    uint8_t quality = PORT_QUALITY_UNKNOWN;
    uint16_t apduLength = 0;
    float linkSpeed = 0.0f;
    // Up to MAX_MAC_LEN bytes from node code, exactly one byte from a client's write.
    std::vector<uint8_t> mac;
    uint8_t maxMaster = 0;
    uint8_t maxInfoFrames = 0;
    std::array<uint8_t, 4> ipAddress{};
    std::array<uint8_t, 4> subnetMask{};
    std::array<uint8_t, 4> gateway{};
    uint16_t udpPort = 0;
    bool acceptFdRegistrations = false;
    // The BBMD tables and the foreign-device BBMD address as a client wrote them; this node is never a
    // BBMD, so they are only stored.
    std::vector<uint8_t> bdt;
    // Held as encoded bytes, like bdt and fdBbmdAddress, so a read copies them out without
    // encoding them again.
    std::vector<uint8_t> fdt;
    std::vector<uint8_t> fdBbmdAddress = {0x0e, 0x08, 0x0f, 0x19, 0x00};  // no host, port 0
    uint32_t fdSubscriptionLifetime = 0;
};

// One record per routed device, but a single pair of callbacks shared by them all.
struct PortState {
    std::array<PortRecord, MAX_NUM_DEVICES> records;
    void (*activate)() = nullptr;
    void (*discard)() = nullptr;
};

// Built on the first call, so it can be used from another file's static initialisation.
PortState& state() {
    static PortState s;
    return s;
}
// Looked up anew on each call, so the result follows the routed device. The index has to be below
// MAX_NUM_DEVICES, as the array's operator[] does not check it.
PortRecord& current() { return state().records[Get_Routed_Device_Object_Index()]; }
// Compares with the current device's record alone: the port instance of another routed device
// gives null until that device is selected.
PortRecord* port(uint32_t instance) {
    PortRecord& r = current();
    return r.instance == instance ? &r : nullptr;
}
// Also gives null when the instance is right but the port has another type, which is how the
// type-specific setters refuse.
PortRecord* port(uint32_t instance, uint8_t type) {
    PortRecord* r = port(instance);
    return r && r->networkType == type ? r : nullptr;
}

// Whole numbers this small are exact in a float, so a written speed can be compared with ==. The
// count of 6 passed when the array is read must match this list.
const float kLinkSpeeds[] = {9600, 19200, 38400, 57600, 76800, 115200};

// Property identifiers, ended by -1 because the list walkers stop at the first negative number. A
// property has to be in kRequired or in the optional list of the port's type to be read or written
// at all, and it needs a case in the read switch as well.
const int kRequired[] = {75, 77, 79, 111, 103, 81, 427, 482, 416, -1};
const int kOptionalMstp[] = {28, 423, 64, 63, 399, 425, 426, 420, 421, -1};
const int kOptionalBip[] = {28,  423, 408, 400, 412, 411, 401, 406, 413,
                            414, 415, 418, 419, 399, 425, 426, 420, -1};
const int kOptionalZigbee[] = {28, 423, 429, 399, 425, 426, 420, -1};
const int kOptionalBip6[] = {28, 423, 435, 436, 437, 438, 439, 440, 441, 429, 446, 399, 425, 426, 420, -1};
const int kOptionalOther[] = {28, 423, 399, 425, 426, 420, -1};
// What a client may write, by port type. Being here is not enough: the write handler first looks
// for the property in the required and optional lists.
const int kWritableMstp[] = {423, 64, 63, 420, 77, 28, -1};
const int kWritableIp[] = {423, 420, 418, 419, 413, 414, 415, 77, 28, -1};
const int kWritableZigbee[] = {423, 420, 77, 28, -1};

// Types without a list of their own, such as Ethernet and virtual ports, share kOptionalOther.
const int* optionalOf(uint8_t type) {
    switch (type) {
        case PORT_TYPE_MSTP:
            return kOptionalMstp;
        case PORT_TYPE_BIP:
            return kOptionalBip;
        case PORT_TYPE_ZIGBEE:
            return kOptionalZigbee;
        case PORT_TYPE_BIP6:
        case PORT_TYPE_BSC:
            return kOptionalBip6;
        default:
            return kOptionalOther;
    }
}

// kWritableIp serves three types with different optional lists. For example 413 is in kOptionalBip
// but not in kOptionalBip6, so writing it on a BIP6 port ends as unknown-property before this list
// is consulted.
const int* writableOf(uint8_t type) {
    switch (type) {
        case PORT_TYPE_MSTP:
            return kWritableMstp;
        case PORT_TYPE_BIP:
        case PORT_TYPE_BIP6:
        case PORT_TYPE_BSC:
            return kWritableIp;
        default:
            return kWritableZigbee;
    }
}

OctetString octets(const uint8_t* data, size_t n) {
    return OctetString{std::vector<uint8_t>(data, data + n)};
}

// A constructed value written as it came: it must be a sequence of whole elements.
bool wellFormed(std::span<const uint8_t> data) {
    // No bytes at all pass too, as the loop is not entered; an empty write thus empties the stored
    // field.
    Reader r(data);
    while (!r.atEnd()) {
        if (!r.skipElement()) return false;
    }
    return true;
}

// Runs f on the record when the instance matches and returns whether it ran, so a setter's result
// says whether the value was stored.
template <class F>
bool withPort(uint32_t instance, F&& f) {
    PortRecord* r = port(instance);
    if (!r) return false;
    f(*r);
    return true;
}
template <class F>
bool withPort(uint32_t instance, uint8_t type, F&& f) {
    PortRecord* r = port(instance, type);
    if (!r) return false;
    f(*r);
    return true;
}

// Sets no length limit of its own, but asks for the strict check: the text is later read back
// through c_str(), where an embedded NUL would cut it short.
bool portText(BACNET_WRITE_PROPERTY_DATA* wp, PortText& field, const std::optional<BacnetValue>& value) {
    const std::string* text = wp_text(wp, value, WpTextRules{SIZE_MAX, ERROR_CODE_VALUE_OUT_OF_RANGE, true});
    if (!text) return false;
    // The checked text lives inside value, which ends with the write, so the record needs a copy
    // of its own.
    field.owned = std::make_unique<std::string>(*text);
    field.borrowed = nullptr;
    return true;
}

// Both bounds are inclusive. On false, out is untouched and the caller just returns; on true the
// number fits the bounds, so callers can narrow it without loss.
bool portUnsigned(BACNET_WRITE_PROPERTY_DATA* wp, const std::optional<BacnetValue>& value, uint64_t low,
                  uint64_t high, uint64_t& out) {
    const auto v = wp_unsigned(wp, value, low, high);
    if (!v) return false;
    out = *v;
    return true;
}

}  // namespace

// Drops the two callbacks as well as the records, unlike Network_Port_Init.
void network_port_reset() { state() = PortState{}; }

void Network_Port_Init() {
    auto& s = state();
    // The callbacks stay, so they may be registered before this runs. Each record goes back to
    // instance 0 and type Ethernet, and has to be set up again.
    for (auto& r : s.records) r = PortRecord{};
}

unsigned Network_Port_Count() { return 1; }
uint32_t Network_Port_Index_To_Instance(unsigned index) {
    // The fallback is also an instance the port may really have, so callers should keep index
    // below Network_Port_Count() instead of testing the result.
    return index == 0 ? current().instance : BACNET_MAX_INSTANCE;
}
bool Network_Port_Valid_Instance(uint32_t object_instance) { return port(object_instance) != nullptr; }

bool Network_Port_Object_Name(uint32_t object_instance, BACNET_CHARACTER_STRING* object_name) {
    const PortRecord* r = port(object_instance);
    if (!r || !object_name) return false;
    // Only null leads to the generated name; an empty text counts as a name and is returned as it
    // is.
    if (const char* held = r->name.get()) {
        *object_name = CharacterString{CHARACTER_UTF8, held};
    } else {
        // The longest result is 13 characters of prefix, 10 digits and the ending NUL, 24 bytes in
        // all. The cast matches %lu where uint32_t is not an unsigned long.
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "NETWORK-PORT-%lu", static_cast<unsigned long>(object_instance));
        *object_name = CharacterString{CHARACTER_UTF8, buffer};
    }
    return true;
}

// The optional list follows the type of the current device's port, so two routed devices can
// report different lists for the same object type. Null arguments are skipped, and the arrays are
// static, so the caller frees nothing.
void Network_Port_Property_Lists(const int** required, const int** optional, const int** proprietary) {
    static const int kNone[] = {-1};
    if (required) *required = kRequired;
    if (optional) *optional = optionalOf(current().networkType);
    if (proprietary) *proprietary = kNone;
}

void Network_Port_Writable_Property_List(uint32_t /*object_instance*/, const int** properties) {
    if (properties) *properties = writableOf(current().networkType);
}

// Comes before the other setters for a device, since they match on the instance stored here.
bool Network_Port_Object_Instance_Number_Set(unsigned port_index, uint32_t object_instance) {
    if (port_index != 0 || object_instance > BACNET_MAX_INSTANCE) return false;
    current().instance = object_instance;
    return true;
}
// The pointer itself is kept, so the text must outlive its use here. Null brings back the
// generated name.
bool Network_Port_Name_Set(uint32_t object_instance, const char* text) {
    return withPort(object_instance, [text](PortRecord& r) {
        // Without this a text written earlier by a client would go on hiding the new one, as get()
        // prefers the owned text.
        r.name.owned.reset();
        r.name.borrowed = text;
    });
}
bool Network_Port_Description_Set(uint32_t object_instance, const char* text) {
    return withPort(object_instance, [text](PortRecord& r) {
        r.description.owned.reset();
        r.description.borrowed = text;
    });
}
// Must come before the MS/TP and BACnet/IP setters, which refuse while the type differs. The
// number is not checked; one without a case of its own gets the default lists.
bool Network_Port_Type_Set(uint32_t object_instance, uint8_t network_type) {
    return withPort(object_instance, [network_type](PortRecord& r) { r.networkType = network_type; });
}
uint8_t Network_Port_Type(uint32_t object_instance) {
    const PortRecord* r = port(object_instance);
    return r ? r->networkType : static_cast<uint8_t>(PORT_TYPE_NON_BACNET);
}
bool Network_Port_Network_Number_Set(uint32_t object_instance, uint16_t network_number) {
    return withPort(object_instance, [network_number](PortRecord& r) { r.networkNumber = network_number; });
}
// 0 stands for another instance as well as for a number not set yet.
uint16_t Network_Port_Network_Number(uint32_t object_instance) {
    const PortRecord* r = port(object_instance);
    return r ? r->networkNumber : 0;
}
bool Network_Port_Quality_Set(uint32_t object_instance, uint8_t quality) {
    return quality <= PORT_QUALITY_CONFIGURED &&
           withPort(object_instance, [quality](PortRecord& r) { r.quality = quality; });
}
// The 0 for another instance equals PORT_QUALITY_UNKNOWN.
uint8_t Network_Port_Quality(uint32_t object_instance) {
    const PortRecord* r = port(object_instance);
    return r ? r->quality : 0;
}
bool Network_Port_Out_Of_Service_Set(uint32_t object_instance, bool value) {
    return withPort(object_instance, [value](PortRecord& r) { r.outOfService = value; });
}
// Any value but 0 also raises the fault bit when Status_Flags is read.
bool Network_Port_Reliability_Set(uint32_t object_instance, uint8_t reliability) {
    return withPort(object_instance, [reliability](PortRecord& r) { r.reliability = reliability; });
}
bool Network_Port_APDU_Length_Set(uint32_t object_instance, uint16_t length) {
    return withPort(object_instance, [length](PortRecord& r) { r.apduLength = length; });
}
// Takes the speed as given; the match against kLinkSpeeds applies to client writes. Start-up code
// that merely describes the port can lower the pending flag afterwards with
// Network_Port_Changes_Pending_Set.
bool Network_Port_Link_Speed_Set(uint32_t object_instance, float bits_per_second) {
    return withPort(object_instance, [bits_per_second](PortRecord& r) {
        r.linkSpeed = bits_per_second;
        r.changesPending = true;
    });
}
// The bytes are copied. A length of 0 stores an empty address, but mac must not be null even then.
bool Network_Port_MAC_Address_Set(uint32_t object_instance, const uint8_t* mac, size_t length) {
    if (!mac || length > MAX_MAC_LEN) return false;
    return withPort(object_instance, [mac, length](PortRecord& r) {
        r.mac.assign(mac, mac + length);
        r.changesPending = true;
    });
}
bool Network_Port_Changes_Pending(uint32_t object_instance) {
    const PortRecord* r = port(object_instance);
    return r && r->changesPending;
}
bool Network_Port_Changes_Pending_Set(uint32_t object_instance, bool value) {
    return withPort(object_instance, [value](PortRecord& r) { r.changesPending = value; });
}
// The range is tested before the lookup, and a refused call changes neither the limit nor the
// pending flag.
bool Network_Port_MSTP_Max_Master_Set(uint32_t object_instance, uint8_t value) {
    return value <= 127 && withPort(object_instance, PORT_TYPE_MSTP, [value](PortRecord& r) {
               r.maxMaster = value;
               r.changesPending = true;
           });
}
bool Network_Port_MSTP_Max_Info_Frames_Set(uint32_t object_instance, uint8_t value) {
    return value >= 1 && value <= 127 && withPort(object_instance, PORT_TYPE_MSTP, [value](PortRecord& r) {
               r.maxInfoFrames = value;
               r.changesPending = true;
           });
}
void network_port_mstp_limits_applied(std::optional<uint8_t> maxMaster,
                                      std::optional<uint8_t> maxInfoFrames) {
    // The gateway's record is the first one. It is addressed directly, not through current(), so
    // the result does not depend on which routed device is selected.
    PortRecord& r = state().records[0];
    if (r.networkType != PORT_TYPE_MSTP) {
        return;
    }
    // An empty argument keeps the old value: with 127 and 1 stored, an empty maxMaster and a
    // maxInfoFrames of 5 give 127 and 5. changesPending is left alone, as these limits are already
    // in effect.
    r.maxMaster = maxMaster.value_or(r.maxMaster);
    r.maxInfoFrames = maxInfoFrames.value_or(r.maxInfoFrames);
}
// 0 is the answer for a port of another type, yet it is a valid limit too; check the type first
// where the difference matters.
uint8_t Network_Port_MSTP_Max_Master(uint32_t object_instance) {
    const PortRecord* r = port(object_instance, PORT_TYPE_MSTP);
    return r ? r->maxMaster : 0;
}
uint8_t Network_Port_MSTP_Max_Info_Frames(uint32_t object_instance) {
    const PortRecord* r = port(object_instance, PORT_TYPE_MSTP);
    return r ? r->maxInfoFrames : 0;
}
// address must point to four readable bytes, which are copied. Unlike the MAC address setter, this
// one and the other BACnet/IP setters leave changesPending as it was.
bool Network_Port_IP_Address_Set(uint32_t object_instance, const uint8_t address[4]) {
    return address && withPort(object_instance, PORT_TYPE_BIP,
                               [address](PortRecord& r) { std::memcpy(r.ipAddress.data(), address, 4); });
}
bool Network_Port_IP_Subnet_Mask_Set(uint32_t object_instance, const uint8_t mask[4]) {
    return mask && withPort(object_instance, PORT_TYPE_BIP,
                            [mask](PortRecord& r) { std::memcpy(r.subnetMask.data(), mask, 4); });
}
bool Network_Port_IP_Gateway_Set(uint32_t object_instance, const uint8_t address[4]) {
    return address && withPort(object_instance, PORT_TYPE_BIP,
                               [address](PortRecord& r) { std::memcpy(r.gateway.data(), address, 4); });
}
bool Network_Port_BIP_Port_Set(uint32_t object_instance, uint16_t udp_port) {
    return withPort(object_instance, PORT_TYPE_BIP, [udp_port](PortRecord& r) { r.udpPort = udp_port; });
}
bool Network_Port_BBMD_Accept_FD_Registrations(uint32_t object_instance) {
    const PortRecord* r = port(object_instance, PORT_TYPE_BIP);
    return r && r->acceptFdRegistrations;
}
bool Network_Port_BBMD_Accept_FD_Registrations_Set(uint32_t object_instance, bool value) {
    return withPort(object_instance, PORT_TYPE_BIP,
                    [value](PortRecord& r) { r.acceptFdRegistrations = value; });
}
// Replaces the callback for every routed device; null removes it.
void Network_Port_Changes_Pending_Activate_Callback_Set(void (*callback)()) { state().activate = callback; }
void Network_Port_Changes_Pending_Discard_Callback_Set(void (*callback)()) { state().discard = callback; }
void Network_Port_Changes_Pending_Activate() {
    // Runs before the flag is lowered, so the callback still finds changesPending as it was. It
    // should leave the routed device selected as it found it, because current() is evaluated again
    // afterwards.
    if (state().activate) state().activate();
    current().changesPending = false;
}
void Network_Port_Changes_Pending_Discard() {
    if (state().discard) state().discard();
    current().changesPending = false;
}

// Returns the number of bytes encoded, or a status with the error class and code filled in. The
// lists are consulted first, so a property that the port's type does not list is unknown even if
// the record has a field for it.
int Network_Port_Read_Property(BACNET_READ_PROPERTY_DATA* rp) {
    const PortRecord* r = rp ? port(rp->object_instance) : nullptr;
    if (!r) return rp ? rp_error(rp, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT) : BACNET_STATUS_ERROR;
    const int p = static_cast<int>(rp->object_property);
    if (!property_list_member(kRequired, p) && !property_list_member(optionalOf(r->networkType), p)) {
        return rp_error(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
    // The two array properties are answered before the index check below, which refuses an index
    // on everything else.
    if (rp->object_property == PROP_LINK_SPEEDS) {
        // Elements count from 1, hence i - 1: index 0 reads 6, index 1 reads 9600 and index 7 is
        // refused.
        return rp_encode_array(rp, 6, [](Writer& w, unsigned i) { encodeAppReal(w, kLinkSpeeds[i - 1]); });
    }
    if (rp->object_property == PROP_IP_DNS_SERVER) {
        // An array of one element, four zero octets: index 0 reads 1 and index 2 is refused.
        return rp_encode_array(rp, 1, [](Writer& w, unsigned) { encodeValue(w, OctetString{{0, 0, 0, 0}}); });
    }
    if (rp->array_index != BACNET_ARRAY_ALL) {
        return rp_error(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    }
    Writer w = rp_writer(rp);
    switch (rp->object_property) {
        case PROP_OBJECT_NAME: {
            BACNET_CHARACTER_STRING name;
            // Asked through the function so that a port without a name reports its generated one.
            Network_Port_Object_Name(r->instance, &name);
            encodeAppCharacterString(w, name);
            break;
        }
        case PROP_DESCRIPTION:
            encodeAppCharacterString(w, Utf8String(r->description.get()));
            break;
        case PROP_STATUS_FLAGS: {
            // Bit 1 is fault and bit 3 out-of-service. With reliability 0 and outOfService true,
            // bit 3 is set and bit 1 is not.
            BitString flags(4);
            flags.set(1, r->reliability != 0);
            flags.set(3, r->outOfService);
            encodeAppBitString(w, flags);
            break;
        }
        case PROP_RELIABILITY:
            encodeAppEnumerated(w, r->reliability);
            break;
        case PROP_OUT_OF_SERVICE:
            encodeAppBoolean(w, r->outOfService);
            break;
        case PROP_NETWORK_TYPE:
            encodeAppEnumerated(w, r->networkType);
            break;
        case PROP_PROTOCOL_LEVEL:
            encodeAppEnumerated(w, 2);  // BACnet application
            break;
        case PROP_CHANGES_PENDING:
            encodeAppBoolean(w, r->changesPending);
            break;
        case PROP_MAC_ADDRESS:
            encodeValue(w, OctetString{r->mac});
            break;
        case PROP_MAX_MASTER:
            encodeAppUnsigned(w, r->maxMaster);
            break;
        case PROP_MAX_INFO_FRAMES:
            encodeAppUnsigned(w, r->maxInfoFrames);
            break;
        case PROP_APDU_LENGTH:
            encodeAppUnsigned(w, r->apduLength);
            break;
        case PROP_NETWORK_NUMBER:
            encodeAppUnsigned(w, r->networkNumber);
            break;
        case PROP_NETWORK_NUMBER_QUALITY:
            encodeAppEnumerated(w, r->quality);
            break;
        case PROP_LINK_SPEED:
            encodeAppReal(w, r->linkSpeed);
            break;
        case PROP_BACNET_IP_MODE:
            encodeAppEnumerated(w, 0);  // normal: never a BBMD or foreign device
            break;
        case PROP_IP_ADDRESS:
            encodeValue(w, octets(r->ipAddress.data(), 4));
            break;
        case PROP_BACNET_IP_UDP_PORT:
            encodeAppUnsigned(w, r->udpPort);
            break;
        case PROP_IP_SUBNET_MASK:
            encodeValue(w, octets(r->subnetMask.data(), 4));
            break;
        case PROP_IP_DEFAULT_GATEWAY:
            encodeValue(w, octets(r->gateway.data(), 4));
            break;
        case PROP_BBMD_ACCEPT_FD_REGISTRATIONS:
            encodeAppBoolean(w, r->acceptFdRegistrations);
            break;
        case PROP_BBMD_BROADCAST_DISTRIBUTION_TABLE:
            w.bytes(r->bdt);
            break;
        case PROP_BBMD_FOREIGN_DEVICE_TABLE:
            w.bytes(r->fdt);
            break;
        case PROP_FD_BBMD_ADDRESS:
            w.bytes(r->fdBbmdAddress);
            break;
        case PROP_FD_SUBSCRIPTION_LIFETIME:
            encodeAppUnsigned(w, r->fdSubscriptionLifetime);
            break;
        default:  // the BACnet/IPv6 and ZigBee details: this node has no such port
            return rp_error(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
    return rp_finish(rp, w);
}

// Expects to be called through Device_Write_Property, which has already checked an object name for
// printable characters and duplicates; here a name is merely checked as text and stored.
bool Network_Port_Write_Property(BACNET_WRITE_PROPERTY_DATA* wp) {
    PortRecord* r = wp ? port(wp->object_instance) : nullptr;
    if (!r) return wp ? wp_error(wp, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT) : false;
    const int p = static_cast<int>(wp->object_property);
    if (!property_list_member(kRequired, p) && !property_list_member(optionalOf(r->networkType), p)) {
        return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
    const bool mstp = r->networkType == PORT_TYPE_MSTP;
    // The order settles the error: a property the type lacks was refused above as unknown, while
    // one it has but does not let a client write is denied here. Link speed and MAC address are
    // writable on MS/TP ports alone.
    if (!property_list_member(writableOf(r->networkType), p) ||
        ((p == PROP_LINK_SPEED || p == PROP_MAC_ADDRESS) && !mstp)) {
        return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    }
    if (wp->array_index != BACNET_ARRAY_ALL) {
        return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    }
    // A negative length becomes 0 and one above MAX_APDU is cut to it, so the conversion to size_t
    // cannot wrap.
    const std::span<const uint8_t> raw(
        wp->application_data, static_cast<size_t>(std::clamp(wp->application_data_len, 0, int(MAX_APDU))));
    // Constructed values are taken first, as raw bytes, because wp_value below accepts a single
    // application value and nothing else.
    switch (wp->object_property) {
        case PROP_BBMD_BROADCAST_DISTRIBUTION_TABLE:
        case PROP_BBMD_FOREIGN_DEVICE_TABLE:
        case PROP_FD_BBMD_ADDRESS: {
            if (!wellFormed(raw)) return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
            auto& field = p == PROP_FD_BBMD_ADDRESS             ? r->fdBbmdAddress
                          : p == PROP_BBMD_FOREIGN_DEVICE_TABLE ? r->fdt
                                                                : r->bdt;
            // Reached after the whole input has passed, so a refused write leaves the old bytes in
            // place.
            field.assign(raw.begin(), raw.end());
            return true;
        }
        default:
            break;
    }
    // Empty unless the data is exactly one application value. The helpers below take the optional
    // as it is, so it is not tested here.
    const auto value = wp_value(wp);
    uint64_t n = 0;
    switch (wp->object_property) {
        case PROP_OBJECT_NAME:
            return portText(wp, r->name, value);
        case PROP_DESCRIPTION:
            return portText(wp, r->description, value);
        // Applied at once as the Device's are (the node never takes ReinitializeDevice, which would
        // activate pending changes): kept, handed to the datalink, shown here without a change pending.
        case PROP_MAX_MASTER:
            // Masters are 0..127.
            if (!portUnsigned(wp, value, 0, 127, n)) return false;
            // n is at most 127, so one byte holds it. The record is not touched here: the new
            // limit returns through network_port_mstp_limits_applied, and a refusal leaves the old
            // one showing.
            return Device_Write_MSTP_Limits(wp, static_cast<uint8_t>(n), std::nullopt);
        case PROP_MAX_INFO_FRAMES:
            // At least one frame per token, or the node could never send.
            if (!portUnsigned(wp, value, 1, 127, n)) return false;
            return Device_Write_MSTP_Limits(wp, std::nullopt, static_cast<uint8_t>(n));
        case PROP_LINK_SPEED: {
            const auto* f = wp_expect<float>(wp, value);
            if (!f) return false;
            // An exact match is required: 38400 is accepted, 38401 is out of range.
            if (std::find(std::begin(kLinkSpeeds), std::end(kLinkSpeeds), *f) == std::end(kLinkSpeeds)) {
                return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
            }
            r->linkSpeed = *f;
            r->changesPending = true;
            return true;
        }
        case PROP_MAC_ADDRESS: {
            const auto* o = wp_expect<OctetString>(wp, value);
            if (!o) return false;
            // Only MS/TP ports get this far, and an MS/TP station address is one byte.
            if (o->value.size() != 1)
                return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
            r->mac = o->value;
            r->changesPending = true;
            return true;
        }
        case PROP_BBMD_ACCEPT_FD_REGISTRATIONS: {
            // Stored only: the datalink answers every registration with its NAK.
            const auto* b = wp_expect<bool>(wp, value);
            if (!b) return false;
            r->acceptFdRegistrations = *b;
            return true;
        }
        case PROP_FD_SUBSCRIPTION_LIFETIME:
            if (!portUnsigned(wp, value, 0, 65535, n)) return false;
            r->fdSubscriptionLifetime = static_cast<uint32_t>(n);
            return true;
        // A property added to a writable list without a case in this switch ends here and is
        // denied.
        default:
            return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    }
}

}  // namespace bacnet
