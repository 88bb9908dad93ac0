/*
 * Keeps one record per routed device and makes the Device object answer for whichever record is
 * current. Routing_Device_Init empties the table, stores the gateway at index 0 and puts its own
 * functions into the Device's record, so it has to run before other devices are added. For a
 * message, Routed_Device_GetNext finds the addressed records one call at a time and makes each one
 * current; the read, write, name and instance functions then work on that selection. Properties
 * that a device does not keep for itself go on to the Device's local functions. The selection is
 * one shared index, which adding or fetching a record also moves.
 */
#include "bacnet/stack/object/Routing.h"

#include <cstring>
#include <optional>

#include "bacnet/stack/Debug.h"
#include "bacnet/stack/StackContext.h"
#include "bacnet/stack/apdu/Apdu.h"
#include "bacnet/stack/object/Device.h"

namespace bacnet {

namespace {

RoutedDeviceTable& table() { return StackContext::Instance().routed; }
// The index is used without a check here, so whatever sets table().current has to keep it below
// MAX_NUM_DEVICES.
DEVICE_OBJECT_DATA& current() { return table().devices[table().current]; }

// Copies a text that fits (at most size - 1 bytes) and terminates it; refuses a longer one.
template <size_t N>
bool copyText(char (&field)[N], const char* text, size_t length) {
    // A length equal to N is refused too, because the terminator needs a place: a field of 32
    // takes 31 bytes and refuses 32. The test comes before the copy, so a refused text leaves the
    // field as it was.
    if (!text || length >= N) {
        return false;
    }
    std::memcpy(field, text, length);
    field[length] = '\0';
    return true;
}

// Properties each routed device keeps for itself; the others are the gateway's, shared by all.
bool perDevice(BACNET_PROPERTY_ID p) {
    // A property added here also needs its own case in the read and write switches below. Their
    // default branches stand for one particular property each, so without a case it would be read
    // as the database revision and written as the vendor identifier.
    switch (p) {
        case PROP_OBJECT_IDENTIFIER:
        case PROP_OBJECT_NAME:
        case PROP_DESCRIPTION:
        case PROP_LOCATION:
        case PROP_MODEL_NAME:
        case PROP_APPLICATION_SOFTWARE_VERSION:
        case PROP_VENDOR_IDENTIFIER:
        case PROP_VENDOR_NAME:
        case PROP_SERIAL_NUMBER:
        case PROP_DATABASE_REVISION:
            return true;
        default:
            return false;
    }
}

// A text property of the record written by a client: a character string in character set 0 that fits.
template <size_t N>
bool writeText(BACNET_WRITE_PROPERTY_DATA* wp, const std::optional<BacnetValue>& value, char (&field)[N]) {
    // The limit N - 1 is the same as copyText's, so a text that is too long fails in wp_text,
    // which sets the error for the client; copyText sets none.
    const std::string* text = wp_text(wp, value, WpTextRules{N - 1});
    return text && copyText(field, text->data(), text->size());
}

// Another record in use that answers as the instance.
std::optional<uint16_t> deviceAnsweringAs(uint32_t instance) {
    const auto& t = table();
    for (uint16_t i = 0; i < t.count && i < MAX_NUM_DEVICES; ++i) {
        // The current record is skipped so that a device may be written its own instance again,
        // and freed records are skipped so that their instances can be reused.
        if (i != t.current && t.devices[i].object_instance == instance && !Routed_Device_Is_Freed(i)) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace

void Routing_Device_Init(uint32_t gateway_instance) {
    auto& t = table();
    // Starting from an empty table is what gives the gateway index 0, the index that the dispatch
    // and approval functions below treat as the gateway.
    t = RoutedDeviceTable{};
    t.routing = true;
    BACNET_CHARACTER_STRING name;
    Device_Object_Name(Device_Object_Instance_Number(), &name);
    const DeviceData& gateway = StackContext::Instance().device;
    Add_Routed_Device(gateway_instance, &name, gateway.description.c_str());
    t.current = 0;
    // The functions go into the first record of the active table, so that record has to be the
    // Device's, and a table made active later does not have them. The record's other functions
    // stay in place.
    object_functions_t* device = Device_Object_Table();
    device->Object_Index_To_Instance = Routed_Device_Index_To_Instance;
    device->Object_Valid_Instance = Routed_Device_Valid_Object_Instance_Number;
    device->Object_Name = Routed_Device_Name;
    device->Object_Read_Property = Routed_Device_Read_Property_Local;
    device->Object_Write_Property = Routed_Device_Write_Property_Local;
}

// Leaves the new record current, so the setters that follow fill it in. A caller that was working
// on another device has to select that one again. A full table gives ROUTED_DEVICE_NONE and leaves
// the selection alone.
uint16_t Add_Routed_Device(uint32_t instance, const BACNET_CHARACTER_STRING* name, const char* description) {
    auto& t = table();
    if (t.count >= MAX_NUM_DEVICES) {
        return ROUTED_DEVICE_NONE;
    }
    // The old count is the new index: with two records in use the next one gets index 2 and the
    // count becomes 3.
    const uint16_t index = t.count++;
    t.current = index;
    DEVICE_OBJECT_DATA& d = t.devices[index];
    d.object_type = OBJECT_DEVICE;
    d.object_instance = instance;
    if (!name) {
        // The length is that of the literal without its terminator, so it has to change together
        // with the text.
        copyText(d.object_name, "No Name", 7);
    } else if (name->encoding == CHARACTER_UTF8) {
        copyText(d.object_name, name->value.data(), name->value.size());
    }
    if (!description) {
        copyText(d.description, "No Descr", 8);
    } else {
        copyText(d.description, description, std::strlen(description));
    }
    d.database_revision = 0;
    d.reinitialize_state = 255;
    d.reinitialize_password = nullptr;
    return index;
}

uint16_t Get_Routed_Device_Object_Index() { return table().current; }

bool Set_Routed_Device_Object_Index(uint16_t index) {
    // The bound is the capacity and not the count, which is enough to keep current() inside the
    // array; a refused index leaves the selection unchanged.
    if (index >= MAX_NUM_DEVICES) {
        debug_printf_stderr("Set_Routed_Device_Object_Index: idx(%u) >= MAX_NUM_DEVICES(%u)\n", index,
                            MAX_NUM_DEVICES);
        return false;
    }
    table().current = index;
    return true;
}

// Fetching a record by index also makes it current, so this is not a plain lookup. Index -1 gives
// the current record without moving the selection, and an index outside the records in use gives
// null and moves nothing.
DEVICE_OBJECT_DATA* Get_Routed_Device_Object(int index) {
    auto& t = table();
    if (index == -1) {
        return &current();
    }
    if (index < 0 || index >= t.count) {
        return nullptr;
    }
    t.current = static_cast<uint16_t>(index);
    return &t.devices[index];
}

bool Routing_Enabled() { return table().routing; }
uint16_t Routed_Device_Count() { return table().count; }

uint32_t Routed_Device_Object_Instance_Number() { return current().object_instance; }

// Does not look for another device with the same instance; that is done only when a client writes
// Object_Identifier, so a caller has to keep the instances distinct.
bool Routed_Device_Set_Object_Instance_Number(uint32_t instance) {
    if (instance > BACNET_MAX_INSTANCE) {
        return false;
    }
    current().object_instance = instance;
    ++current().database_revision;
    return true;
}

bool Routed_Device_Set_Object_Name(uint8_t encoding, const char* text, size_t length) {
    // The revision goes up only after the copy has succeeded, so a refused name changes neither
    // field.
    if (encoding != CHARACTER_UTF8 || !copyText(current().object_name, text, length)) {
        return false;
    }
    ++current().database_revision;
    return true;
}

// This setter and the ones below leave the database revision alone, unlike those for the instance
// and the name.
bool Routed_Device_Set_Description(const char* text, size_t length) {
    return copyText(current().description, text, length);
}
bool Routed_Device_Set_Location(const char* text, size_t length) {
    return copyText(current().location, text, length);
}
bool Routed_Device_Set_Serial_Number(const char* text, size_t length) {
    return copyText(current().serial_number, text, length);
}
bool Routed_Device_Set_Model_Name(const char* text, size_t length) {
    return copyText(current().model_name, text, length);
}
bool Routed_Device_Set_Application_Software_Version(const char* text, size_t length) {
    return copyText(current().application_software_version, text, length);
}
void Routed_Device_Set_Vendor_Identifier(uint16_t vendor_id) { current().vendor_identifier = vendor_id; }
bool Routed_Device_Set_Vendor_Name(const char* text) {
    current().vendor_name = text;
    return true;
}

// The index is ignored because the only Device object shown is that of the current record; a walk
// over the object list so gives the device the request is for.
uint32_t Routed_Device_Index_To_Instance(unsigned /*index*/) { return current().object_instance; }

bool Routed_Device_Valid_Object_Instance_Number(uint32_t instance) {
    // Only the device the request is for: naming another routed device's instance must not switch the
    // library to that device (its objects would answer in place of this one's).
    return instance == current().object_instance;
}

bool Routed_Device_Name(uint32_t instance, BACNET_CHARACTER_STRING* name) {
    if (instance != current().object_instance || !name) {
        return false;
    }
    *name = Utf8String(current().object_name);
    return true;
}

int Routed_Device_Read_Property_Local(BACNET_READ_PROPERTY_DATA* rpdata) {
    if (!rpdata) {
        return BACNET_STATUS_ERROR;
    }
    // Shared properties leave before the array check below, since some of them can be arrays and
    // the Device's own function has to see the index.
    if (!perDevice(rpdata->object_property)) {
        return Device_Read_Property_Local(rpdata);
    }
    if (rpdata->array_index != BACNET_ARRAY_ALL) {
        return rp_error(rpdata, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    }
    const DEVICE_OBJECT_DATA& d = current();
    Writer w = rp_writer(rpdata);
    switch (rpdata->object_property) {
        case PROP_OBJECT_IDENTIFIER:
            encodeAppObjectId(w, OBJECT_DEVICE, d.object_instance);
            break;
        case PROP_OBJECT_NAME:
            encodeAppCharacterString(w, Utf8String(d.object_name));
            break;
        case PROP_DESCRIPTION:
            encodeAppCharacterString(w, Utf8String(d.description));
            break;
        case PROP_LOCATION:
            encodeAppCharacterString(w, Utf8String(d.location));
            break;
        case PROP_MODEL_NAME:
            encodeAppCharacterString(w, Utf8String(d.model_name));
            break;
        case PROP_APPLICATION_SOFTWARE_VERSION:
            encodeAppCharacterString(w, Utf8String(d.application_software_version));
            break;
        case PROP_VENDOR_IDENTIFIER:
            encodeAppUnsigned(w, d.vendor_identifier);
            break;
        case PROP_VENDOR_NAME:
            encodeAppCharacterString(w, Utf8String(d.vendor_name));
            break;
        case PROP_SERIAL_NUMBER:
            encodeAppCharacterString(w, Utf8String(d.serial_number));
            break;
        default:  // PROP_DATABASE_REVISION
            encodeAppUnsigned(w, d.database_revision);
            break;
    }
    return rp_finish(rpdata, w);
}

bool Routed_Device_Write_Property_Local(BACNET_WRITE_PROPERTY_DATA* wp) {
    if (!wp) {
        return false;
    }
    // These four are read from the record but are not written here: a write to them is answered by
    // the Device's local function, like one to a shared property.
    if (!perDevice(wp->object_property) || wp->object_property == PROP_VENDOR_NAME ||
        wp->object_property == PROP_SERIAL_NUMBER || wp->object_property == PROP_DATABASE_REVISION ||
        wp->object_property == PROP_APPLICATION_SOFTWARE_VERSION) {
        return Device_Write_Property_Local(wp);
    }
    if (wp->array_index != BACNET_ARRAY_ALL) {
        return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    }
    // An undecodable value stays empty and is judged by the helpers in each case, which set the
    // error themselves; that is why the cases return plain false after a failed helper.
    const auto value = wp_value(wp);
    DEVICE_OBJECT_DATA& d = current();
    switch (wp->object_property) {
        case PROP_OBJECT_IDENTIFIER: {
            const auto* id = wp_expect<ObjectId>(wp, value);
            if (!id) return false;
            if (id->type != OBJECT_DEVICE || id->instance > BACNET_MAX_INSTANCE) {
                return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
            }
            // Two devices answering as one instance would make both unreachable to a client.
            if (const auto other = deviceAnsweringAs(id->instance)) {
                debug_notice(
                    "Object_Identifier of device %u not changed: instance %u is in use by stack index %u\n",
                    d.object_instance, id->instance, *other);
                return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_DUPLICATE_OBJECT_ID);
            }
            d.object_instance = id->instance;
            ++d.database_revision;
            return true;
        }
        case PROP_OBJECT_NAME:
            // The generic name check has passed; the record holds 31 characters.
            if (!writeText(wp, value, d.object_name)) return false;
            // Object_Name and Object_Identifier raise the revision because it tells clients that
            // what they know of the device's objects is out of date. The other writes here do not.
            ++d.database_revision;
            return true;
        case PROP_DESCRIPTION:
            return writeText(wp, value, d.description);
        case PROP_LOCATION:
            return writeText(wp, value, d.location);
        case PROP_MODEL_NAME:
            return writeText(wp, value, d.model_name);
        default: {  // PROP_VENDOR_IDENTIFIER
            // The upper bound makes the cast below lossless: 65535 is stored, while 65536 answers
            // value-out-of-range.
            const auto id = wp_unsigned(wp, value, 0, 0xFFFF);
            if (!id) return false;
            d.vendor_identifier = static_cast<uint16_t>(*id);
            return true;
        }
    }
}

int Routed_Device_Service_Approval(BACNET_CONFIRMED_SERVICE service, int /*argument*/, uint8_t* apdu,
                                   uint8_t invoke_id) {
    // Zero lets the service go on. Only DeviceCommunicationControl for a device other than the
    // gateway is refused, so the addressed device must already be current when this is called.
    if (service != SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL || table().current == 0) {
        return 0;
    }
    if (!apdu) {
        // Without a buffer no reject can be encoded, but the result still has to be non-zero for
        // the caller to see the refusal.
        return 1;
    }
    return reject_encode_apdu(apdu, invoke_id, REJECT_REASON_UNRECOGNIZED_SERVICE);
}

}  // namespace bacnet

namespace bacnet {

namespace {

int dispatchEnd() {
    const int count = table().count;
    // Capping the count at the capacity keeps each index below this end inside the array.
    return count < static_cast<int>(MAX_NUM_DEVICES) ? count : static_cast<int>(MAX_NUM_DEVICES);
}

// Only the first entry of the list counts. The -1 for a missing list can never equal a 16-bit
// network number.
int virtualNetwork(const int DNET_list[]) { return DNET_list ? DNET_list[0] : -1; }

}  // namespace

bool Routed_Device_Is_Freed(int index) {
    if (index <= 0 || index >= dispatchEnd()) {
        return false;  // the gateway is never freed
    }
    const DEVICE_OBJECT_DATA& d = table().devices[index];
    static const BacnetAddress kZero{};
    // Either mark takes a device out of dispatch: the highest instance, or an address that is all
    // zero. The record keeps its place and the count stays, so the indexes of the other devices do
    // not shift. Add_Routed_Device writes no address, so the caller has to fill one in.
    return d.object_instance == BACNET_MAX_INSTANCE || std::memcmp(&d.address, &kZero, sizeof kZero) == 0;
}

bool Routed_Device_Is_Valid_Network(uint16_t dest_net, const int DNET_list[]) {
    return dest_net == 0 || dest_net == BACNET_BROADCAST_NETWORK || virtualNetwork(DNET_list) == dest_net;
}

bool Routed_Device_Address_Lookup(int index, uint8_t address_len, const uint8_t* mac_address) {
    if (index < 0 || index >= dispatchEnd() || address_len > MAX_MAC_LEN ||
        (address_len > 0 && !mac_address)) {
        return false;
    }
    const DEVICE_OBJECT_DATA& d = table().devices[index];
    // Compares only the first address_len bytes, so length 0 matches any record and needs no
    // address. Routed_Device_GetNext compares the lengths itself for the virtual network.
    if (address_len > 0 && std::memcmp(d.address.adr, mac_address, address_len) != 0) {
        return false;
    }
    // The match becomes the current device, which is how a request reaches the right record; a
    // failed lookup leaves the selection as it was.
    table().current = static_cast<uint16_t>(index);
    return true;
}

bool Routed_Device_GetNext(const BACNET_ADDRESS* dest, const int DNET_list[], int* cursor) {
    if (!cursor) {
        return false;
    }
    const int end = dispatchEnd();
    // The cursor moves to the next index to try, or to -1 after the last. With three live devices
    // a broadcast from cursor 0 gives 0, 1 and 2 and leaves 1, 2 and -1, so the last device comes
    // with a true result and a cursor of -1. A caller has to handle the device before it looks at
    // the cursor.
    const auto give = [cursor, end](int found) {
        *cursor = found + 1 < end ? found + 1 : -1;
        return true;
    };
    // The start is saved and the cursor set to -1 before the search, so every way out that does
    // not go through give ends the walk. A cursor above -1 is no promise of another device,
    // because the remaining ones may be freed.
    const int start = *cursor;
    *cursor = -1;
    if (!dest || start < 0 || start >= end) {
        return false;
    }
    if (dest->net == BACNET_BROADCAST_NETWORK) {
        // Everyone, the gateway first, in index order.
        for (int i = start; i < end; ++i) {
            if (!Routed_Device_Is_Freed(i) && Routed_Device_Address_Lookup(i, dest->len, dest->adr)) {
                return give(i);
            }
        }
        return false;
    }
    // Network 0 is kept out of this branch even if the list begins with 0, since it means this
    // node itself.
    if (dest->net != 0 && virtualNetwork(DNET_list) == dest->net) {
        // The gateway is not on the virtual network; an empty address is everyone on it.
        for (int i = start == 0 ? 1 : start; i < end; ++i) {
            if (Routed_Device_Is_Freed(i)) {
                continue;
            }
            const DEVICE_OBJECT_DATA& d = table().devices[i];
            // The length has to be equal here because the lookup would accept a shorter address as
            // a prefix: a one-byte 5 would otherwise match a record whose address is 5, 1.
            if (dest->len != 0 && d.address.len != dest->len) {
                continue;
            }
            if (Routed_Device_Address_Lookup(i, dest->len, dest->adr)) {
                return give(i);
            }
        }
        return false;
    }
    // The lookup with length 0 cannot fail on the address; it is called to make the gateway
    // current. The cursor stays at -1, so the gateway is given once.
    if (dest->net == 0 && end > 0 && Routed_Device_Address_Lookup(0, 0, nullptr)) {
        return true;  // for this node itself: the gateway alone
    }
    return false;
}

}  // namespace bacnet
