/*
 * Builds the table through which the stack reaches its object types, one record of function
 * pointers per type. Generic code picks a record by its type and calls through it, so a type
 * without a record here is unknown to walks of the table. The Device and Network Port records are
 * filled field by field, the value objects by a macro, and a closing record marks the end.
 */
#include "bacnet/stack/object/Device.h"
#include "bacnet/stack/object/NetworkPort.h"
#include "bacnet/stack/object/ObjectTable.h"
#include "bacnet/stack/object/ValueObjects.h"
#include "bacnet/stack/service/Services.h"

namespace bacnet {

namespace {

// Fills the record by position, so the order here must match the member order of
// object_functions_t, and a new member there needs its slot here. P is pasted into each name:
// Analog_Input yields Analog_Input_Init, Analog_Input_Count and so on. Each nullptr is a function
// the value objects do not offer.
#define BACNET_VALUE_OBJECT_RECORD(TYPE, P)                                                          \
    object_functions_t {                                                                             \
        TYPE, P##_Init, P##_Count, P##_Index_To_Instance, P##_Valid_Instance, P##_Object_Name,       \
            P##_Read_Property, P##_Write_Property, P##_Property_Lists, nullptr, nullptr,             \
            P##_Encode_Value_List, P##_Change_Of_Value, P##_Change_Of_Value_Clear, nullptr, nullptr, \
            nullptr, P##_Create, P##_Delete, nullptr, P##_Writable_Property_List                     \
    }

}  // namespace

std::vector<object_functions_t> Device_Built_In_Table() {
    object_functions_t device;
    device.Object_Type = OBJECT_DEVICE;
    device.Object_Count = Device_Count;
    device.Object_Index_To_Instance = Device_Index_To_Instance;
    device.Object_Valid_Instance = Device_Valid_Object_Instance_Number;
    device.Object_Name = Device_Object_Name;
    device.Object_Read_Property = Device_Read_Property_Local;
    device.Object_Write_Property = Device_Write_Property_Local;
    device.Object_RPM_List = Device_Property_Lists;
    device.Object_RR_Info = Device_RR_Info;
    object_functions_t port;
    port.Object_Type = OBJECT_NETWORK_PORT;
    port.Object_Init = Network_Port_Init;
    port.Object_Count = Network_Port_Count;
    port.Object_Index_To_Instance = Network_Port_Index_To_Instance;
    port.Object_Valid_Instance = Network_Port_Valid_Instance;
    port.Object_Name = Network_Port_Object_Name;
    port.Object_Read_Property = Network_Port_Read_Property;
    port.Object_Write_Property = Network_Port_Write_Property;
    port.Object_RPM_List = Network_Port_Property_Lists;
    port.Object_Writable_Property_List = Network_Port_Writable_Property_List;
    object_functions_t end;
    // Walks carry no length: they step from record to record while Object_Type is below
    // MAX_OBJECT_TYPE. This record stops them and must stay last.
    end.Object_Type = static_cast<BACNET_OBJECT_TYPE>(MAX_OBJECT_TYPE);
    // The Device first: routing replaces functions of the first record.
    return {device,
            port,
            BACNET_VALUE_OBJECT_RECORD(OBJECT_ANALOG_INPUT, Analog_Input),
            BACNET_VALUE_OBJECT_RECORD(OBJECT_ANALOG_OUTPUT, Analog_Output),
            BACNET_VALUE_OBJECT_RECORD(OBJECT_ANALOG_VALUE, Analog_Value),
            BACNET_VALUE_OBJECT_RECORD(OBJECT_BINARY_INPUT, Binary_Input),
            BACNET_VALUE_OBJECT_RECORD(OBJECT_BINARY_OUTPUT, Binary_Output),
            BACNET_VALUE_OBJECT_RECORD(OBJECT_BINARY_VALUE, Binary_Value),
            BACNET_VALUE_OBJECT_RECORD(OBJECT_ACCUMULATOR, Accumulator),
            BACNET_VALUE_OBJECT_RECORD(OBJECT_CHARACTERSTRING_VALUE, CharacterString_Value),
            end};
}

}  // namespace bacnet
