/*
 * Reads a free unit text from a JSON mapping and prints it in quotes, which keeps an empty unit
 * visible.
 */
#include "bridge/model/DataTypeUnit.h"

#include "bridge/model/JsonFieldReader.h"

namespace qim::bridge::model {

std::optional<DataTypeUnit> DataTypeUnit::FromJson(const nlohmann::json& object, const std::string& key,
                                                   const foundation::AbsLogger& logger, bool optionalField) {
    // Any text is accepted, including an empty one, since no list of known units is consulted.
    return ReadJsonField<std::string>(
        object, key, [](const std::string& text) { return std::optional<DataTypeUnit>(DataTypeUnit(text)); },
        logger, optionalField);
}

// An absent unit and an explicit "" become equal here; only FromJson keeps them apart.
DataTypeUnit DataTypeUnit::FromJsonOrDefault(const nlohmann::json& object, const std::string& key,
                                             const foundation::AbsLogger& logger, bool optionalField) {
    return FromJson(object, key, logger, optionalField).value_or(DataTypeUnit());
}

std::ostream& operator<<(std::ostream& os, const DataTypeUnit& unit) {
    return os << "DataTypeUnit: '" << unit.getText() << "'";
}

}  // namespace qim::bridge::model
