/*
 * Joins a register with one of its Modbus addresses and carries values across in both directions.
 * For a read, getModbusWord takes the value served at a given time and encodes the one word this
 * address holds. For a write, ApplyIncomingModbusWord merges the received word into the current
 * value and returns the new value, leaving it to the caller to store. Both rely on the conversions
 * in ModbusWords.h, and rows reach the model through FromDbQuery.
 */
#include "bridge/model/ModbusRegModel.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include <exception>

#include "bridge/model/ModbusWords.h"

namespace qim::bridge::model {

ModbusRegModel::ModbusRegModel(int64_t id, std::string devEui, std::string codecKey, bool isMetadata,
                               bool isConfig, RegisterValue value, std::string name, RegisterValueUnit unit,
                               std::optional<std::string> latestDownlinkUuid, uint16_t address,
                               ModbusNumericType numericType, WordIndex wordIndex, float factor)
    : RegisterModel(id, std::move(devEui), std::move(codecKey), isMetadata, isConfig, std::move(value),
                    std::move(name), unit, std::move(latestDownlinkUuid)),
      ModbusRegDescription(address, numericType, wordIndex, factor) {}

ModbusRegModel::ModbusRegModel(std::string devEui, std::string codecKey, bool isMetadata, bool isConfig,
                               RegisterValue value, std::string name, RegisterValueUnit unit,
                               uint16_t address, ModbusNumericType numericType, WordIndex wordIndex,
                               float factor)
    : RegisterModel(std::move(devEui), std::move(codecKey), isMetadata, isConfig, std::move(value),
                    std::move(name), unit),
      ModbusRegDescription(address, numericType, wordIndex, factor) {}

// Both parts are copied, so the model does not depend on the lifetime of either argument.
ModbusRegModel::ModbusRegModel(const RegisterModel& reg, const ModbusRegDescription& description)
    : RegisterModel(reg), ModbusRegDescription(description) {}

ModbusRegModel ModbusRegModel::CreateDefault(uint16_t address) {
    return ModbusRegModel(RegisterModel(), ModbusRegDescription(address));
}

uint16_t ModbusRegModel::getModbusWord(const foundation::AbsLogger& logger,
                                       foundation::TimeUtil::Nanoseconds now) const {
    // The value is fetched once, so the type test and the conversion below see the same one.
    const auto value = servedValue(now, logger);
    if (value.isBool()) {
        // A boolean is served as 1 or 0 whatever the numeric type, word index and factor;
        // ApplyIncomingModbusWord ignores them for booleans as well.
        if (const auto b = value.toBool()) {
            return *b ? 1 : 0;
        }
        logger.warn() << "Failed to convert boolean RegisterValue to bool for register " << getCodecKey();
    } else if (const auto number = value.toDouble(); !number) {
        logger.warn() << "Failed to convert numeric RegisterValue to double for register " << getCodecKey();
    } else if (const auto word =
                   ModbusWordFromValue(getNumericType(), getWordIndex(), logger, *number, getFactor())) {
        return *word;
    } else {
        logger.warn() << "Unexpected failure to compute Modbus wire word for register " << getCodecKey();
    }
    // Each failing branch falls through to here, so a failure gives two warnings, the cause and
    // then the use of 0. The caller cannot tell this 0 from a real one.
    logger.warn() << "Using default Modbus word value for register " << getCodecKey();
    return 0;
}

std::optional<ModbusRegModel> ModbusRegModel::FromDbQuery(const SQLite::Statement& query, bool fallback,
                                                          const foundation::AbsLogger& logger) {
    // Both halves are read before either is tested, so a row with two bad halves gets the messages
    // of both.
    const auto reg = RegisterModel::FromDbQuery(query, logger);
    const auto description = ModbusRegDescription::FromDbQuery(query, logger);
    if (reg && description) {
        return ModbusRegModel(*reg, *description);
    }
    if (!fallback) {
        return std::nullopt;
    }
    try {
        // The same 16-bit mask as in ModbusRegDescription::FromDbQuery, so the placeholder sits at
        // the address the row itself would have had.
        const auto address = static_cast<uint16_t>(query.getColumn("modbus_reg_addr").getInt64() & 0xFFFF);
        logger.warn() << "FromDbQuery: partial row at addr " << address << ", falling back to default model";
        return CreateDefault(address);
    } catch (const std::exception& e) {
        logger.error() << "FromDbQuery: failed to read address for fallback: " << e.what();
        return std::nullopt;
    }
}

void ModbusRegModel::AppendFromDbQuery(std::vector<ModbusRegModel>& list, const SQLite::Statement& query,
                                       bool fallback, const foundation::AbsLogger& logger) {
    // A row that gives no model is skipped, so the list can end up shorter than the result set and
    // positions must not be matched to rows.
    if (auto model = FromDbQuery(query, fallback, logger)) {
        list.push_back(std::move(*model));
    }
}

std::optional<RegisterValue> ModbusRegModel::ApplyIncomingModbusWord(
    const RegisterValue& current, uint16_t word, WordIndex wordIndex, float factor,
    ModbusNumericType numericType, const std::string& label, const foundation::AbsLogger& logger) {
    if (current.getType() == ValueType::STRING) {
        logger.warn()
            << "ApplyIncomingModbusWord: STRING register cannot be updated via Modbus word for register "
            << label;
        return std::nullopt;
    }
    if (current.getType() == ValueType::BOOL) {
        // Any non-zero word means true, so writing 2 to a register that is already true changes
        // nothing.
        const bool written = word != 0;
        if (written == current.asBool()) {
            return std::nullopt;
        }
        return RegisterValue(written);
    }
    std::optional<double> decoded;
    if (numericType.is32Bit()) {
        // A write brings only half of a 32-bit value, so the other half comes from encoding the
        // current value. With UINT32, factor 1 and current 65538 the pair is 1 and 2; writing 3 to
        // the high word gives 3 and 2, which is 196610. A client changing both halves needs two
        // calls, and the second must get the first one's result as current, or the first half is
        // lost.
        const auto pair = ModbusWordPairFromValue(numericType, logger, current.asDouble(), factor);
        if (!pair) {
            logger.error()
                << "ApplyIncomingModbusWord: failed to encode current value to word pair for register "
                << label;
            return std::nullopt;
        }
        auto [high, low] = *pair;
        if (wordIndex == WordIndex(WordIndex::HIGH)) {
            // Words are compared before decoding because encoding drops fractions. With UINT32 and
            // factor 10, a current 1.26 encodes as 12; writing 12 again leaves 1.26 alone, where
            // decoding would turn it into 1.2.
            if (word == high) {
                return std::nullopt;
            }
            high = word;
        } else {
            if (word == low) {
                return std::nullopt;
            }
            low = word;
        }
        decoded = RegValueFromDbWords(numericType, high, low, logger, factor);
        if (!decoded) {
            logger.error() << "ApplyIncomingModbusWord: failed to decode merged word pair for register "
                           << label;
            return std::nullopt;
        }
    } else {
        // A 16-bit type is replaced whole, so neither the current value nor the word index is
        // needed to decode it.
        decoded = RegValueFromDbWords(numericType, word, logger, factor);
        if (!decoded) {
            logger.error() << "ApplyIncomingModbusWord: failed to decode 16-bit word for register " << label;
            return std::nullopt;
        }
    }
    // With INT16, factor 10 and current 2.5, the word 25 decodes to 2.5 and yields nothing, so an
    // empty result covers both "unchanged" and "failed"; only failures are logged.
    if (*decoded == current.asDouble()) {
        return std::nullopt;
    }
    return RegisterValue(*decoded);
}

}  // namespace qim::bridge::model
