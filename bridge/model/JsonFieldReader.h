#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/LogLevel.h"

namespace qim::bridge::model {

// Reads one member of a mapping JSON object as Raw and converts it with parse (Raw -> optional<T>).
// Empty when the member is missing, of another JSON type, or refused by parse; each case logs one line,
// at DEBUG for an optional member and at ERROR otherwise.
template <typename Raw, typename Parser>
auto ReadJsonField(const nlohmann::json& object, const std::string& key, Parser&& parse,
                   const foundation::AbsLogger& logger, bool optionalField)
    -> std::invoke_result_t<Parser, const Raw&> {
    const int level = optionalField ? foundation::LogLevel::DEBUG : foundation::LogLevel::ERROR;
    if (!object.is_object() || !object.contains(key)) {
        logger.stream(level) << "Missing field: " << key;
        return std::nullopt;
    }
    std::invoke_result_t<Parser, const Raw&> result;
    try {
        const Raw raw = object.at(key).template get<Raw>();
        result = std::forward<Parser>(parse)(raw);
    } catch (const std::exception& e) {
        logger.stream(level) << "Error parsing JSON field '" << key << "': " << e.what();
        return std::nullopt;
    }
    if (!result) {
        logger.stream(level) << "Invalid value for JSON key: " << key;
    }
    return result;
}

}  // namespace qim::bridge::model
