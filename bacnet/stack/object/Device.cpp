/*
 * Implements the node's Device object: its properties, its start-up and the timer tick of the
 * objects. Values live in the DeviceData of the shared StackContext, and the clock, the object
 * list and the supported services are worked out when read. A read or write first checks that the
 * property is listed and the array index allowed, then a switch encodes or stores the value.
 * Device_Init installs the object table that the later walks use and resets the object name, so a
 * name of one's own has to be set after it.
 */
#include "bacnet/stack/object/Device.h"

#include <ctime>

#include "bacnet/stack/StackContext.h"
#include "bacnet/stack/object/Routing.h"
#include "bacnet/stack/service/Cov.h"
#include "bacnet/stack/service/Dispatch.h"

namespace bacnet {

namespace {

// Looked up again at each call; the setters, the property handlers and start-up all work on this
// one shared record.
DeviceData& dev() { return StackContext::Instance().device; }

// Ended by -1, as the list walkers expect. Reads and writes refuse a property found neither here
// nor in kOptional before they reach their switch, so a new property needs an entry as well as a
// case.
const int kRequired[] = {PROP_OBJECT_IDENTIFIER,
                         PROP_OBJECT_NAME,
                         PROP_OBJECT_TYPE,
                         PROP_SYSTEM_STATUS,
                         PROP_VENDOR_NAME,
                         PROP_VENDOR_IDENTIFIER,
                         PROP_MODEL_NAME,
                         PROP_FIRMWARE_REVISION,
                         PROP_APPLICATION_SOFTWARE_VERSION,
                         PROP_PROTOCOL_VERSION,
                         PROP_PROTOCOL_REVISION,
                         PROP_PROTOCOL_SERVICES_SUPPORTED,
                         PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED,
                         PROP_OBJECT_LIST,
                         PROP_MAX_APDU_LENGTH_ACCEPTED,
                         PROP_SEGMENTATION_SUPPORTED,
                         PROP_APDU_TIMEOUT,
                         PROP_NUMBER_OF_APDU_RETRIES,
                         PROP_DEVICE_ADDRESS_BINDING,
                         PROP_DATABASE_REVISION,
                         -1};
const int kOptional[] = {PROP_MAX_MASTER,
                         PROP_MAX_INFO_FRAMES,
                         PROP_DESCRIPTION,
                         PROP_LOCAL_TIME,
                         PROP_UTC_OFFSET,
                         PROP_LOCAL_DATE,
                         PROP_DAYLIGHT_SAVINGS_STATUS,
                         PROP_LOCATION,
                         PROP_ACTIVE_COV_SUBSCRIPTIONS,
                         PROP_SERIAL_NUMBER,
                         PROP_TIME_OF_DEVICE_RESTART,
                         PROP_LAST_RESTART_REASON,
                         -1};
// The Device has no proprietary properties, but the list still needs its -1 so that a caller can
// walk it.
const int kProprietary[] = {-1};

// One bit for each object type that the claimed Protocol_Revision defines (0..64 at revision 28).
constexpr unsigned kObjectTypesBits = 65;
// The highest bit in the two tables below is 48, hence 49 bits.
constexpr unsigned kServicesBits = 49;

// The bit of Protocol_Services_Supported for each confirmed and unconfirmed service choice.
constexpr uint8_t kConfirmedBit[MAX_BACNET_CONFIRMED_SERVICE] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
    17, 18, 19, 20, 21, 22, 23, 24, 25, 35, 37, 38, 39, 41, 42, 44, 45};
// Both tables share one numbering and no bit occurs in both. Confirmed choices 0 to 25 keep their
// own number; 26 to 34 belong to unconfirmed services, so confirmed choice 26 moves on to bit 35.
constexpr uint8_t kUnconfirmedBit[MAX_BACNET_UNCONFIRMED_SERVICE] = {26, 27, 28, 29, 30, 31, 32, 33,
                                                                     34, 36, 40, 43, 46, 47, 48};

// A default-constructed one is also the answer for an unreadable clock: offset 0 and no summer
// time beside the unspecified date and time.
struct LocalClock {
    BacnetDate date;
    BacnetTime time;
    int utcOffsetMinutes = 0;
    bool dst = false;
};

// The wall clock in 64-bit time (this file is built with it whatever the rest is: gw_time64_sources);
// a clock that cannot be read gives an unspecified date and time, not 1970-01-01.
LocalClock readClock() {
    timespec ts{};
    tm local{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || localtime_r(&ts.tv_sec, &local) == nullptr) {
        return {};
    }
    LocalClock c;
    // The C library counts years from 1900 and months from 0, and has Sunday as 0 where BACnet has
    // 7; Monday to Saturday are 1 to 6 in both.
    c.date = BacnetDate{static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint8_t>(local.tm_mon + 1),
                        static_cast<uint8_t>(local.tm_mday),
                        static_cast<uint8_t>(local.tm_wday == 0 ? 7 : local.tm_wday)};
    // BACnet time ends in hundredths of a second, each 10,000,000 ns: 987,654,321 ns gives 98.
    c.time = BacnetTime{static_cast<uint8_t>(local.tm_hour), static_cast<uint8_t>(local.tm_min),
                        static_cast<uint8_t>(local.tm_sec), static_cast<uint8_t>(ts.tv_nsec / 10000000)};
    // Minutes from local standard time to UTC, west of Greenwich positive; summer time is not part of it.
    const long standardOffset = local.tm_gmtoff - (local.tm_isdst > 0 ? 3600 : 0);
    // tm_gmtoff counts seconds east of UTC, so the sign is turned. Central Europe in summer has
    // 7200, less 3600 for summer time, which gives -60; New York in winter has -18000, which gives
    // 300.
    c.utcOffsetMinutes = static_cast<int>(-standardOffset / 60);
    c.dst = local.tm_isdst > 0;
    return c;
}

// The limit itself is already too long: with 64, at most 63 bytes are taken. A null or overlong
// text leaves the field as it was. The length is explicit, so text needs no terminating zero.
bool setText(std::string& field, const char* text, size_t length, size_t limit) {
    if (!text || length >= limit) {
        return false;
    }
    field.assign(text, length);
    return true;
}

}  // namespace

// The table must be set before the loop, which walks it through Device_Object_Table. The name is
// assigned directly and does not count as a database change.
void Device_Init(object_functions_t* object_table) {
    dev().objectName = "SimpleServer";
    Device_Object_Table_Set(object_table);
    for (auto* f = Device_Object_Table(); f->Object_Type < MAX_OBJECT_TYPE; ++f) {
        // Object_Init is optional; the Device's own record names none.
        if (f->Object_Init) {
            f->Object_Init();
        }
    }
    dev().reinitializeState = 255;
    // One reading serves both fields, so the restart date and time belong to the same moment.
    const LocalClock c = readClock();
    dev().restartDate = c.date;
    dev().restartTime = c.time;
}

// With routing on, the number comes from the routing code and dev().instance is not consulted. The
// validity check, the name lookup and the Object_Identifier read all go through here, so they
// agree on which device is meant.
uint32_t Device_Object_Instance_Number() {
    return Routing_Enabled() ? Routed_Device_Object_Instance_Number() : dev().instance;
}

// Numbers above BACNET_MAX_INSTANCE are refused. Setting the present number again succeeds without
// raising the database revision, which tells clients that something changed.
bool Device_Set_Object_Instance_Number(uint32_t object_id) {
    if (object_id > BACNET_MAX_INSTANCE) {
        return false;
    }
    if (dev().instance != object_id) {
        dev().instance = object_id;
        Device_Inc_Database_Revision();
    }
    return true;
}

bool Device_Valid_Object_Instance_Number(uint32_t object_id) {
    return object_id == Device_Object_Instance_Number();
}

unsigned Device_Count() { return 1; }

// There is one Device object, so any index leads to it.
uint32_t Device_Index_To_Instance(unsigned /*index*/) { return Device_Object_Instance_Number(); }

// On a foreign instance or a null pointer the caller's string is left untouched.
bool Device_Object_Name(uint32_t object_instance, BACNET_CHARACTER_STRING* object_name) {
    if (object_instance != Device_Object_Instance_Number() || !object_name) {
        return false;
    }
    *object_name = Utf8String(dev().objectName);
    return true;
}

// Takes a zero-terminated name of at most 63 bytes. As with the instance number, only a real
// change raises the database revision.
bool Device_Object_Name_ANSI_Init(const char* object_name) {
    if (!object_name) {
        return false;
    }
    std::string name(object_name);
    if (name.size() >= 64) {
        return false;
    }
    if (name != dev().objectName) {
        dev().objectName = std::move(name);
        Device_Inc_Database_Revision();
    }
    return true;
}

// This and the setters below replace a text without raising the database revision. They return
// false, and keep the old text, when setText refuses the new one.
bool Device_Set_Description(const char* text, size_t length) {
    return setText(dev().description, text, length, 64);
}
bool Device_Set_Location(const char* text, size_t length) {
    return setText(dev().location, text, length, 64);
}
bool Device_Set_Model_Name(const char* text, size_t length) {
    return setText(dev().modelName, text, length, 32);
}
bool Device_Set_Firmware_Revision(const char* text, size_t length) {
    return setText(dev().firmwareRevision, text, length, 16);
}
bool Device_Set_Application_Software_Version(const char* text, size_t length) {
    return setText(dev().applicationSoftwareVersion, text, length, 16);
}
void Device_Set_Vendor_Identifier(uint16_t vendor_id) { dev().vendorIdentifier = vendor_id; }
bool Device_Set_Vendor_Name(const char* text, size_t length) {
    return setText(dev().vendorName, text, length, 1470);
}
uint16_t Device_Vendor_Identifier() { return dev().vendorIdentifier; }
void Device_Inc_Database_Revision() { ++dev().databaseRevision; }
uint32_t Device_Database_Revision() { return dev().databaseRevision; }

// A caller may pass null for a list it does not want. The arrays are constants that live as long
// as the program, so the pointers stay valid.
void Device_Property_Lists(const int** required, const int** optional, const int** proprietary) {
    if (required) *required = kRequired;
    if (optional) *optional = kOptional;
    if (proprietary) *proprietary = kProprietary;
}

// A confirmed service is reported only if the APDU layer supports it and
// Routed_Device_Service_Approval returns 0 for it; an unconfirmed one needs just the APDU layer.
// The tables turn the service choice into its bit.
BitString Device_Services_Supported() {
    BitString bits(kServicesBits);
    for (unsigned s = 0; s < MAX_BACNET_CONFIRMED_SERVICE; ++s) {
        const auto service = static_cast<BACNET_CONFIRMED_SERVICE>(s);
        if (apdu_service_supported_confirmed(service) &&
            Routed_Device_Service_Approval(service, 0, nullptr, 0) == 0) {
            bits.set(kConfirmedBit[s], true);
        }
    }
    for (unsigned s = 0; s < MAX_BACNET_UNCONFIRMED_SERVICE; ++s) {
        if (apdu_service_supported_unconfirmed(static_cast<BACNET_UNCONFIRMED_SERVICE>(s))) {
            bits.set(kUnconfirmedBit[s], true);
        }
    }
    return bits;
}

// Object_List is answered first because it is the one array here; every other property then
// refuses an array index. Values are encoded through one Writer, and rp_finish at the end closes
// the reply.
int Device_Read_Property_Local(BACNET_READ_PROPERTY_DATA* rpdata) {
    if (!rpdata) {
        return BACNET_STATUS_ERROR;
    }
    const DeviceData& d = dev();
    const auto property = rpdata->object_property;
    if (property == PROP_OBJECT_LIST) {
        if (rpdata->array_index != BACNET_ARRAY_ALL) {
            // For an indexed read the callback looks up just the element asked for, without
            // building the whole list.
            return rp_encode_array(rpdata, Device_Object_List_Count(), [](Writer& w, unsigned i) {
                BACNET_OBJECT_TYPE type = OBJECT_NONE;
                uint32_t instance = 0;
                Device_Object_List_Identifier(i, &type, &instance);
                encodeAppObjectId(w, type, instance);
            });
        }
        // The whole list in one walk of each type's sorted list.
        const std::vector<ObjectId> list = Device_Object_List();
        // The callback's index counts from 1 and the vector from 0, so element 1 is list[0].
        return rp_encode_array(rpdata, static_cast<unsigned>(list.size()), [&list](Writer& w, unsigned i) {
            encodeAppObjectId(w, list[i - 1].type, list[i - 1].instance);
        });
    }
    if (!property_list_member(kRequired, property) && !property_list_member(kOptional, property)) {
        return rp_error(rpdata, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
    if (rpdata->array_index != BACNET_ARRAY_ALL) {
        return rp_error(rpdata, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    }
    Writer w = rp_writer(rpdata);
    switch (property) {
        case PROP_OBJECT_IDENTIFIER:
            // Goes through the function rather than d.instance, so that a routed device reports
            // its own number.
            encodeAppObjectId(w, OBJECT_DEVICE, Device_Object_Instance_Number());
            break;
        case PROP_OBJECT_TYPE:
            encodeAppEnumerated(w, OBJECT_DEVICE);
            break;
        case PROP_OBJECT_NAME:
            encodeAppCharacterString(w, Utf8String(d.objectName));
            break;
        case PROP_SYSTEM_STATUS:
            encodeAppEnumerated(w, d.systemStatus);
            break;
        case PROP_VENDOR_NAME:
            encodeAppCharacterString(w, Utf8String(d.vendorName));
            break;
        case PROP_VENDOR_IDENTIFIER:
            encodeAppUnsigned(w, d.vendorIdentifier);
            break;
        case PROP_MODEL_NAME:
            encodeAppCharacterString(w, Utf8String(d.modelName));
            break;
        case PROP_FIRMWARE_REVISION:
            encodeAppCharacterString(w, Utf8String(d.firmwareRevision));
            break;
        case PROP_APPLICATION_SOFTWARE_VERSION:
            encodeAppCharacterString(w, Utf8String(d.applicationSoftwareVersion));
            break;
        case PROP_PROTOCOL_VERSION:
            encodeAppUnsigned(w, BACNET_PROTOCOL_VERSION);
            break;
        case PROP_PROTOCOL_REVISION:
            encodeAppUnsigned(w, BACNET_PROTOCOL_REVISION);
            break;
        case PROP_PROTOCOL_SERVICES_SUPPORTED:
            encodeAppBitString(w, Device_Services_Supported());
            break;
        case PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED: {
            BitString types(kObjectTypesBits);
            for (auto* f = Device_Object_Table(); f->Object_Type < MAX_OBJECT_TYPE; ++f) {
                // The bit follows from the record alone, so a type with no instances at present is
                // still reported as supported.
                types.set(f->Object_Type, true);
            }
            encodeAppBitString(w, types);
            break;
        }
        case PROP_MAX_APDU_LENGTH_ACCEPTED: {
            auto link = StackContext::Instance().datalink;
            // Before a datalink is set, the stack's own MAX_APDU stands in for the link's limit.
            encodeAppUnsigned(w, link ? link->maxApdu() : MAX_APDU);
            break;
        }
        case PROP_SEGMENTATION_SUPPORTED:
            encodeAppEnumerated(w, SEGMENTATION_NONE);
            break;
        case PROP_APDU_TIMEOUT:
            encodeAppUnsigned(w, d.apduTimeout);
            break;
        case PROP_NUMBER_OF_APDU_RETRIES:
            encodeAppUnsigned(w, d.apduRetries);
            break;
        case PROP_DEVICE_ADDRESS_BINDING:
            break;  // the node keeps no bindings: an empty list
        case PROP_DATABASE_REVISION:
            encodeAppUnsigned(w, d.databaseRevision);
            break;
        case PROP_MAX_INFO_FRAMES:
        case PROP_MAX_MASTER: {
            // A token-passing datalink's own values, as it runs now.
            auto link = StackContext::Instance().datalink;
            // Without a datalink, or with one that passes no token, there are no running limits
            // and the values kept in DeviceData are reported instead.
            const auto running = link ? link->masterLimits() : std::nullopt;
            const MasterLimits limits = running.value_or(MasterLimits{d.maxMaster, d.maxInfoFrames});
            encodeAppUnsigned(w, property == PROP_MAX_MASTER ? limits.maxMaster : limits.maxInfoFrames);
            break;
        }
        case PROP_DESCRIPTION:
            encodeAppCharacterString(w, Utf8String(d.description));
            break;
        case PROP_LOCATION:
            encodeAppCharacterString(w, Utf8String(d.location));
            break;
        case PROP_SERIAL_NUMBER:
            encodeAppCharacterString(w, Utf8String(d.serialNumber));
            break;
        case PROP_LOCAL_TIME:
            // Local_Time and Local_Date each read the clock anew, so two reads around midnight can
            // fall on different days.
            encodeAppTime(w, readClock().time);
            break;
        case PROP_LOCAL_DATE:
            encodeAppDate(w, readClock().date);
            break;
        case PROP_UTC_OFFSET:
            // A written offset takes precedence over the one derived from the clock's zone.
            encodeAppSigned(w, d.utcOffsetMinutes.value_or(readClock().utcOffsetMinutes));
            break;
        case PROP_DAYLIGHT_SAVINGS_STATUS:
            encodeAppBoolean(w, readClock().dst);
            break;
        case PROP_ACTIVE_COV_SUBSCRIPTIONS:
            encodeActiveCovSubscriptions(w);
            break;
        case PROP_TIME_OF_DEVICE_RESTART:
            // BACnetTimeStamp, the dateTime choice.
            encodeOpeningTag(w, 2);
            encodeAppDate(w, d.restartDate);
            encodeAppTime(w, d.restartTime);
            encodeClosingTag(w, 2);
            break;
        case PROP_LAST_RESTART_REASON:
            encodeAppEnumerated(w, d.lastRestartReason);
            break;
        default:
            // Reached only by a property that is listed but has no case above.
            return rp_error(rpdata, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
    return rp_finish(rpdata, w);
}

namespace {

// Covers the objects of whichever device is selected at the moment; Device_Timer does the
// selecting when routing is on.
void timersOfCurrentDevice(uint16_t milliseconds) {
    for (auto* f = Device_Object_Table(); f->Object_Type < MAX_OBJECT_TYPE; ++f) {
        // A timer needs an instance number, which only the count and the index function together
        // can supply, so a record lacking one of the three is skipped.
        if (!f->Object_Timer || !f->Object_Count || !f->Object_Index_To_Instance) {
            continue;
        }
        const unsigned n = f->Object_Count();
        for (unsigned i = 0; i < n; ++i) {
            f->Object_Timer(f->Object_Index_To_Instance(i), milliseconds);
        }
    }
}

}  // namespace

// Without routing there is a single pass. With it, each routed device is selected in turn and gets
// the same number of milliseconds.
void Device_Timer(uint16_t milliseconds) {
    if (!Routing_Enabled()) {
        timersOfCurrentDevice(milliseconds);
        return;
    }
    const uint16_t before = Get_Routed_Device_Object_Index();
    for (uint16_t i = 0; i < Routed_Device_Count(); ++i) {
        Set_Routed_Device_Object_Index(i);
        timersOfCurrentDevice(milliseconds);
    }
    // The selection is shared state that other calls rely on. Left out, they would go on working
    // with the last routed device.
    Set_Routed_Device_Object_Index(before);
}

namespace {

// A text the Device keeps: character set 0, shorter than limit bytes.
bool writeDeviceText(BACNET_WRITE_PROPERTY_DATA* wp, const std::optional<BacnetValue>& value,
                     std::string& field, size_t limit) {
    // The rule takes the longest length allowed, while limit is the first one refused: 64 becomes
    // 63. When no text comes back, the field keeps its old value.
    const std::string* text = wp_text(wp, value, WpTextRules{limit - 1});
    if (!text) return false;
    field = *text;
    return true;
}

// Stores an unsigned write within low..high into out.
template <class T>
bool writeUnsigned(BACNET_WRITE_PROPERTY_DATA* wp, const std::optional<BacnetValue>& value, uint64_t low,
                   uint64_t high, T& out) {
    const auto n = wp_unsigned(wp, value, low, high);
    if (!n) return false;
    // The cast would cut off larger numbers, so high must fit T, as 0xFFFF does for the 16-bit
    // vendor identifier. A refused value leaves out unchanged.
    out = static_cast<T>(*n);
    return true;
}

constexpr int64_t kMaxUtcOffsetMinutes = 24 * 60;
constexpr uint32_t kLastDefinedRestartReason = 8;  // activate-changes
constexpr uint32_t kFirstVendorRestartReason = 64;

// Time_Of_Device_Restart as it is read: the dateTime choice of a time stamp, date then time.
bool writeRestartTime(BACNET_WRITE_PROPERTY_DATA* wp, DeviceData& d) {
    if (wp->application_data_len <= 0) {
        return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    }
    Reader r(std::span<const uint8_t>(wp->application_data, static_cast<size_t>(wp->application_data_len)));
    // Context tag 2 encloses the value here just as it does in the read, so what a client has read
    // can be written back unchanged.
    if (!r.readOpening(2)) {
        return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
    }
    const auto date = decodeApp<BacnetDate>(r);
    const auto time = date ? decodeApp<BacnetTime>(r) : std::nullopt;
    // Bytes after the closing tag are refused too: the value must fill the data exactly.
    if (!date || !time || !r.readClosing(2) || !r.atEnd()) {
        return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
    }
    // Both are stored only after the whole value has been decoded, so a malformed write never
    // leaves a new date beside an old time.
    d.restartDate = *date;
    d.restartTime = *time;
    return true;
}

}  // namespace

// The function is called by Device_Write_MSTP_Limits with the values to keep; an empty one makes
// it skip that step.
void Device_MSTP_Limits_Store_Set(mstp_limits_store_function store) {
    StackContext::Instance().mstpLimitsStore = std::move(store);
}

// An absent value means that limit stays as it is. The steps run in order: check against the
// station address, store, hand over to the datalink, then update DeviceData and the network port.
// An error at one step ends the write before the following ones.
bool Device_Write_MSTP_Limits(BACNET_WRITE_PROPERTY_DATA* wp, std::optional<uint8_t> maxMaster,
                              std::optional<uint8_t> maxInfoFrames) {
    StackContext& ctx = StackContext::Instance();
    const auto link = ctx.datalink;
    // masterLimits() has a value only on a token-passing link. On others the address check and the
    // request are left out, and the limits are just stored and kept.
    const bool tokenPassing = link && link->masterLimits();
    if (tokenPassing && maxMaster) {
        // Max_Master is the highest address a master may have: this station above it would poll the
        // addresses up to it for ever, and the other masters would never get the token again.
        const BacnetAddress me = link->myAddress();
        // Station 12 refuses a Max_Master of 10 but accepts 12, its own address. The comparison
        // needs a one-byte MAC.
        if (me.mac_len == 1 && *maxMaster < me.mac[0]) {
            return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        }
    }
    // Storing comes before the running values change, so a failed store leaves the datalink and
    // DeviceData as they were.
    if (ctx.mstpLimitsStore && !ctx.mstpLimitsStore(maxMaster, maxInfoFrames)) {
        return wp_error(wp, ERROR_CLASS_DEVICE, ERROR_CODE_OPERATIONAL_PROBLEM);
    }
    // The datalink takes them at its next token.
    if (tokenPassing && !link->requestMasterLimits(maxMaster, maxInfoFrames)) {
        return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    }
    DeviceData& d = dev();
    d.maxMaster = maxMaster.value_or(d.maxMaster);
    d.maxInfoFrames = maxInfoFrames.value_or(d.maxInfoFrames);
    network_port_mstp_limits_applied(maxMaster, maxInfoFrames);
    return true;
}

// Property_List is let through although it is in neither list, so that a write to it ends in the
// default case as write access denied rather than unknown property.
bool Device_Write_Property_Local(BACNET_WRITE_PROPERTY_DATA* wp) {
    if (!wp) {
        return false;
    }
    const auto property = wp->object_property;
    if (!property_list_member(kRequired, property) && !property_list_member(kOptional, property) &&
        property != PROP_PROPERTY_LIST) {
        return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
    // The two arrays may carry an index; they too go on to the default case and are denied there.
    if (wp->array_index != BACNET_ARRAY_ALL && property != PROP_OBJECT_LIST &&
        property != PROP_PROPERTY_LIST) {
        return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    }
    // Decoded once for all cases. Each case then checks the type it needs and returns false, with
    // nothing stored, when the value does not match.
    const auto value = wp_value(wp);
    DeviceData& d = dev();
    switch (property) {
        case PROP_OBJECT_IDENTIFIER: {
            const auto* id = wp_expect<ObjectId>(wp, value);
            if (!id) return false;
            // The setter checks the range and raises the database revision on a change; a number
            // above the maximum and an identifier of another object type give the same error.
            if (id->type != OBJECT_DEVICE || !Device_Set_Object_Instance_Number(id->instance)) {
                return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
            }
            return true;
        }
        case PROP_OBJECT_NAME: {
            // The old name has to be copied, since the write overwrites it in place; the
            // comparison then keeps an identical name from raising the revision.
            const std::string before = d.objectName;
            if (!writeDeviceText(wp, value, d.objectName, 64)) return false;
            if (before != d.objectName) Device_Inc_Database_Revision();
            return true;
        }
        case PROP_DESCRIPTION:
            return writeDeviceText(wp, value, d.description, 64);
        case PROP_LOCATION:
            return writeDeviceText(wp, value, d.location, 64);
        case PROP_MODEL_NAME:
            return writeDeviceText(wp, value, d.modelName, 32);
        case PROP_SYSTEM_STATUS: {
            const auto* e = wp_expect<Enumerated>(wp, value);
            if (!e) return false;
            if (e->value > 5) {  // operational .. backup-in-progress
                return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
            }
            d.systemStatus = static_cast<uint8_t>(e->value);
            return true;
        }
        case PROP_VENDOR_IDENTIFIER:
            return writeUnsigned(wp, value, 0, 0xFFFF, d.vendorIdentifier);
        case PROP_APDU_TIMEOUT:
            return writeUnsigned(wp, value, 0, 0xFFFFFFFFu, d.apduTimeout);
        case PROP_NUMBER_OF_APDU_RETRIES:
            return writeUnsigned(wp, value, 0, 0xFF, d.apduRetries);
        case PROP_MAX_MASTER: {
            // Masters are 0..127.
            const auto n = wp_unsigned(wp, value, 0, 127);
            // The range check makes the cast to a byte lossless, and nullopt leaves
            // Max_Info_Frames alone.
            return n && Device_Write_MSTP_Limits(wp, static_cast<uint8_t>(*n), std::nullopt);
        }
        case PROP_MAX_INFO_FRAMES: {
            // At least one frame per token, or the node could never send.
            const auto n = wp_unsigned(wp, value, 1, 127);
            return n && Device_Write_MSTP_Limits(wp, std::nullopt, static_cast<uint8_t>(*n));
        }
        case PROP_UTC_OFFSET: {
            // Minutes west of UTC, at most a day either way; the clock itself keeps its zone.
            const auto* minutes = wp_expect<int64_t>(wp, value);
            if (!minutes) return false;
            // The limit is 1440 minutes, itself included: -1440 and 1440 pass, 1441 is refused.
            if (*minutes < -kMaxUtcOffsetMinutes || *minutes > kMaxUtcOffsetMinutes) {
                return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
            }
            // From here on reads return this value instead of the offset worked out from the
            // clock.
            d.utcOffsetMinutes = static_cast<int>(*minutes);
            return true;
        }
        case PROP_TIME_OF_DEVICE_RESTART:
            return writeRestartTime(wp, d);
        case PROP_LAST_RESTART_REASON: {
            const auto* reason = wp_expect<Enumerated>(wp, value);
            if (!reason) return false;
            // The defined reasons, then the range left to vendors; the ones between are reserved.
            if ((reason->value > kLastDefinedRestartReason && reason->value < kFirstVendorRestartReason) ||
                reason->value > 0xFF) {
                // So 8 and 64 are accepted, while 9, 63 and 256 are refused. The upper bound also
                // lets the value fit the byte it is stored in.
                return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
            }
            d.lastRestartReason = static_cast<uint8_t>(reason->value);
            return true;
        }
        default:
            // Properties that can be read but not written end here, for example Vendor_Name,
            // Serial_Number, Local_Time and Object_List.
            return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    }
}

}  // namespace bacnet
