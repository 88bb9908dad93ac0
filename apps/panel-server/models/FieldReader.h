#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {
class JsonValue;
}

namespace qim::panel {

// Strict JSON member conversions with the texts that the REST API logs and answers: a value of another
// type throws std::runtime_error "value is not string" or "value is not boolean".
std::string JsonToString(const foundation::JsonValue& value);
bool JsonToBool(const foundation::JsonValue& value);
// The text of a JSON string; the empty text, after a WARN "Error converting JSON object to string: "
// with the reason, for an unparsed value or a value of another type. The same texts as the request
// helper's reader, which lives in the shell, above the models.
std::string JsonValueText(const foundation::JsonValue& value, const foundation::AbsLogger& logger);

namespace detail {
void LogField(const foundation::AbsLogger& logger, bool quiet, const std::string& message);
// The member's text (getField<std::string>); declared here for the value-model readers below.
std::optional<std::string> ReadStringField(const foundation::JsonValue& body, const std::string& key,
                                           const foundation::AbsLogger& logger, bool quiet);
}  // namespace detail

// Reads the member key of a request body:
//  - missing: "Missing field: <key>";
//  - of the wrong type, or a value the reader cannot convert: "Error parsing JSON field '<key>': <reason>";
//  - a value model (T::Validate gives nothing for the text): "Invalid value for JSON key: <key>".
// Each case gives nothing, its line at DEBUG when quiet and at WARN otherwise. Integers are JSON numbers
// or texts that spell one, as a web form sends them, a fraction cut toward zero; a text that spells no
// number is refused. A body that is neither an object nor a list makes the presence test throw "value is
// not a container": callers without a guard of their own let it out.
template <typename T>
std::optional<T> getField(const foundation::JsonValue& body, const std::string& key,
                          const foundation::AbsLogger& logger, bool quiet) {
    const auto text = detail::ReadStringField(body, key, logger, quiet);
    if (!text) {
        return std::nullopt;
    }
    auto value = T::Validate(*text);
    if (!value) {
        detail::LogField(logger, quiet, "Invalid value for JSON key: " + key);
    }
    return value;
}

// getField with quiet unset, then, when nothing was read, "Invalid value from JSON key: <key>" at DEBUG
// when quiet, else at WARN: the reader of value models that sit under a key of an enclosing body.
template <typename T>
std::optional<T> readValueField(const foundation::JsonValue& body, const std::string& key,
                                const foundation::AbsLogger& logger, bool quiet) {
    auto value = getField<T>(body, key, logger, false);
    if (!value) {
        detail::LogField(logger, quiet, "Invalid value from JSON key: " + key);
    }
    return value;
}

template <>
std::optional<std::string> getField<std::string>(const foundation::JsonValue& body, const std::string& key,
                                                 const foundation::AbsLogger& logger, bool quiet);
template <>
std::optional<bool> getField<bool>(const foundation::JsonValue& body, const std::string& key,
                                   const foundation::AbsLogger& logger, bool quiet);
template <>
std::optional<std::int64_t> getField<std::int64_t>(const foundation::JsonValue& body, const std::string& key,
                                                   const foundation::AbsLogger& logger, bool quiet);

}  // namespace qim::panel
