/*
 * Builds a profile mapping as JSON text by string concatenation: a loop generates the uplink
 * entries, which are then set into a fixed frame.
 */
#pragma once

#include <string>

namespace qim::panel::testing {

// One profile's mapping of that many registers, one Modbus word each: uplink fields, the RSSI and one
// configuration register.
inline std::string RegisterMapping(int registers) {
    std::string fields;
    // The frame below always adds two registers, so 5 gives field0 to field2 plus those two; 2 or
    // less leaves the uplink list empty and still yields two.
    for (int i = 0; i + 2 < registers; ++i) {
        // The comma goes before each entry but the first, since JSON allows no trailing one.
        fields += std::string(i == 0 ? "" : ",") + R"({"name": "field)" + std::to_string(i) +
                  R"(", "description": "Field )" + std::to_string(i) +
                  R"(", "data_type": "NUMBER", "numeric_type": "UINT16", "access_mode": "R",
                     "protocol_specific": {"modbus": {"register_type": "input"}}})";
    }
    return R"({"uplink": {"fields": [)" + fields + R"(]},
        "lns_metadata": {"fields": [{"name": "rssi", "description": "RSSI", "data_type": "NUMBER",
          "numeric_type": "INT16", "access_mode": "R", "protocol_specific": {"modbus": {"register_type": "input"}}}]},
        "config": {"fields": [{"name": "tx_period", "description": "Period", "data_type": "NUMBER",
          "numeric_type": "UINT16", "access_mode": "R/W", "protocol_specific": {"modbus": {"register_type": "holding"}}}]}})";
}

}  // namespace qim::panel::testing
