#pragma once

#include <optional>
#include <vector>

#include "bacnet/stack/object/ObjectTable.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::bacnetgate {

// The program's object table: the library's records of the Device, Network Port and the eight value
// types, in that order, ended by the end record. A type the library lacks is skipped with a WARN line;
// without a Device record the result is empty (ERROR line), and the library keeps its built-in table.
// Leaves the library's built-in table active.
std::optional<std::vector<bacnet::object_functions_t>> buildBacnetObjectTable(
    const foundation::AbsLogger& logger);

}  // namespace qim::bacnetgate
