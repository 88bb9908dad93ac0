#pragma once

// The routed device table: one process hosts the gateway device (index 0) and up to 500 virtual
// devices behind it. A process-wide current index says which device every library call acts on.

#include <cstddef>
#include <cstdint>

#include "bacnet/stack/Types.h"
#include "bacnet/stack/codec/Codec.h"
#include "bacnet/stack/object/ObjectTable.h"

namespace bacnet {

inline constexpr uint16_t ROUTED_DEVICE_NONE = 65535;

// One routed device's own Device values; the program writes some fields directly (the address).
struct DEVICE_OBJECT_DATA {
    BACNET_ADDRESS address;  // the gateway's stays zero; a virtual device's names its network and instance
    uint32_t object_type = OBJECT_DEVICE;
    uint32_t object_instance = 0;
    char object_name[32] = {};
    char description[64] = {};
    char location[64] = {};
    char model_name[32] = {};
    char application_software_version[16] = {};
    uint16_t vendor_identifier = 0;
    const char* vendor_name = nullptr;  // owned by the caller; none reads as an empty text
    char serial_number[64] = {};
    uint32_t database_revision = 0;
    uint32_t reinitialize_state = 255;
    const char* reinitialize_password = nullptr;
};

struct RoutedDeviceTable {
    DEVICE_OBJECT_DATA devices[MAX_NUM_DEVICES];
    uint16_t count = 0;
    uint16_t current = 0;
    bool routing = false;
};

void Routing_Device_Init(uint32_t gateway_instance);
// Appends a device and selects it; ROUTED_DEVICE_NONE when the table is full.
uint16_t Add_Routed_Device(uint32_t instance, const BACNET_CHARACTER_STRING* name, const char* description);
uint16_t Get_Routed_Device_Object_Index();
bool Set_Routed_Device_Object_Index(uint16_t index);
// -1: the current record. A used index becomes current; any other gives null.
DEVICE_OBJECT_DATA* Get_Routed_Device_Object(int index);
bool Routing_Enabled();
// The number of records in use.
uint16_t Routed_Device_Count();

uint32_t Routed_Device_Object_Instance_Number();
bool Routed_Device_Set_Object_Instance_Number(uint32_t instance);
bool Routed_Device_Set_Object_Name(uint8_t encoding, const char* text, size_t length);
bool Routed_Device_Set_Description(const char* text, size_t length);
bool Routed_Device_Set_Location(const char* text, size_t length);
bool Routed_Device_Set_Serial_Number(const char* text, size_t length);
bool Routed_Device_Set_Model_Name(const char* text, size_t length);
bool Routed_Device_Set_Application_Software_Version(const char* text, size_t length);
void Routed_Device_Set_Vendor_Identifier(uint16_t vendor_id);
bool Routed_Device_Set_Vendor_Name(const char* text);

// The Device functions that Routing_Device_Init puts into the first record of the object table.
uint32_t Routed_Device_Index_To_Instance(unsigned index);
bool Routed_Device_Valid_Object_Instance_Number(uint32_t instance);
bool Routed_Device_Name(uint32_t instance, BACNET_CHARACTER_STRING* name);
int Routed_Device_Read_Property_Local(BACNET_READ_PROPERTY_DATA* rpdata);
bool Routed_Device_Write_Property_Local(BACNET_WRITE_PROPERTY_DATA* wp_data);

// Whether the current device takes this service: 0 approved; otherwise the length of the Reject
// encoded into apdu (1 without a buffer). Only DeviceCommunicationControl is judged: a virtual device
// refuses it.
int Routed_Device_Service_Approval(BACNET_CONFIRMED_SERVICE service, int argument, uint8_t* apdu,
                                   uint8_t invoke_id);

// --- dispatch of received messages to the routed devices ---
// The destination-network list is a run of network numbers ended by -1; only its first entry, the
// virtual network, counts.

// Whether a message for this network is for one of the routed devices: network 0 (no destination
// network), 65535 (all networks) and the virtual network.
bool Routed_Device_Is_Valid_Network(uint16_t dest_net, const int DNET_list[]);
// Selects the next routed device that dest designates, from *cursor (0 to start); *cursor becomes the
// index to go on from, or -1 after the last. False, with *cursor -1, when no further device matches.
// Freed slots (instance 4194303 or an all-zero routed address) are never designated.
bool Routed_Device_GetNext(const BACNET_ADDRESS* dest, const int DNET_list[], int* cursor);
// Whether the record at index is in use and its routed address begins with the given bytes (length 0
// matches every record); the index then becomes current.
bool Routed_Device_Address_Lookup(int index, uint8_t address_len, const uint8_t* mac_address);
// Whether the record at index is a slot the program has freed.
bool Routed_Device_Is_Freed(int index);

}  // namespace bacnet
