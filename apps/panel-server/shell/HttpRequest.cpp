/*
 * Finds a request's values by a linear scan in which the first match wins and is returned as a
 * copy.
 */
#include "apps/panel-server/shell/HttpRequest.h"

#include <strings.h>

namespace qim::panel {

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // Equal sizes come first, as the comparison is bounded only by name's length.
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> HttpRequest::pathParam(std::string_view name) const {
    for (const auto& [key, value] : pathParams) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace qim::panel
