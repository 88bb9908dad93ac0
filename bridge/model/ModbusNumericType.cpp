/*
 * Converts the numeric type between its enum number, its text form and its JSON and database
 * forms. One table of pairs serves both text directions, so parsing and printing cannot drift
 * apart. The parsers return empty for input they do not know, while ToString and FromJsonOrDefault
 * fall back to UINT16.
 */
#include "bridge/model/ModbusNumericType.h"

#include <array>
#include <string_view>
#include <utility>

#include "bridge/model/JsonFieldReader.h"

namespace qim::bridge::model {

namespace {
// A new enum value needs a row here, the array size raised, and the upper bound in FromDbValue
// moved if it becomes the last one.
constexpr std::array<std::pair<ModbusNumericType::Enum, std::string_view>, 7> kTexts{{
    {ModbusNumericType::UINT8, "UINT8"},
    {ModbusNumericType::UINT16, "UINT16"},
    {ModbusNumericType::UINT32, "UINT32"},
    {ModbusNumericType::INT8, "INT8"},
    {ModbusNumericType::INT16, "INT16"},
    {ModbusNumericType::INT32, "INT32"},
    {ModbusNumericType::FLOAT, "FLOAT"},
}};
}  // namespace

std::optional<ModbusNumericType> ModbusNumericType::FromString(const std::string& text) {
    for (const auto& [value, word] : kTexts) {
        // The match is exact and case-sensitive: "uint16" is refused.
        if (word == text) {
            return ModbusNumericType(value);
        }
    }
    return std::nullopt;
}

std::optional<ModbusNumericType> ModbusNumericType::FromString(const std::string& text,
                                                               const foundation::AbsLogger& logger) {
    auto type = FromString(text);
    if (!type) {
        logger.error() << "Invalid numeric type string: " << text;
    }
    return type;
}

std::string ModbusNumericType::ToString(ModbusNumericType type) {
    for (const auto& [value, word] : kTexts) {
        if (value == type.value()) {
            return std::string(word);
        }
    }
    // Reachable because the constructor from int32_t casts any number without checking it.
    return "UINT16";
}

std::optional<ModbusNumericType> ModbusNumericType::FromDbValue(int64_t number,
                                                                const foundation::AbsLogger& logger) {
    // The check runs on the 64-bit number, before narrowing: 4294967297 cut to 32 bits would be 1
    // and pass as UINT16. It relies on the enum having no gaps between UINT8 and FLOAT.
    if (number < UINT8 || number > FLOAT) {
        logger.error() << "Invalid numeric_type DB value: " << number;
        return std::nullopt;
    }
    return ModbusNumericType(static_cast<int32_t>(number));
}

std::optional<ModbusNumericType> ModbusNumericType::FromJson(const nlohmann::json& object,
                                                             const std::string& key,
                                                             const foundation::AbsLogger& logger,
                                                             bool optionalField) {
    // The overload without a logger is chosen, so FromString itself writes no message for a
    // refused text.
    return ReadJsonField<std::string>(
        object, key, [](const std::string& text) { return FromString(text); }, logger, optionalField);
}

ModbusNumericType ModbusNumericType::FromJsonOrDefault(const nlohmann::json& object, const std::string& key,
                                                       const foundation::AbsLogger& logger,
                                                       bool optionalField) {
    return FromJson(object, key, logger, optionalField).value_or(ModbusNumericType(UINT16));
}

std::ostream& operator<<(std::ostream& os, const ModbusNumericType& type) {
    return os << "ModbusNumericType: " << ModbusNumericType::ToString(type);
}

}  // namespace qim::bridge::model
