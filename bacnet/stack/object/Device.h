#pragma once

// The Device object of this node: its record, its Read_Property and the setters of its values.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bacnet/stack/Types.h"
#include "bacnet/stack/codec/Codec.h"
#include "bacnet/stack/object/ObjectTable.h"

namespace bacnet {

// The Device object's own values (the gateway's, shared by every device that does not keep its own).
struct DeviceData {
    uint32_t instance = 260001;
    std::string objectName = "SimpleServer";
    std::string description;
    std::string location;
    std::string modelName = "GNU";
    std::string firmwareRevision = "1.0";
    std::string applicationSoftwareVersion = "1.0";
    uint16_t vendorIdentifier = 260;
    std::string vendorName = "BACnet Stack";
    std::string serialNumber;
    uint32_t databaseRevision = 0;
    uint8_t systemStatus = 0;  // operational
    uint32_t apduTimeout = 3000;
    uint8_t apduRetries = 3;
    uint8_t maxMaster = 127;        // 0..127
    uint8_t maxInfoFrames = 1;      // 1..127
    uint8_t lastRestartReason = 0;  // unknown
    // A client's UTC_Offset in minutes; none: the system's time zone.
    std::optional<int> utcOffsetMinutes;
    BacnetDate restartDate;
    BacnetTime restartTime;
    uint32_t reinitializeState = 255;  // idle
};

// Builds the Device dispatch: sets the name "SimpleServer", makes the table active (null: built-in),
// calls every record's Init in table order and notes the start time.
void Device_Init(object_functions_t* object_table);

uint32_t Device_Object_Instance_Number();
bool Device_Set_Object_Instance_Number(uint32_t object_id);
bool Device_Valid_Object_Instance_Number(uint32_t object_id);
unsigned Device_Count();
uint32_t Device_Index_To_Instance(unsigned index);
bool Device_Object_Name(uint32_t object_instance, BACNET_CHARACTER_STRING* object_name);
int Device_Read_Property_Local(BACNET_READ_PROPERTY_DATA* rpdata);
// Writes of the values every device shares; read-only properties answer write-access-denied.
bool Device_Write_Property_Local(BACNET_WRITE_PROPERTY_DATA* wp_data);
void Device_Property_Lists(const int** required, const int** optional, const int** proprietary);
// Keeps the MS/TP limits a client writes (the value written; an empty one is not), before the datalink
// is asked for them; false refuses the write (device / operational-problem) and changes nothing.
using mstp_limits_store_function =
    std::function<bool(std::optional<uint8_t> maxMaster, std::optional<uint8_t> maxInfoFrames)>;
void Device_MSTP_Limits_Store_Set(mstp_limits_store_function store);
// Max_Master or Max_Info_Frames written by a client, through the Device or the gateway's Network Port
// (its range checked by the caller): on a token-passing datalink a Max_Master below this station is
// refused with value-out-of-range; then the store keeps them, the datalink takes them at its next
// token, and the Device and the gateway's port show them (nothing pending). An empty one stays.
bool Device_Write_MSTP_Limits(BACNET_WRITE_PROPERTY_DATA* wp, std::optional<uint8_t> maxMaster,
                              std::optional<uint8_t> maxInfoFrames);
void Device_Timer(uint16_t milliseconds);

// Setters of the node's own Device values; texts longer than the limit are refused (false).
bool Device_Object_Name_ANSI_Init(const char* object_name);                     // 64 bytes
bool Device_Set_Description(const char* text, size_t length);                   // 64
bool Device_Set_Location(const char* text, size_t length);                      // 64
bool Device_Set_Model_Name(const char* text, size_t length);                    // 32
bool Device_Set_Firmware_Revision(const char* text, size_t length);             // 16
bool Device_Set_Application_Software_Version(const char* text, size_t length);  // 16
void Device_Set_Vendor_Identifier(uint16_t vendor_id);
bool Device_Set_Vendor_Name(const char* text, size_t length);
uint16_t Device_Vendor_Identifier();
void Device_Inc_Database_Revision();
uint32_t Device_Database_Revision();

// Services this node executes, as the Protocol_Services_Supported bit string (49 bits).
BitString Device_Services_Supported();

}  // namespace bacnet
