/*
 * Turns the register models of one sensor into the rows the panel sends as JSON. A list is built
 * model by model: each row combines the address and current word with a display name, a Modbus
 * table and a data type. Enum values stay plain integers until they are written out, when tables
 * of texts turn them into names. The same tables serve to read names back, where an unknown one
 * ends in an exception, while an unexpected type in a model falls back to a default with a
 * warning.
 */
#include "apps/panel-server/models/ModbusRegisterModels.h"
#include "foundation/util/TimeUtil.h"

#include <array>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "bridge/model/WordIndex.h"
#include "foundation/util/StringUtil.h"

namespace qim::panel {

using bridge::model::ModbusNumericType;
using bridge::model::ModbusRegModel;
using bridge::model::ValueType;

namespace {

// The position of a text is its enum value, so the order must follow ModbusRegisterDataType::Enum:
// Float32 is 6 and picks "float32". A new type needs its text at the matching place.
constexpr std::array<std::string_view, 9> kDataTypeTexts = {"int8",   "uint8",   "int16",  "uint16", "int32",
                                                            "uint32", "float32", "string", "boolean"};
// Ordered like ModbusRegisterType::Enum, for the same lookup by index.
constexpr std::array<std::string_view, 3> kTableTexts = {"input", "hold", "coil"};

// N comes from the table passed in, so the range check follows the table's size. Value 9 with the
// data type table throws "Unknown modbus register data type '9' to JSON"; 8 gives "boolean".
template <std::size_t N>
std::string TextOf(const std::array<std::string_view, N>& texts, int value, const char* what) {
    if (value < 0 || static_cast<std::size_t>(value) >= N) {
        throw std::invalid_argument(std::string("Unknown modbus register ") + what + " '" +
                                    std::to_string(value) + "' to JSON");
    }
    return std::string(texts[static_cast<std::size_t>(value)]);
}

}  // namespace

// The constructor accepts any int, so a value outside the table shows up only here, as an
// exception from ToString.
nlohmann::json ModbusRegisterDataType::ToJson() const { return ToString(value_); }

ModbusRegisterDataType ModbusRegisterDataType::FromNumericType(const ModbusNumericType& type,
                                                               const foundation::AbsLogger& logger) {
    // There is no default case: a value that matches none of the cases leaves the switch and
    // reaches the warning below.
    switch (type.value()) {
        case ModbusNumericType::UINT8:
            return ModbusRegisterDataType(Uint8);
        case ModbusNumericType::UINT16:
            return ModbusRegisterDataType(Uint16);
        case ModbusNumericType::UINT32:
            return ModbusRegisterDataType(Uint32);
        case ModbusNumericType::INT8:
            return ModbusRegisterDataType(Int8);
        case ModbusNumericType::INT16:
            return ModbusRegisterDataType(Int16);
        case ModbusNumericType::INT32:
            return ModbusRegisterDataType(Int32);
        case ModbusNumericType::FLOAT:
            return ModbusRegisterDataType(Float32);
    }
    logger.warn("Invalid numeric_type for Modbus register data type: " + ModbusNumericType::ToString(type) +
                ". Set to default: uint16");
    return ModbusRegisterDataType(Uint16);
}

// The numeric type counts only for NUMBER. A STRING register with numeric type FLOAT is still
// reported as "string".
ModbusRegisterDataType ModbusRegisterDataType::FromValueType(const ValueType& valueType,
                                                             const ModbusNumericType& numericType,
                                                             const foundation::AbsLogger& logger) {
    switch (valueType.value()) {
        case ValueType::NUMBER:
            return FromNumericType(numericType, logger);
        case ValueType::STRING:
            return ModbusRegisterDataType(String);
        case ValueType::BOOL:
            return ModbusRegisterDataType(Boolean);
    }
    logger.warn("Invalid value_type for Modbus register data type: " + std::to_string(valueType.number()) +
                ". Set to default: uint16");
    return ModbusRegisterDataType(Uint16);
}

std::string ModbusRegisterDataType::ToString(int value) { return TextOf(kDataTypeTexts, value, "data type"); }

ModbusRegisterDataType ModbusRegisterDataType::FromString(const std::string& text,
                                                          const foundation::AbsLogger& logger) {
    const std::string lower = foundation::StringUtil::ToLower(text);
    for (std::size_t i = 0; i < kDataTypeTexts.size(); ++i) {
        // The index of the match is the enum value: "UInt16" becomes "uint16", is found at index 3
        // and gives Uint16.
        if (lower == kDataTypeTexts[i]) {
            return ModbusRegisterDataType(static_cast<int>(i));
        }
    }
    logNotImplemented(text, logger);
    throw std::runtime_error("Unknown Modbus register data type '" + text + "' from JSON");
}

void ModbusRegisterDataType::logNotImplemented(const std::string& text, const foundation::AbsLogger& logger) {
    logger.warn("Modbus register data type '" + text + "' not implemented");
}

std::ostream& operator<<(std::ostream& out, const ModbusRegisterDataType& type) {
    return out << "ModbusRegisterDataType{data=" << ModbusRegisterDataType::ToString(type.value()) << "}";
}

nlohmann::json ModbusRegisterType::ToJson() const { return ToString(value_); }

std::string ModbusRegisterType::ToString(int value) { return TextOf(kTableTexts, value, "type"); }

// Compares the text as it comes, without lowering it first as the data type does: "hold" gives 1,
// while "Hold" ends in the exception.
ModbusRegisterType ModbusRegisterType::FromString(const std::string& text,
                                                  const foundation::AbsLogger& logger) {
    for (std::size_t i = 0; i < kTableTexts.size(); ++i) {
        if (text == kTableTexts[i]) {
            return ModbusRegisterType(static_cast<int>(i));
        }
    }
    logger.warn("Modbus register type '" + text + "' is not implemented");
    throw std::runtime_error("Unknown Modbus register type '" + text + "' from JSON");
}

ModbusRegisterDataCore::ModbusRegisterDataCore(std::uint16_t address, std::int32_t value, std::string devEui)
    : id_(std::to_string(address)), address_(address), value_(value), devEui_(std::move(devEui)) {
    // Pads with zeros so that comparing ids as text gives numeric order: 40 becomes "00040" and
    // sorts before "00100", whereas plain "100" would sort before "40". A 16-bit address has at
    // most 5 digits (65535), so the subtraction cannot wrap.
    id_.insert(0, 5 - id_.size(), '0');
}

ModbusRegisterDataCore ModbusRegisterDataCore::FromRegModel(const std::string& devEui,
                                                            const ModbusRegModel& model,
                                                            const foundation::AbsLogger& logger) {
    // The word is computed for the moment of this call, so each row of a list takes its own time
    // reading.
    return ModbusRegisterDataCore(model.getModbusRegAddr(),
                                  model.getModbusWord(logger, foundation::TimeUtil::Now()), devEui);
}

// The padded id stays out of the object; the address goes out as a number. ModbusRegisterData adds
// its own keys to this result.
nlohmann::json ModbusRegisterDataCore::ToJson() const {
    return {{"address", address_}, {"value", value_}, {"deveui", devEui_}};
}

ModbusRegisterData::ModbusRegisterData(ModbusRegisterDataCore core, std::string name, ModbusRegisterType type,
                                       ModbusRegisterDataType dataType)
    : ModbusRegisterDataCore(std::move(core)), name_(std::move(name)), type_(type), dataType_(dataType) {}

ModbusRegisterData ModbusRegisterData::FromRegModel(const std::string& devEui, const ModbusRegModel& model,
                                                    const foundation::AbsLogger& logger) {
    std::string name = model.getName();
    // Both halves of a 32-bit value share the model's name, and the suffix tells their rows apart.
    // LOW is the lower word index, not the low half, which is why it pairs with " HI".
    if (model.is32Bit()) {
        // Word index 0 carries the high 16 bits on the Modbus wire, word index 1 the low 16 bits.
        name += model.getWordIndex().value() == bridge::model::WordIndex::LOW ? " HI" : " LO";
    }
    // Configuration registers land in "hold" and the others in "input"; "coil" does not come out
    // of this path.
    return ModbusRegisterData(
        ModbusRegisterDataCore::FromRegModel(devEui, model, logger), std::move(name),
        ModbusRegisterType::FromIsConfig(model.getIsConfig()),
        ModbusRegisterDataType::FromValueType(model.getValue().getType(), model.getNumericType(), logger));
}

nlohmann::json ModbusRegisterData::ToJson() const {
    nlohmann::json object = ModbusRegisterDataCore::ToJson();
    object["name"] = name_;
    object["type"] = type_.ToJson();
    object["dataType"] = dataType_.ToJson();
    return object;
}

// Takes the general register model, so the Modbus fields are left to the caller to append. A
// missing downlink UUID is written as "<nullopt>".
std::string DescribeRegister(const bridge::model::RegisterModel& model) {
    std::ostringstream out;
    out << "Register: {"
        << "id: " << model.getId() << ", "
        << "devEui: " << model.getDevEui() << ", "
        << "regKey: " << model.getCodecKey() << ", "
        << "isMetadata: " << (model.getIsMetadata() ? 1 : 0) << ", "
        << "isConfig: " << (model.getIsConfig() ? 1 : 0) << ", "
        << "name: " << model.getName() << ", "
        << "valueType: " << model.getValue().getType() << ", "
        << "regValue: " << model.getValue()
        << "latestDownlinkUuid: " << model.getLatestDownlinkUuid().value_or("<nullopt>") << "}";
    return out.str();
}

std::optional<ModbusRegisterList> ModbusRegisterList::FromChirpStack(
    const std::string& devEui, const std::vector<ModbusRegModel>& models,
    const foundation::AbsLogger& logger) {
    std::vector<Item> rows;
    rows.reserve(models.size());
    for (const auto& model : models) {
        // Building the text is costly for long lists, so it is skipped unless the logger takes
        // this level.
        if (logger.isLevelEnabled(0)) {
            std::ostringstream line;
            line << "ModbusRegisterList::FromChirpStack: processing description: {" << DescribeRegister(model)
                 << ", Modbus Register: {addr:" << model.getModbusRegAddr()
                 << ", factor:" << model.getFactor() << ", numericType:" << model.getNumericType()
                 << ", wordIndex: " << model.getWordIndex() << "}}";
            logger.trace(line.str());
        }
        rows.push_back(std::make_shared<const ModbusRegisterData>(
            ModbusRegisterData::FromRegModel(devEui, model, logger)));
    }
    // Without models the result is an empty list, not nullopt.
    return ModbusRegisterList(std::move(rows));
}

}  // namespace qim::panel
