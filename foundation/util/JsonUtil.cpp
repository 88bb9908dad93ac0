/*
 * Reads single fields out of a parsed JsonValue and turns conversion exceptions into a warning and
 * an empty result. The field readers ask has() first and convert inside a try block, so a missing
 * member and an unusable one give different log lines.
 */
#include "foundation/util/JsonUtil.h"

#include <nlohmann/json.hpp>

#include <exception>

namespace qim::foundation {

JsonType JsonUtil::GetType(const JsonValue& value, const AbsLogger& logger) {
    try {
        return value.type();
    } catch (const std::exception& e) {
        logger.warn(
            std::string("Error while trying to get the type of a JSON value for sensor. Exception: ") +
            e.what());
        // A JSON null gives the same result, so only the warning tells a failed parse from it.
        return JsonType::Null;
    }
}

std::optional<std::int64_t> JsonUtil::GetInt64Field(const JsonValue& object, const std::string& key,
                                                    const AbsLogger& logger) {
    // Outside the try: a value that is no container is the caller's fault and reaches the caller.
    if (!object.has(key)) {
        logger.warn("Missing required JSON field: " + key);
        return std::nullopt;
    }
    try {
        // Text is accepted too: "12.7" gives 12, while "abc" or true throws and ends in the catch
        // below.
        return object[key].asInt64();
    } catch (const std::exception& e) {
        logger.warn("Error reading JSON field '" + key + "': " + e.what());
        return std::nullopt;
    }
}

std::optional<std::string> JsonUtil::GetStringField(const JsonValue& object, const std::string& key,
                                                    const AbsLogger& logger) {
    if (!object.has(key)) {
        logger.warn("Missing required JSON field: " + key);
        return std::nullopt;
    }
    try {
        const JsonValue member = object[key];
        // Tested before asString so that a wrong type gets its own message; a member that is
        // present but null ends here too.
        if (member.type() != JsonType::String) {
            logger.warn("JSON field '" + key + "' is not a string");
            return std::nullopt;
        }
        return member.asString();
    } catch (const std::exception& e) {
        logger.warn("Error reading JSON field '" + key + "': " + e.what());
        return std::nullopt;
    }
}

}  // namespace qim::foundation
