#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/logger/AbsLogger.h"
#include "foundation/util/JsonValue.h"

namespace qim::foundation {

// Typed field readers for request and message parsers: every problem is one WARN line on the caller's
// logger and an empty result, so fields can be checked one by one.
class JsonUtil {
public:
    JsonUtil() = delete;

    // The value's type; Null (logged) for a value that failed to parse.
    static JsonType GetType(const JsonValue& value, const AbsLogger& logger);
    // The member read as an integer (a number or a text that spells one, a fraction cut toward zero); no
    // value when missing, of another type or a text that spells no number. Called on a value that is
    // neither object nor list, or that failed to parse, the reader's error reaches the caller: pass
    // objects already checked.
    static std::optional<std::int64_t> GetInt64Field(const JsonValue& object, const std::string& key,
                                                     const AbsLogger& logger);
    // The member's text; no value when missing or not a string (numbers are not converted). Same
    // precondition on the object as GetInt64Field.
    static std::optional<std::string> GetStringField(const JsonValue& object, const std::string& key,
                                                     const AbsLogger& logger);
};

}  // namespace qim::foundation
