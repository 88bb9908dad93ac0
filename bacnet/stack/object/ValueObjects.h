#pragma once

// The eight value-object types (Accumulator, Analog Input/Output/Value, Binary Input/Output/Value,
// CharacterString Value). Every module keeps one sorted object list per routed device and works on
// the current device's; the functions below all forward to one generic implementation.

#include <cstddef>
#include <cstdint>

#include "bacnet/stack/Types.h"
#include "bacnet/stack/codec/Codec.h"
#include "bacnet/stack/object/ObjectTable.h"

namespace bacnet {

enum BACNET_BINARY_PV : uint8_t { BINARY_INACTIVE = 0, BINARY_ACTIVE = 1 };
enum BACNET_POLARITY : uint8_t { POLARITY_NORMAL = 0, POLARITY_REVERSE = 1 };

// One entry of a change-of-value list: a property and its value, linked to the next entry.
struct BACNET_PROPERTY_VALUE {
    BACNET_PROPERTY_ID propertyIdentifier = PROP_PRESENT_VALUE;
    uint32_t propertyArrayIndex = BACNET_ARRAY_ALL;
    BacnetValue value;
    uint8_t priority = 0;
    BACNET_PROPERTY_VALUE* next = nullptr;
};

// A text longer than this is refused by the Name_Set and Description_Set functions.
inline constexpr size_t kValueObjectTextLimit = 1470;
// The longest CharacterString Value present value, in bytes.
inline constexpr size_t kCharacterStringValueLimit = 1469;

// What the module's callback made of a client's present-value write.
enum class WriteOutcome : uint8_t {
    Kept,    // the value is the program's now
    Failed,  // it could not be kept: Error (device, operational-problem)
    Denied,  // the object takes no client's write now: Error (property, write-access-denied)
};

// A client's present-value write, told to the module's callback once the object holds it. A write the
// callback does not keep is withdrawn (the client's priority slot relinquished, a plain value put back)
// and the client gets the Error its outcome names.
using analog_write_callback = WriteOutcome (*)(uint32_t object_instance, float old_value, float value);
using binary_write_callback = WriteOutcome (*)(uint32_t object_instance, BACNET_BINARY_PV old_value,
                                               BACNET_BINARY_PV value);
using unsigned_write_callback = WriteOutcome (*)(uint32_t object_instance, uint64_t old_value,
                                                 uint64_t value);

// The functions every module has, with its prefix.
#define BACNET_VALUE_OBJECT_COMMON_DECLARATIONS(P, VALUE)                                         \
    void P##_Init();                                                                              \
    unsigned P##_Count();                                                                         \
    uint32_t P##_Index_To_Instance(unsigned index);                                               \
    bool P##_Valid_Instance(uint32_t object_instance);                                            \
    uint32_t P##_Create(uint32_t object_instance);                                                \
    bool P##_Delete(uint32_t object_instance);                                                    \
    bool P##_Object_Name(uint32_t object_instance, BACNET_CHARACTER_STRING* object_name);         \
    bool P##_Name_Set(uint32_t object_instance, const char* text);                                \
    bool P##_Description_Set(uint32_t object_instance, const char* text);                         \
    VALUE P##_Present_Value(uint32_t object_instance);                                            \
    bool P##_Out_Of_Service(uint32_t object_instance);                                            \
    void P##_Out_Of_Service_Set(uint32_t object_instance, bool value);                            \
    bool P##_Context_Set(uint32_t object_instance, void* context);                                \
    void* P##_Context_Get(uint32_t object_instance);                                              \
    bool P##_Change_Of_Value(uint32_t object_instance);                                           \
    void P##_Change_Of_Value_Clear(uint32_t object_instance);                                     \
    bool P##_Encode_Value_List(uint32_t object_instance, BACNET_PROPERTY_VALUE* value_list);      \
    int P##_Read_Property(BACNET_READ_PROPERTY_DATA* rpdata);                                     \
    bool P##_Write_Property(BACNET_WRITE_PROPERTY_DATA* wp_data);                                 \
    void P##_Property_Lists(const int** required, const int** optional, const int** proprietary); \
    void P##_Writable_Property_List(uint32_t object_instance, const int** properties)

#define BACNET_VALUE_OBJECT_CLEANUP_DECLARATION(P) void P##_Cleanup()
#define BACNET_VALUE_OBJECT_RELIABILITY_DECLARATION(P) \
    bool P##_Reliability_Set(uint32_t object_instance, uint8_t reliability)
#define BACNET_VALUE_OBJECT_CALLBACK_DECLARATION(P, CALLBACK) \
    void P##_Write_Present_Value_Callback_Set(CALLBACK callback)
#define BACNET_VALUE_OBJECT_WRITE_ENABLE_DECLARATIONS(P) \
    void P##_Write_Enable(uint32_t object_instance);     \
    void P##_Write_Disable(uint32_t object_instance);    \
    bool P##_Write_Enabled(uint32_t object_instance)
#define BACNET_VALUE_OBJECT_COMMANDABLE_DECLARATIONS(P, VALUE)                            \
    bool P##_Present_Value_Set(uint32_t object_instance, VALUE value, unsigned priority); \
    bool P##_Present_Value_Relinquish(uint32_t object_instance, unsigned priority);       \
    bool P##_Priority_Array_Null(uint32_t object_instance, unsigned priority);            \
    unsigned P##_Present_Value_Priority(uint32_t object_instance);                        \
    bool P##_Relinquish_Default_Set(uint32_t object_instance, VALUE value);               \
    VALUE P##_Relinquish_Default(uint32_t object_instance)
#define BACNET_VALUE_OBJECT_ANALOG_DECLARATIONS(P)                     \
    bool P##_Units_Set(uint32_t object_instance, uint16_t units);      \
    bool P##_COV_Increment_Set(uint32_t object_instance, float value); \
    float P##_COV_Increment(uint32_t object_instance)
#define BACNET_VALUE_OBJECT_LIMITS_DECLARATIONS(P)                      \
    bool P##_Min_Pres_Value_Set(uint32_t object_instance, float value); \
    bool P##_Max_Pres_Value_Set(uint32_t object_instance, float value)
#define BACNET_VALUE_OBJECT_BINARY_DECLARATIONS(P)                        \
    bool P##_Active_Text_Set(uint32_t object_instance, const char* text); \
    bool P##_Inactive_Text_Set(uint32_t object_instance, const char* text)
#define BACNET_VALUE_OBJECT_POLARITY_DECLARATION(P) \
    bool P##_Polarity_Set(uint32_t object_instance, BACNET_POLARITY polarity)

BACNET_VALUE_OBJECT_COMMON_DECLARATIONS(Analog_Input, float);
BACNET_VALUE_OBJECT_CLEANUP_DECLARATION(Analog_Input);
BACNET_VALUE_OBJECT_RELIABILITY_DECLARATION(Analog_Input);
BACNET_VALUE_OBJECT_ANALOG_DECLARATIONS(Analog_Input);
bool Analog_Input_Present_Value_Set(uint32_t object_instance, float value);

BACNET_VALUE_OBJECT_COMMON_DECLARATIONS(Analog_Output, float);
BACNET_VALUE_OBJECT_CLEANUP_DECLARATION(Analog_Output);
BACNET_VALUE_OBJECT_RELIABILITY_DECLARATION(Analog_Output);
BACNET_VALUE_OBJECT_CALLBACK_DECLARATION(Analog_Output, analog_write_callback);
BACNET_VALUE_OBJECT_COMMANDABLE_DECLARATIONS(Analog_Output, float);
BACNET_VALUE_OBJECT_ANALOG_DECLARATIONS(Analog_Output);
BACNET_VALUE_OBJECT_LIMITS_DECLARATIONS(Analog_Output);

BACNET_VALUE_OBJECT_COMMON_DECLARATIONS(Analog_Value, float);
BACNET_VALUE_OBJECT_CLEANUP_DECLARATION(Analog_Value);
BACNET_VALUE_OBJECT_RELIABILITY_DECLARATION(Analog_Value);
BACNET_VALUE_OBJECT_CALLBACK_DECLARATION(Analog_Value, analog_write_callback);
BACNET_VALUE_OBJECT_WRITE_ENABLE_DECLARATIONS(Analog_Value);
BACNET_VALUE_OBJECT_ANALOG_DECLARATIONS(Analog_Value);
BACNET_VALUE_OBJECT_LIMITS_DECLARATIONS(Analog_Value);
// The priority is taken for the callers' symmetry with the commandable types and ignored.
bool Analog_Value_Present_Value_Set(uint32_t object_instance, float value, unsigned priority);
bool Analog_Value_Event_State_Set(uint32_t object_instance, uint8_t event_state);

BACNET_VALUE_OBJECT_COMMON_DECLARATIONS(Binary_Input, BACNET_BINARY_PV);
BACNET_VALUE_OBJECT_CLEANUP_DECLARATION(Binary_Input);
BACNET_VALUE_OBJECT_RELIABILITY_DECLARATION(Binary_Input);
BACNET_VALUE_OBJECT_CALLBACK_DECLARATION(Binary_Input, binary_write_callback);
BACNET_VALUE_OBJECT_WRITE_ENABLE_DECLARATIONS(Binary_Input);
BACNET_VALUE_OBJECT_BINARY_DECLARATIONS(Binary_Input);
BACNET_VALUE_OBJECT_POLARITY_DECLARATION(Binary_Input);
bool Binary_Input_Present_Value_Set(uint32_t object_instance, BACNET_BINARY_PV value);

BACNET_VALUE_OBJECT_COMMON_DECLARATIONS(Binary_Output, BACNET_BINARY_PV);
BACNET_VALUE_OBJECT_CLEANUP_DECLARATION(Binary_Output);
BACNET_VALUE_OBJECT_RELIABILITY_DECLARATION(Binary_Output);
BACNET_VALUE_OBJECT_CALLBACK_DECLARATION(Binary_Output, binary_write_callback);
BACNET_VALUE_OBJECT_COMMANDABLE_DECLARATIONS(Binary_Output, BACNET_BINARY_PV);
BACNET_VALUE_OBJECT_BINARY_DECLARATIONS(Binary_Output);
BACNET_VALUE_OBJECT_POLARITY_DECLARATION(Binary_Output);

BACNET_VALUE_OBJECT_COMMON_DECLARATIONS(Binary_Value, BACNET_BINARY_PV);
BACNET_VALUE_OBJECT_CLEANUP_DECLARATION(Binary_Value);
BACNET_VALUE_OBJECT_RELIABILITY_DECLARATION(Binary_Value);
BACNET_VALUE_OBJECT_CALLBACK_DECLARATION(Binary_Value, binary_write_callback);
BACNET_VALUE_OBJECT_WRITE_ENABLE_DECLARATIONS(Binary_Value);
BACNET_VALUE_OBJECT_COMMANDABLE_DECLARATIONS(Binary_Value, BACNET_BINARY_PV);
BACNET_VALUE_OBJECT_BINARY_DECLARATIONS(Binary_Value);

BACNET_VALUE_OBJECT_COMMON_DECLARATIONS(Accumulator, uint64_t);
BACNET_VALUE_OBJECT_CALLBACK_DECLARATION(Accumulator, unsigned_write_callback);
bool Accumulator_Present_Value_Set(uint32_t object_instance, uint64_t value);
bool Accumulator_Max_Pres_Value_Set(uint32_t object_instance, uint64_t value);
bool Accumulator_Units_Set(uint32_t object_instance, uint16_t units);
bool Accumulator_Scale_Integer_Set(uint32_t object_instance, int32_t scale);

// The CharacterString Value's present value reads as an empty text for an absent instance.
BACNET_VALUE_OBJECT_COMMON_DECLARATIONS(CharacterString_Value, BACNET_CHARACTER_STRING);
BACNET_VALUE_OBJECT_CLEANUP_DECLARATION(CharacterString_Value);
bool CharacterString_Value_Present_Value_Set(uint32_t object_instance, const BACNET_CHARACTER_STRING* value);

}  // namespace bacnet
