#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bridge/model/DeviceType.h"
#include "bridge/model/MappingField.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

// Places a field list in the device's Modbus register block: 25 registers for the own brand, exactly the
// registers the fields need for third party. Explicit offsets are checked and kept; the other fields fill
// the free registers in list order. Empty (ERROR "Error: Mappingfields is unavailable.") on failure.
std::optional<MappingFieldList> layoutMappingFields(const MappingFieldList& fields, DeviceType deviceType,
                                                    const foundation::AbsLogger& logger);

// The steps of layoutMappingFields, each logging its own reason of failure.
std::optional<MappingFieldList> buildRegisterLayout(const MappingFieldList& fields, uint16_t blockSize,
                                                    const foundation::AbsLogger& logger);
// occupancy holds one entry per register of the block: -1 free, else the position of the field using it.
bool checkExplicitRegisterOffsets(const MappingFieldList& fields, uint16_t blockSize,
                                  std::vector<int16_t>& occupancy, const foundation::AbsLogger& logger);
std::optional<MappingFieldList> autoAssignRegisterOffsets(const MappingFieldList& fields, uint16_t blockSize,
                                                          std::vector<int16_t>& occupancy,
                                                          const foundation::AbsLogger& logger);

}  // namespace qim::bridge::model
