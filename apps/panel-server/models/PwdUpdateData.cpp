/*
 * Reads the two texts of a password change out of a JSON body, both or nothing. FromJsonObject
 * tests the presence of both keys before it converts either, in fixed order, so a body lacking
 * both is reported for currentPassword alone.
 */
#include "apps/panel-server/models/PwdUpdateData.h"

#include <exception>
#include <utility>

#include "apps/panel-server/models/FieldReader.h"
#include "foundation/util/JsonValue.h"

namespace qim::panel {

PwdUpdateData::PwdUpdateData(std::string currentPassword, std::string newPassword)
    : currentPassword_(std::move(currentPassword)), newPassword_(std::move(newPassword)) {}

std::optional<PwdUpdateData> PwdUpdateData::FromJsonObject(const foundation::JsonValue& body,
                                                           const foundation::AbsLogger& logger) {
    // Covers the presence tests as well as the conversions, so an exception from either ends as a
    // WARN line and an empty result.
    try {
        for (const char* key : {"currentPassword", "newPassword"}) {
            if (!body.has(key)) {
                logger.warn(std::string("Missing required field: ") + key);
                return std::nullopt;
            }
        }
        std::string current = JsonToString(body["currentPassword"]);
        std::string next = JsonToString(body["newPassword"]);
        return PwdUpdateData(std::move(current), std::move(next));
    } catch (const std::exception& e) {
        // The reader's texts name types, never the values.
        logger.warn(std::string("Error parsing JSON for PwdUpdateData: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace qim::panel
