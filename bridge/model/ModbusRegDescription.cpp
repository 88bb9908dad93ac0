/*
 * Builds the Modbus side of a register from plain values or from a database row, and tells whether
 * two rows form one 32-bit register. FromDbQuery narrows the columns and repairs the factor, then
 * hands over to FromDbValues, which checks the two enum columns. A bad factor is thus replaced,
 * but a bad type or word index costs the whole row.
 */
#include "bridge/model/ModbusRegDescription.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include <cmath>
#include <limits>

#include "foundation/util/NumberUtil.h"

namespace qim::bridge::model {

ModbusRegDescription::ModbusRegDescription(uint16_t address, ModbusNumericType numericType,
                                           WordIndex wordIndex, float factor)
    : modbusRegAddr_(address), factor_(factor), numericType_(numericType), wordIndex_(wordIndex) {}

ModbusRegDescription::ModbusRegDescription(uint16_t address)
    : ModbusRegDescription(address, ModbusNumericType(ModbusNumericType::UINT16), WordIndex(WordIndex::LOW),
                           1.0F) {}

bool ModbusRegDescription::formsPairWith(const ModbusRegDescription& other) const {
    // The order matters: high.formsPairWith(low) can hold, the reverse cannot. The sum is 32 bits
    // wide, so address 65535 gives 65536, which no 16-bit address equals, instead of wrapping to
    // 0. Numeric types and factors are not compared.
    return wordIndex_ == WordIndex(WordIndex::HIGH) && other.wordIndex_ == WordIndex(WordIndex::LOW) &&
           static_cast<uint32_t>(modbusRegAddr_) + 1 == other.modbusRegAddr_;
}

std::optional<ModbusRegDescription> ModbusRegDescription::FromDbValues(uint16_t address,
                                                                       int64_t numericTypeNumber,
                                                                       int64_t wordIndexNumber, float factor,
                                                                       const foundation::AbsLogger& logger) {
    // FromDbValue logs the refused number; the line added here supplies the address needed to find
    // the row.
    const auto numericType = ModbusNumericType::FromDbValue(numericTypeNumber, logger);
    if (!numericType) {
        logger.error() << "Invalid numeric type in DB at addr: " << address;
        return std::nullopt;
    }
    const auto wordIndex = WordIndex::FromDbValue(wordIndexNumber, logger);
    if (!wordIndex) {
        logger.error() << "Invalid word index in DB at addr: " << address;
        return std::nullopt;
    }
    return ModbusRegDescription(address, *numericType, *wordIndex, factor);
}

std::optional<ModbusRegDescription> ModbusRegDescription::FromDbQuery(const SQLite::Statement& query,
                                                                      const foundation::AbsLogger& logger) {
    // Only the low 16 bits are kept, for this column and the next two. A numeric type of -1
    // becomes 65535 and is then refused by FromDbValue.
    const auto address = static_cast<uint16_t>(query.getColumn("modbus_reg_addr").getInt64() & 0xFFFF);
    const auto numericType = static_cast<uint16_t>(query.getColumn("numeric_type").getInt64() & 0xFFFF);
    const auto wordIndex = static_cast<uint16_t>(query.getColumn("word_index").getInt64() & 0xFFFF);
    const double stored = query.getColumn("factor").getDouble();
    float factor = 0.0F;
    // Converting a double outside the float range is undefined in C++, so such values become an
    // infinity first and are caught by the test below.
    if (foundation::NumberUtil::FitsInFloat(stored)) {
        factor = static_cast<float>(stored);
    } else {
        factor =
            stored > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    // Reading divides by the factor, so 0 must not get through. SQLite reads a NULL column as 0.0,
    // which therefore ends up as 1.0 too.
    if (factor == 0.0F || !std::isfinite(factor)) {
        logger.warn() << "Sanitizing invalid factor value (modbus_reg_addr: " << address
                      << ", value: " << factor << "). Setting to default: " << 1;
        factor = 1.0F;
    }
    return FromDbValues(address, numericType, wordIndex, factor, logger);
}

}  // namespace qim::bridge::model
