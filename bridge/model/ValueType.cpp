/*
 * Converts a register's value type between its text, its number and its JSON field, with one table
 * serving both text directions. Text and JSON input go through FromString and numbers through
 * FromDbValueSilent; a refused input comes back empty, not as a default.
 */
#include "bridge/model/ValueType.h"

#include <array>
#include <string_view>
#include <utility>

#include "bridge/model/JsonFieldReader.h"

namespace qim::bridge::model {

namespace {
constexpr std::array<std::pair<ValueType::Enum, std::string_view>, 3> kTexts{{
    {ValueType::BOOL, "BOOL"},
    {ValueType::NUMBER, "NUMBER"},
    {ValueType::STRING, "STRING"},
}};
}  // namespace

// The comparison is exact, so "bool" and "Number" find nothing.
std::optional<ValueType> ValueType::FromString(const std::string& text) {
    for (const auto& [value, word] : kTexts) {
        if (word == text) {
            return ValueType(value);
        }
    }
    return std::nullopt;
}

std::string ValueType::ToString(ValueType type) {
    for (const auto& [value, word] : kTexts) {
        if (value == type.value()) {
            return std::string(word);
        }
    }
    // Reached for a number such as 7, which the explicit constructor keeps.
    return "NUMBER";
}

std::optional<ValueType> ValueType::FromDbValueSilent(int64_t number) {
    // The first and last enumerators are the bounds, which holds only while the numbers run
    // without a gap. The test precedes the narrowing cast, which could turn 4294967296 into 0,
    // that is BOOL.
    if (number < BOOL || number > STRING) {
        return std::nullopt;
    }
    return ValueType(static_cast<int32_t>(number));
}

std::optional<ValueType> ValueType::FromDbValue(int64_t number, const foundation::AbsLogger& logger) {
    auto type = FromDbValueSilent(number);
    if (!type) {
        logger.error() << "Invalid data_type DB value: " << number;
    }
    return type;
}

std::optional<ValueType> ValueType::FromJson(const nlohmann::json& object, const std::string& key,
                                             const foundation::AbsLogger& logger, bool optionalField) {
    return ReadJsonField<std::string>(
        object, key, [](const std::string& text) { return FromString(text); }, logger, optionalField);
}

std::ostream& operator<<(std::ostream& os, const ValueType& type) {
    return os << "ValueType: " << ValueType::ToString(type) << "(" << type.number() << ")";
}

}  // namespace qim::bridge::model
