/*
 * Converts an access mode between its enum and the texts "R" and "R/W", and reads it from a JSON
 * field by passing the text parser to the shared field reader.
 */
#include "bridge/model/AccessMode.h"

#include "bridge/model/JsonFieldReader.h"

namespace qim::bridge::model {

// The match is exact: "r/w" or "RW" gives an empty result, and nothing is logged here.
std::optional<AccessMode> AccessMode::FromString(const std::string& text) {
    if (text == "R") {
        return AccessMode(R);
    }
    if (text == "R/W") {
        return AccessMode(RW);
    }
    return std::nullopt;
}

std::string AccessMode::ToString(AccessMode mode) { return mode.value() == RW ? "R/W" : "R"; }

std::optional<AccessMode> AccessMode::FromJson(const nlohmann::json& object, const std::string& key,
                                               const foundation::AbsLogger& logger, bool optionalField) {
    return ReadJsonField<std::string>(
        object, key, [](const std::string& text) { return FromString(text); }, logger, optionalField);
}

std::ostream& operator<<(std::ostream& os, const AccessMode& mode) {
    return os << "AccessMode: " << AccessMode::ToString(mode);
}

}  // namespace qim::bridge::model
