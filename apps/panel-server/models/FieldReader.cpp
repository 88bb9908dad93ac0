/*
 * Turns members of a JSON request body into typed optionals along one shared path. The getField
 * specializations each give ReadField a converter; ReadField looks for the key, runs the converter
 * and turns a thrown exception into a log line and an empty result. A converter therefore refuses
 * a value by throwing, and its exception text becomes the reason in the line. No state is kept
 * between calls.
 */
#include "apps/panel-server/models/FieldReader.h"

#include <exception>
#include <functional>
#include <stdexcept>

#include "foundation/util/JsonValue.h"

namespace qim::panel {

using foundation::JsonType;
using foundation::JsonValue;

std::string JsonToString(const JsonValue& value) {
    if (value.type() != JsonType::String) {
        throw std::runtime_error("value is not string");
    }
    return value.asString();
}

// JSON true and false are two separate types here, so the type itself is the answer. The number 1
// and the text "true" are both refused.
bool JsonToBool(const JsonValue& value) {
    const JsonType type = value.type();
    if (type != JsonType::True && type != JsonType::False) {
        throw std::runtime_error("value is not boolean");
    }
    return type == JsonType::True;
}

std::string JsonValueText(const JsonValue& value, const foundation::AbsLogger& logger) {
    if (!value.isValid()) {
        logger.warn("Error converting JSON object to string: invalid json object");
        return {};
    }
    if (value.type() != JsonType::String) {
        logger.warn("Error converting JSON object to string: value is not string");
        return {};
    }
    std::string text = value.asString();
    logger.trace() << "str: " << text;
    return text;
}

namespace detail {

void LogField(const foundation::AbsLogger& logger, bool quiet, const std::string& message) {
    if (quiet) {
        logger.debug(message);
    } else {
        logger.warn(message);
    }
}

namespace {

template <typename T>
std::optional<T> ReadField(const JsonValue& body, const std::string& key, const foundation::AbsLogger& logger,
                           bool quiet, const std::function<T(const JsonValue&)>& convert) {
    // Outside the guard: a body that is no container is the caller's to handle.
    if (!body.has(key)) {
        LogField(logger, quiet, "Missing field: " + key);
        return std::nullopt;
    }
    // An exception from the conversion costs the caller this one field and not the whole body.
    try {
        return convert(body[key]);
    } catch (const std::exception& e) {
        LogField(logger, quiet, "Error parsing JSON field '" + key + "': " + e.what());
        return std::nullopt;
    }
}

}  // namespace

// Has a name outside the unnamed namespace because the getField template in the header calls it,
// while ReadField stays local to this file.
std::optional<std::string> ReadStringField(const JsonValue& body, const std::string& key,
                                           const foundation::AbsLogger& logger, bool quiet) {
    return ReadField<std::string>(body, key, logger, quiet, JsonToString);
}

}  // namespace detail

template <>
std::optional<std::string> getField<std::string>(const JsonValue& body, const std::string& key,
                                                 const foundation::AbsLogger& logger, bool quiet) {
    return detail::ReadStringField(body, key, logger, quiet);
}

template <>
std::optional<bool> getField<bool>(const JsonValue& body, const std::string& key,
                                   const foundation::AbsLogger& logger, bool quiet) {
    return detail::ReadField<bool>(body, key, logger, quiet, JsonToBool);
}

template <>
std::optional<std::int64_t> getField<std::int64_t>(const JsonValue& body, const std::string& key,
                                                   const foundation::AbsLogger& logger, bool quiet) {
    // No type test goes first, unlike in the text and boolean converters: a number and a text are
    // both let through to asInt64, and what it throws ends in ReadField's guard.
    return detail::ReadField<std::int64_t>(body, key, logger, quiet,
                                           [](const JsonValue& value) { return value.asInt64(); });
}

}  // namespace qim::panel
