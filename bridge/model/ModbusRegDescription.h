#pragma once

#include <cstdint>
#include <optional>

#include "bridge/model/ModbusNumericType.h"
#include "bridge/model/WordIndex.h"
#include "foundation/logger/AbsLogger.h"

namespace SQLite {
class Statement;
}

namespace qim::bridge::model {

// Where and how a register is served over Modbus: one row of table modbus_regs. A 32-bit register has
// two rows: the high word at address A, the low word at A + 1.
class ModbusRegDescription {
public:
    ModbusRegDescription(uint16_t address, ModbusNumericType numericType, WordIndex wordIndex, float factor);
    // UINT16, low word, factor 1.0.
    explicit ModbusRegDescription(uint16_t address);

    uint16_t getModbusRegAddr() const { return modbusRegAddr_; }
    float getFactor() const { return factor_; }
    ModbusNumericType getNumericType() const { return numericType_; }
    WordIndex getWordIndex() const { return wordIndex_; }

    bool is32Bit() const { return numericType_.is32Bit(); }
    // This one is the high word at A and other the low word at A + 1.
    bool formsPairWith(const ModbusRegDescription& other) const;

    // Empty (after ERROR lines) for an unknown numeric type or word index.
    static std::optional<ModbusRegDescription> FromDbValues(uint16_t address, int64_t numericTypeNumber,
                                                            int64_t wordIndexNumber, float factor,
                                                            const foundation::AbsLogger& logger);
    // Reads "modbus_reg_addr", "numeric_type", "word_index" and "factor" of the current row; a factor of 0,
    // NaN or beyond the float range becomes 1.0 with a warning.
    static std::optional<ModbusRegDescription> FromDbQuery(const SQLite::Statement& query,
                                                           const foundation::AbsLogger& logger);

private:
    uint16_t modbusRegAddr_;
    float factor_;
    ModbusNumericType numericType_;
    WordIndex wordIndex_;
};

}  // namespace qim::bridge::model
