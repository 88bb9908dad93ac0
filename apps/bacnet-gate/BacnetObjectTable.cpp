/*
 * Copies the library's function records, one object type after another, into a vector closed by an
 * end record, so the caller gets a table limited to the types named here.
 */
#include "apps/bacnet-gate/BacnetObjectTable.h"

#include <array>

namespace qim::bacnetgate {

std::optional<std::vector<bacnet::object_functions_t>> buildBacnetObjectTable(
    const foundation::AbsLogger& logger) {
    using namespace bacnet;
    // Device has to stay first: the check after the loop looks at the front record alone.
    static constexpr std::array<BACNET_OBJECT_TYPE, 10> kTypes = {
        OBJECT_DEVICE,       OBJECT_NETWORK_PORT,         OBJECT_ANALOG_INPUT,  OBJECT_ANALOG_OUTPUT,
        OBJECT_ANALOG_VALUE, OBJECT_BINARY_INPUT,         OBJECT_BINARY_OUTPUT, OBJECT_BINARY_VALUE,
        OBJECT_ACCUMULATOR,  OBJECT_CHARACTERSTRING_VALUE};
    // Look-ups go to the built-in table.
    Device_Object_Table_Set(nullptr);
    std::vector<object_functions_t> table;
    table.reserve(kTypes.size() + 1);
    for (const BACNET_OBJECT_TYPE type : kTypes) {
        const object_functions_t* record = Device_Objects_Find_Functions(type);
        if (record == nullptr) {
            logger.warn() << "BACnet stack does not provide functions for object type " << type;
            continue;
        }
        table.push_back(*record);
    }
    // A skipped Device leaves Network Port or a later type in front, so this catches it as well as
    // an empty table.
    if (table.empty() || table.front().Object_Type != OBJECT_DEVICE) {
        logger.error() << "BACnet stack does not provide Device object type, using default objects table";
        return std::nullopt;
    }
    object_functions_t end;
    end.Object_Type = static_cast<BACNET_OBJECT_TYPE>(MAX_OBJECT_TYPE);
    table.push_back(end);
    return table;
}

}  // namespace qim::bacnetgate
