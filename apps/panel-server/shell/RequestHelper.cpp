/*
 * Turns the text of URL parameters, headers and JSON values into typed values. For parameters and
 * headers one template does the work: it takes the looked-up text, runs a converter and reports a
 * failed conversion as a WARN line and an empty result. The public readers differ in where the
 * text comes from and in the converter; those with a default value call their sibling without one
 * and fill the gap. No state is kept between calls.
 */
#include "apps/panel-server/shell/RequestHelper.h"

#include <exception>
#include <functional>

#include "foundation/util/StringUtil.h"

namespace qim::panel {

namespace {

// The compiler cannot deduce T from a plain function passed for this type, so each caller names
// it, as in Read<std::int32_t>.
template <typename T>
using Converter = std::function<T(const std::string&)>;

// The one reading step of every reader: look up, convert, log a failed conversion.
template <typename T>
std::optional<T> Read(const std::optional<std::string>& raw, const Converter<T>& convert,
                      const std::string& what, const char* name, const foundation::AbsLogger& logger) {
    // An empty value counts as absent and is not logged: "?limit=" and no parameter at all give
    // the same result.
    if (!raw || raw->empty()) {
        return std::nullopt;
    }
    try {
        return convert(*raw);
    } catch (const std::exception& e) {
        // The client's text: its mistake, at WARN (through a tallied logger where a client may repeat it).
        logger.warn() << "Error converting " << what << " '" << name << "': " << e.what();
        return std::nullopt;
    }
}

// std::stoi throws for text that does not start with a number and for a number out of range;
// Read() turns both into an empty result. Leading blanks and anything after the digits are passed
// over: "12abc" gives 12.
std::int32_t ToInt(const std::string& text) { return std::stoi(text, nullptr, 10); }
// Changes nothing; it lets plain text go through the same empty check as the other types.
std::string ToText(const std::string& text) { return text; }
std::vector<std::string> ToList(const std::string& text) { return foundation::StringUtil::Split(text, ","); }

constexpr const char* kParameter = "URL parameter";
constexpr const char* kHeader = "header";

}  // namespace

std::optional<std::int32_t> RequestHelper::GetQueryStringParamInt(const QueryString& query, const char* name,
                                                                  const foundation::AbsLogger& logger) {
    return Read<std::int32_t>(query.get(name), ToInt, kParameter, name, logger);
}

std::int32_t RequestHelper::GetQueryStringParamInt(const QueryString& query, const char* name,
                                                   std::int32_t defaultValue,
                                                   const foundation::AbsLogger& logger) {
    // The default stands in for a missing, an empty and an unreadable value alike; only the last
    // leaves a WARN line.
    return GetQueryStringParamInt(query, name, logger).value_or(defaultValue);
}

std::optional<std::string> RequestHelper::GetQueryStringParamString(const QueryString& query,
                                                                    const char* name,
                                                                    const foundation::AbsLogger& logger) {
    return Read<std::string>(query.get(name), ToText, kParameter, name, logger);
}

std::string RequestHelper::GetQueryStringParamString(const QueryString& query, const char* name,
                                                     const std::string& defaultValue,
                                                     const foundation::AbsLogger& logger) {
    return GetQueryStringParamString(query, name, logger).value_or(defaultValue);
}

// An empty parameter gives nothing rather than an empty list, since Read() returns before the
// split.
std::optional<std::vector<std::string>> RequestHelper::GetQueryStringParamArrayString(
    const QueryString& query, const char* name, const foundation::AbsLogger& logger) {
    return Read<std::vector<std::string>>(query.get(name), ToList, kParameter, name, logger);
}

std::vector<std::string> RequestHelper::GetQueryStringParamArrayString(
    const QueryString& query, const char* name, const std::vector<std::string>& defaultValue,
    const foundation::AbsLogger& logger) {
    return GetQueryStringParamArrayString(query, name, logger).value_or(defaultValue);
}

std::optional<std::string> RequestHelper::GetRequestHeaderValueString(const HttpRequest& request,
                                                                      const char* name,
                                                                      const foundation::AbsLogger& logger) {
    return Read<std::string>(request.header(name), ToText, kHeader, name, logger);
}

std::string RequestHelper::GetRequestHeaderValueString(const HttpRequest& request, const char* name,
                                                       const std::string& defaultValue,
                                                       const foundation::AbsLogger& logger) {
    return GetRequestHeaderValueString(request, name, logger).value_or(defaultValue);
}

// With default 20 and max 100, 500 gives 100, 0 stays 0, and both -5 and a missing value give 20.
// For a negative value the default is returned after the cap, so the result stays within max as
// long as the default does.
std::int32_t RequestHelper::GetQueryStringParamIntCapped(const QueryString& query, const char* name,
                                                         std::int32_t defaultValue, std::int32_t max,
                                                         const foundation::AbsLogger& logger) {
    const std::int32_t value = GetQueryStringParamInt(query, name, defaultValue, logger);
    logger.trace() << "key:" << name << ", value: " << value << ", default: " << defaultValue
                   << ", max: " << max;
    const std::int32_t capped = value < max ? value : max;
    return capped < 0 ? defaultValue : capped;
}

// A failure gives an empty string, just as an empty JSON string does; only the WARN line tells
// them apart. Numbers and booleans are refused, not turned into text.
std::string RequestHelper::JsonValueToString(const foundation::JsonValue& value,
                                             const foundation::AbsLogger& logger) {
    if (!value.isValid()) {
        logger.warn("Error converting JSON object to string: invalid json object");
        return {};
    }
    if (value.type() != foundation::JsonType::String) {
        logger.warn("Error converting JSON object to string: value is not string");
        return {};
    }
    std::string text = value.asString();
    logger.trace() << "str: " << text;
    return text;
}

}  // namespace qim::panel
