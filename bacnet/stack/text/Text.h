#pragma once

// The standard texts of the library's numbers ("binary-input", "active-text"...), for log lines and
// diagnostics of programs on the library.

#include <cstdint>
#include <span>

namespace bacnet {

struct EnumText {
    uint32_t value = 0;
    const char* text = "";
};

// Every number of each enumeration the library defines, with its text.
std::span<const EnumText> bactext_object_types();
std::span<const EnumText> bactext_properties();
std::span<const EnumText> bactext_error_classes();
std::span<const EnumText> bactext_error_codes();
std::span<const EnumText> bactext_abort_reasons();
std::span<const EnumText> bactext_reject_reasons();
std::span<const EnumText> bactext_confirmed_services();
std::span<const EnumText> bactext_unconfirmed_services();

// The text of one number; numbers the library does not define read "unknown".
const char* bactext_object_type_name(uint32_t object_type);
const char* bactext_property_name(uint32_t property);
const char* bactext_error_class_name(uint32_t error_class);
const char* bactext_error_code_name(uint32_t error_code);
const char* bactext_abort_reason_name(uint32_t reason);
const char* bactext_reject_reason_name(uint32_t reason);
const char* bactext_confirmed_service_name(uint32_t service);
const char* bactext_unconfirmed_service_name(uint32_t service);

}  // namespace bacnet
