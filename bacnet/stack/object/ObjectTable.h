#pragma once

// The object table: one record of functions per object type. The library's services reach every
// object through it; callers may replace functions of a record in place.

#include <cstdint>
#include <string>
#include <vector>

#include "bacnet/stack/Types.h"
#include "bacnet/stack/codec/Codec.h"

namespace bacnet {

// Records of services that later object types and services fill in.
struct BACNET_READ_RANGE_DATA;
struct RR_PROP_INFO;
struct BACNET_PROPERTY_VALUE;
struct BACNET_LIST_ELEMENT_DATA;

using object_init_function = void (*)();
using object_count_function = unsigned (*)();
using object_index_to_instance_function = uint32_t (*)(unsigned index);
using object_valid_instance_function = bool (*)(uint32_t object_instance);
using object_name_function = bool (*)(uint32_t object_instance, BACNET_CHARACTER_STRING* object_name);
// Returns the encoded length, or BACNET_STATUS_ERROR with error_class and error_code set.
using read_property_function = int (*)(BACNET_READ_PROPERTY_DATA* rpdata);
using write_property_function = bool (*)(BACNET_WRITE_PROPERTY_DATA* wp_data);
// Each list is a sequence of property numbers ended by -1; a place may be null.
using rpm_property_lists_function = void (*)(const int** required, const int** optional,
                                             const int** proprietary);
using rr_info_function = bool (*)(BACNET_READ_RANGE_DATA* request, RR_PROP_INFO* info);
using object_iterate_function = uint32_t (*)(uint32_t current_index);
using object_value_list_function = bool (*)(uint32_t object_instance, BACNET_PROPERTY_VALUE* value_list);
using object_cov_function = bool (*)(uint32_t object_instance);
using object_cov_clear_function = void (*)(uint32_t object_instance);
using object_intrinsic_reporting_function = void (*)(uint32_t object_instance);
using list_element_function = int (*)(BACNET_LIST_ELEMENT_DATA* list_element);
using create_object_function = uint32_t (*)(uint32_t object_instance);
using delete_object_function = bool (*)(uint32_t object_instance);
using object_timer_function = void (*)(uint32_t object_instance, uint16_t milliseconds);
using object_writable_property_function = void (*)(uint32_t object_instance, const int** properties);

struct object_functions {
    BACNET_OBJECT_TYPE Object_Type = OBJECT_NONE;
    object_init_function Object_Init = nullptr;
    object_count_function Object_Count = nullptr;
    object_index_to_instance_function Object_Index_To_Instance = nullptr;
    object_valid_instance_function Object_Valid_Instance = nullptr;
    object_name_function Object_Name = nullptr;
    read_property_function Object_Read_Property = nullptr;
    write_property_function Object_Write_Property = nullptr;
    rpm_property_lists_function Object_RPM_List = nullptr;
    rr_info_function Object_RR_Info = nullptr;
    object_iterate_function Object_Iterator = nullptr;
    object_value_list_function Object_Value_List = nullptr;
    object_cov_function Object_COV = nullptr;
    object_cov_clear_function Object_COV_Clear = nullptr;
    object_intrinsic_reporting_function Object_Intrinsic_Reporting = nullptr;
    list_element_function Object_Add_List_Element = nullptr;
    list_element_function Object_Remove_List_Element = nullptr;
    create_object_function Object_Create = nullptr;
    delete_object_function Object_Delete = nullptr;
    object_timer_function Object_Timer = nullptr;
    object_writable_property_function Object_Writable_Property_List = nullptr;
};
using object_functions_t = object_functions;

// The record of a type in the active table (up to the end record), or null.
object_functions_t* Device_Objects_Find_Functions(BACNET_OBJECT_TYPE object_type);
// The library's own table: the Device, its Network Port and the eight value-object types, ended by
// the end record.
std::vector<object_functions_t> Device_Built_In_Table();
// Forgets every object of every module (a fresh process, for tests).
void value_objects_reset();
// Makes a table active; null selects the built-in table.
void Device_Object_Table_Set(object_functions_t* table);
object_functions_t* Device_Object_Table();

// Every object of the current device in table order, each type in its own index order.
unsigned Device_Object_List_Count();
bool Device_Object_List_Identifier(unsigned array_index, BACNET_OBJECT_TYPE* object_type, uint32_t* instance);
// The same, all at once.
std::vector<ObjectId> Device_Object_List();
bool Device_Valid_Object_Id(BACNET_OBJECT_TYPE object_type, uint32_t object_instance);
bool Device_Object_Name_Copy(BACNET_OBJECT_TYPE object_type, uint32_t object_instance,
                             BACNET_CHARACTER_STRING* object_name);

// The read path of every object: finds the type's record, checks the instance, answers
// Object_Identifier, Object_Type and Property_List itself and hands every other property to the
// type's Read_Property.
int Device_Read_Property(BACNET_READ_PROPERTY_DATA* rpdata);

// The property lists of a type as the service layer sees them (empty lists for a missing function).
struct PropertyLists {
    const int* required = nullptr;
    const int* optional = nullptr;
    const int* proprietary = nullptr;
};
PropertyLists Device_Objects_Property_List(BACNET_OBJECT_TYPE object_type);
bool property_list_member(const int* list, int property);
unsigned property_list_count(const int* list);

// Encoding helpers for Read_Property functions: a writer over the request's buffer, and the result.
Writer rp_writer(BACNET_READ_PROPERTY_DATA* rpdata);
int rp_finish(BACNET_READ_PROPERTY_DATA* rpdata, const Writer& w);
int rp_error(BACNET_READ_PROPERTY_DATA* rpdata, BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE error_code);

}  // namespace bacnet

#include <functional>

namespace bacnet {

// Encodes an array property: index 0 gives the count, 1..count one element, BACNET_ARRAY_ALL all of them;
// any other index answers property / invalid-array-index.
int rp_encode_array(BACNET_READ_PROPERTY_DATA* rpdata, unsigned count,
                    const std::function<void(Writer& w, unsigned index)>& element);

}  // namespace bacnet

#include <optional>

namespace bacnet {

// The write path of every object: finds the type's record and the instance (else unknown-object),
// runs the name check before any Object_Name write, and hands the write to the type's
// Write_Property; without one, a listed property answers write-access-denied, any other
// unknown-property.
bool Device_Write_Property(BACNET_WRITE_PROPERTY_DATA* wp_data);
// Whether name may become the name of this object: a character string in character set 0, not empty,
// of the printable characters 32..126, and no other object of the current device's. Sets the error.
bool Device_Object_Name_Check(BACNET_WRITE_PROPERTY_DATA* wp_data, const BacnetValue& value);
// Whether another object of the current device than (type, instance) reports this name.
bool Device_Object_Name_Taken(const std::string& name, BACNET_OBJECT_TYPE object_type, uint32_t instance);

// Helpers for Write_Property functions.
// How a character-string write is judged: text of another character set answers bad_charset (and,
// when strict, so does text that is not valid UTF-8 or holds a NUL); text longer than max_len bytes
// answers resources / no-space-to-write-property.
struct WpTextRules {
    size_t max_len = SIZE_MAX;
    BACNET_ERROR_CODE bad_charset = ERROR_CODE_CHARACTER_SET_NOT_SUPPORTED;
    bool strict = false;
};
// The request's one value; empty when it cannot be decoded or more follows.
std::optional<BacnetValue> wp_value(const BACNET_WRITE_PROPERTY_DATA* wp_data);
bool wp_error(BACNET_WRITE_PROPERTY_DATA* wp_data, BACNET_ERROR_CLASS error_class,
              BACNET_ERROR_CODE error_code);
// Answers property / value-out-of-range when no value could be decoded and property / invalid-data-type
// when it is not a T; otherwise gives the value.
template <class T>
const T* wp_expect(BACNET_WRITE_PROPERTY_DATA* wp_data, const std::optional<BacnetValue>& value) {
    if (!value) {
        wp_error(wp_data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        return nullptr;
    }
    const T* v = std::get_if<T>(&*value);
    if (!v) {
        wp_error(wp_data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
    }
    return v;
}

// The text of a character-string write that passes the rules; null, with the error set, otherwise.
const std::string* wp_text(BACNET_WRITE_PROPERTY_DATA* wp_data, const std::optional<BacnetValue>& value,
                           const WpTextRules& rules);
// The number of an unsigned write within low..high; empty, with property / value-out-of-range (or the
// errors of wp_expect), otherwise.
std::optional<uint64_t> wp_unsigned(BACNET_WRITE_PROPERTY_DATA* wp_data,
                                    const std::optional<BacnetValue>& value, uint64_t low, uint64_t high);

}  // namespace bacnet
