/*
 * Maps the two lower-case words for a register's table to the enum and back; the JSON reader hands
 * its text to the same lookup, so both accept the same spellings.
 */
#include "bridge/model/RegisterType.h"

#include "bridge/model/JsonFieldReader.h"

namespace qim::bridge::model {

std::optional<RegisterType> RegisterType::FromString(const std::string& text) {
    if (text == "input") {
        return RegisterType(INPUT);
    }
    if (text == "holding") {
        return RegisterType(HOLDING);
    }
    // The comparison is exact and case-sensitive, so "Input" gives an empty result and does not
    // fall back to INPUT.
    return std::nullopt;
}

std::string RegisterType::ToString(RegisterType type) {
    return type.value() == HOLDING ? "holding" : "input";
}

std::optional<RegisterType> RegisterType::FromJson(const nlohmann::json& object, const std::string& key,
                                                   const foundation::AbsLogger& logger) {
    return ReadJsonField<std::string>(
        object, key, [](const std::string& text) { return FromString(text); }, logger, false);
}

std::ostream& operator<<(std::ostream& os, const RegisterType& type) {
    return os << "RegisterType: " << RegisterType::ToString(type);
}

}  // namespace qim::bridge::model
