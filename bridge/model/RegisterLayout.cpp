/*
 * Gives Modbus fields their start offsets in a block of registers numbered from 1.
 * layoutMappingFields picks the block size, then buildRegisterLayout checks the totals and runs
 * two passes over one shared occupancy table. The pass for explicit offsets must come first,
 * because the automatic pass fills what it left free. A failure in either pass drops the whole
 * layout, so no partly placed list is returned.
 */
#include "bridge/model/RegisterLayout.h"

#include <sstream>

#include "foundation/logger/LogLevel.h"

namespace qim::bridge::model {

namespace {
constexpr uint16_t kOwnBrandBlockSize = 25;
// Field positions are stored as int16_t in the occupancy table, so this bound must stay within
// 32767.
constexpr size_t kMaxFields = 25000;
// Has to be negative, since 0 is already the position of the first field.
constexpr int16_t kFree = -1;
}  // namespace

std::optional<MappingFieldList> layoutMappingFields(const MappingFieldList& fields, DeviceType deviceType,
                                                    const foundation::AbsLogger& logger) {
    // A third-party block has no spare registers: two one-register fields with explicit offsets 1
    // and 3 give a block of 2, and offset 3 is then refused.
    const uint16_t blockSize = deviceType.isOwnBrand() ? kOwnBrandBlockSize : countModbusRegisters(fields);
    auto placed = buildRegisterLayout(fields, blockSize, logger);
    if (!placed) {
        logger.error() << "Error: Mappingfields is unavailable.";
        return std::nullopt;
    }
    return placed;
}

std::optional<MappingFieldList> buildRegisterLayout(const MappingFieldList& fields, uint16_t blockSize,
                                                    const foundation::AbsLogger& logger) {
    if (fields.empty()) {
        return std::nullopt;
    }
    if (fields.size() > kMaxFields) {
        logger.warn() << "Error: too many fields";
        return std::nullopt;
    }
    if (countModbusRegisters(fields) > blockSize) {
        logger.warn() << "Error: fields exceed expected count";
        return std::nullopt;
    }
    // Entry n - 1 stands for register n. Both passes index up to blockSize, so the table must have
    // exactly that length.
    std::vector<int16_t> occupancy(blockSize, kFree);
    if (!checkExplicitRegisterOffsets(fields, blockSize, occupancy, logger)) {
        return std::nullopt;
    }
    auto placed = autoAssignRegisterOffsets(fields, blockSize, occupancy, logger);
    if (!placed) {
        return std::nullopt;
    }
    if (logger.isLevelEnabled(foundation::LogLevel::TRACE)) {
        std::ostringstream text;
        text << *placed;
        logger.trace() << "Successfully parsed mapping: " << text.str();
    }
    return placed;
}

bool checkExplicitRegisterOffsets(const MappingFieldList& fields, uint16_t blockSize,
                                  std::vector<int16_t>& occupancy, const foundation::AbsLogger& logger) {
    for (size_t i = 0; i < fields.size(); ++i) {
        const auto& field = fields[i];
        if (!field) {
            logger.warn() << "Unexpected empty field[" << i << "] in list just parsed from JSON.";
            return false;
        }
        // Offset 0 means not placed yet and is left to autoAssignRegisterOffsets; a field without
        // a Modbus part gets no register in either pass.
        if (!field->getModbus() || field->getModbus()->getOffset().getValue() == 0) {
            continue;
        }
        const uint32_t offset = field->getModbus()->getOffset().getValue();
        if (offset > blockSize) {
            logger.warn() << "Invalid explicit offset " << offset << " for field " << field->getKey();
            return false;
        }
        const uint32_t needed = field->getModbusRegisterCount();
        for (uint32_t j = offset; j < offset + needed; ++j) {
            if (occupancy[j - 1] != kFree) {
                logger.warn() << "Register offset collision for field " << field->getKey() << " at offset "
                              << j;
                return false;
            }
            occupancy[j - 1] = static_cast<int16_t>(i);
            // Tested before j moves on, which keeps the loop from indexing past the table: in a
            // block of 25, a two-register field at offset 25 takes 25, still needs 26 and fails
            // here.
            if (j + 1 < offset + needed && j == blockSize) {
                logger.warn() << "Field " << field->getKey()
                              << " with explicit offset exceeds register block size";
                return false;
            }
        }
    }
    return true;
}

// Walks the registers upward and gives each free one to the next waiting field. In a block of 4
// with A needing two registers, B fixed at 1 and C needing one, A gets offset 2 and C gets 4, as 3
// is already marked for A.
std::optional<MappingFieldList> autoAssignRegisterOffsets(const MappingFieldList& fields, uint16_t blockSize,
                                                          std::vector<int16_t>& occupancy,
                                                          const foundation::AbsLogger& logger) {
    MappingFieldList result = fields;
    size_t next = 0;
    for (uint32_t j = 1; j <= blockSize; ++j) {
        if (occupancy[j - 1] != kFree) {
            continue;
        }
        size_t k = next;
        for (; k < fields.size(); ++k) {
            if (!fields[k]) {
                logger.warn() << "Unexpected empty field[" << k << "] in list for auto assignment.";
                return std::nullopt;
            }
            if (fields[k]->getModbus() && fields[k]->getModbus()->getOffset().getValue() == 0) {
                break;
            }
        }
        if (k == fields.size()) {
            next = fields.size();
            continue;
        }
        const auto& field = fields[k];
        const uint32_t needed = field->getModbusRegisterCount();
        // The field has to fit at the first free register; no later gap is tried. With 1 free and
        // 2 taken, a two-register field next in line fails the layout even if 3 and 4 are free.
        for (uint32_t r = j; r < j + needed; ++r) {
            if (r > blockSize || occupancy[r - 1] != kFree) {
                logger.warn() << "Register auto-assignment failed at register offset: " << j
                              << ". Could not insert field:" << field->getKey() << " - needs " << needed
                              << " register(s)";
                return std::nullopt;
            }
            occupancy[r - 1] = static_cast<int16_t>(k);
        }
        // Stores a changed copy of the field in the result, so the caller's list keeps its own
        // field with offset 0.
        result[k] = std::make_shared<const MappingField>(
            field->withModbusOffset(ModbusOffset(static_cast<uint16_t>(j))));
        next = k + 1;
    }
    return result;
}

}  // namespace qim::bridge::model
