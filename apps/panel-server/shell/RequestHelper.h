#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/shell/HttpRequest.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/util/JsonValue.h"

namespace qim::panel {

// Typed readers of a request's query parameters, headers and JSON texts. None throws: a missing or
// empty value is no value (or the default), one that does not convert is logged on the caller's logger
// ("Error converting URL parameter '<name>': <reason>") and then counts as missing.
class RequestHelper {
public:
    // Base-10 integer as std::stoi reads it: leading spaces skipped, digits up to the first other
    // character ("12abc" is 12); no digits or out of the 32-bit range fails with the text "stoi".
    static std::optional<std::int32_t> GetQueryStringParamInt(const QueryString& query, const char* name,
                                                              const foundation::AbsLogger& logger);
    static std::int32_t GetQueryStringParamInt(const QueryString& query, const char* name,
                                               std::int32_t defaultValue,
                                               const foundation::AbsLogger& logger);
    static std::optional<std::string> GetQueryStringParamString(const QueryString& query, const char* name,
                                                                const foundation::AbsLogger& logger);
    static std::string GetQueryStringParamString(const QueryString& query, const char* name,
                                                 const std::string& defaultValue,
                                                 const foundation::AbsLogger& logger);
    // The value split at every ",".
    static std::optional<std::vector<std::string>> GetQueryStringParamArrayString(
        const QueryString& query, const char* name, const foundation::AbsLogger& logger);
    static std::vector<std::string> GetQueryStringParamArrayString(
        const QueryString& query, const char* name, const std::vector<std::string>& defaultValue,
        const foundation::AbsLogger& logger);
    // Header names compare without regard to letter case; an absent header is no value.
    static std::optional<std::string> GetRequestHeaderValueString(const HttpRequest& request,
                                                                  const char* name,
                                                                  const foundation::AbsLogger& logger);
    static std::string GetRequestHeaderValueString(const HttpRequest& request, const char* name,
                                                   const std::string& defaultValue,
                                                   const foundation::AbsLogger& logger);
    // The paging reader: the integer, at most max; a negative result gives the default.
    static std::int32_t GetQueryStringParamIntCapped(const QueryString& query, const char* name,
                                                     std::int32_t defaultValue, std::int32_t max,
                                                     const foundation::AbsLogger& logger);
    // The text of a JSON string; empty, with a warning, for an unparsed value or another JSON type.
    static std::string JsonValueToString(const foundation::JsonValue& value,
                                         const foundation::AbsLogger& logger);
};

}  // namespace qim::panel
