#pragma once

// Direct calls of the library's read and write paths, for the facade tests.

#include <gtest/gtest.h>

#include <string>

#include "bacnet/stack/Stack.h"
#include "bacnet/stack/tests/Hex.h"

namespace bacnet::testing {

struct WriteResult {
    bool ok = false;
    BACNET_ERROR_CLASS error_class = ERROR_CLASS_DEVICE;
    BACNET_ERROR_CODE error_code = ERROR_CODE_OTHER;
    bool operator==(const WriteResult&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const WriteResult& r) {
    return r.ok ? os << "ok" : os << "error " << int(r.error_class) << "/" << int(r.error_code);
}
inline WriteResult Ok() { return WriteResult{true}; }
inline WriteResult Err(BACNET_ERROR_CLASS c, BACNET_ERROR_CODE e) { return WriteResult{false, c, e}; }

// Writes one property through the generic write path; value is the encoded value in hexadecimal.
inline WriteResult writeProperty(BACNET_OBJECT_TYPE type, uint32_t instance, BACNET_PROPERTY_ID property,
                                 const std::string& value, uint8_t priority = 16,
                                 uint32_t array_index = BACNET_ARRAY_ALL) {
    BACNET_WRITE_PROPERTY_DATA wp;
    wp.object_type = type;
    wp.object_instance = instance;
    wp.object_property = property;
    wp.array_index = array_index;
    wp.priority = priority;
    const auto bytes = hex(value);
    std::copy(bytes.begin(), bytes.end(), wp.application_data);
    wp.application_data_len = static_cast<int>(bytes.size());
    if (Device_Write_Property(&wp)) {
        return Ok();
    }
    return Err(wp.error_class, wp.error_code);
}

// Reads one property through the generic read path: the encoded value in hexadecimal, or
// "error C/E".
inline std::string readProperty(BACNET_OBJECT_TYPE type, uint32_t instance, BACNET_PROPERTY_ID property,
                                uint32_t array_index = BACNET_ARRAY_ALL) {
    uint8_t buffer[MAX_APDU];
    BACNET_READ_PROPERTY_DATA rp;
    rp.object_type = type;
    rp.object_instance = instance;
    rp.object_property = property;
    rp.array_index = array_index;
    rp.application_data = buffer;
    rp.application_data_len = sizeof buffer;
    const int n = Device_Read_Property(&rp);
    if (n < 0) {
        return "error " + std::to_string(rp.error_class) + "/" + std::to_string(rp.error_code);
    }
    return toHex(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
}

// The encoded character string of a text.
inline std::string charString(const std::string& text) {
    uint8_t buffer[MAX_APDU];
    Writer w(buffer);
    encodeAppCharacterString(w, CharacterString{0, text});
    return toHex(w.written());
}

}  // namespace bacnet::testing
