#pragma once

// The Network Port object: exactly one per routed device, the current device's served. The gateway's
// describes the real datalink; a virtual device's is a virtual port on the virtual network.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "bacnet/stack/Types.h"
#include "bacnet/stack/codec/Codec.h"

namespace bacnet {

enum BACNET_PORT_TYPE : uint8_t {
    PORT_TYPE_ETHERNET = 0,
    PORT_TYPE_MSTP = 2,
    PORT_TYPE_BIP = 5,
    PORT_TYPE_ZIGBEE = 6,
    PORT_TYPE_VIRTUAL = 7,
    PORT_TYPE_NON_BACNET = 8,
    PORT_TYPE_BIP6 = 9,
    PORT_TYPE_BSC = 11,
};

enum BACNET_PORT_QUALITY : uint8_t {
    PORT_QUALITY_UNKNOWN = 0,
    PORT_QUALITY_LEARNED = 1,
    PORT_QUALITY_LEARNED_CONFIGURED = 2,
    PORT_QUALITY_CONFIGURED = 3,
};

void Network_Port_Init();
unsigned Network_Port_Count();
uint32_t Network_Port_Index_To_Instance(unsigned index);
bool Network_Port_Valid_Instance(uint32_t object_instance);
bool Network_Port_Object_Name(uint32_t object_instance, BACNET_CHARACTER_STRING* object_name);
int Network_Port_Read_Property(BACNET_READ_PROPERTY_DATA* rpdata);
bool Network_Port_Write_Property(BACNET_WRITE_PROPERTY_DATA* wp_data);
void Network_Port_Property_Lists(const int** required, const int** optional, const int** proprietary);
void Network_Port_Writable_Property_List(uint32_t object_instance, const int** properties);

// Each of these acts only when object_instance is the current device's port (and, for the
// type-specific ones, when the port has that type); otherwise false, 0 or nothing.
bool Network_Port_Object_Instance_Number_Set(unsigned port_index, uint32_t object_instance);
bool Network_Port_Name_Set(uint32_t object_instance, const char* text);  // kept by reference
bool Network_Port_Description_Set(uint32_t object_instance, const char* text);
bool Network_Port_Type_Set(uint32_t object_instance, uint8_t network_type);
uint8_t Network_Port_Type(uint32_t object_instance);  // PORT_TYPE_NON_BACNET for another instance
bool Network_Port_Network_Number_Set(uint32_t object_instance, uint16_t network_number);
uint16_t Network_Port_Network_Number(uint32_t object_instance);
bool Network_Port_Quality_Set(uint32_t object_instance, uint8_t quality);
uint8_t Network_Port_Quality(uint32_t object_instance);
bool Network_Port_Out_Of_Service_Set(uint32_t object_instance, bool value);
bool Network_Port_Reliability_Set(uint32_t object_instance, uint8_t reliability);
bool Network_Port_APDU_Length_Set(uint32_t object_instance, uint16_t length);
bool Network_Port_Link_Speed_Set(uint32_t object_instance, float bits_per_second);
bool Network_Port_MAC_Address_Set(uint32_t object_instance, const uint8_t* mac, size_t length);
bool Network_Port_Changes_Pending(uint32_t object_instance);
bool Network_Port_Changes_Pending_Set(uint32_t object_instance, bool value);
bool Network_Port_MSTP_Max_Master_Set(uint32_t object_instance, uint8_t value);       // 0..127
bool Network_Port_MSTP_Max_Info_Frames_Set(uint32_t object_instance, uint8_t value);  // 1..127
uint8_t Network_Port_MSTP_Max_Master(uint32_t object_instance);
uint8_t Network_Port_MSTP_Max_Info_Frames(uint32_t object_instance);
bool Network_Port_IP_Address_Set(uint32_t object_instance, const uint8_t address[4]);
bool Network_Port_IP_Subnet_Mask_Set(uint32_t object_instance, const uint8_t mask[4]);
bool Network_Port_IP_Gateway_Set(uint32_t object_instance, const uint8_t address[4]);
bool Network_Port_BIP_Port_Set(uint32_t object_instance, uint16_t port);
bool Network_Port_BBMD_Accept_FD_Registrations(uint32_t object_instance);
bool Network_Port_BBMD_Accept_FD_Registrations_Set(uint32_t object_instance, bool value);
// What the datalink does to apply or drop pending changes of the current device's port.
void Network_Port_Changes_Pending_Activate_Callback_Set(void (*callback)());
void Network_Port_Changes_Pending_Discard_Callback_Set(void (*callback)());
void Network_Port_Changes_Pending_Activate();
void Network_Port_Changes_Pending_Discard();

// The MS/TP limits a client's write applied (Device_Write_MSTP_Limits), shown by the gateway's port
// when it is an MS/TP one, with no change pending; an empty one stays.
void network_port_mstp_limits_applied(std::optional<uint8_t> maxMaster, std::optional<uint8_t> maxInfoFrames);

// Forgets every port (a fresh process, for tests).
void network_port_reset();

}  // namespace bacnet
