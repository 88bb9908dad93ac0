#include "apps/panel-server/shell/Gates.h"

#include <string>

#include "apps/panel-server/models/ClientErrorData.h"
#include "apps/panel-server/shell/RequestHelper.h"
#include "foundation/logger/LogLevel.h"

namespace qim::panel {

namespace {
constexpr std::size_t kMinHeaderLength = 8;  // "Bearer " and at least one character
constexpr const char* kScheme = "Bearer ";
}  // namespace

std::optional<RestResponse> AuthCheckMiddleware::check(const HttpRequest& request,
                                                       JwtManager::Grant* grant) const {
    const auto logger = httpLogger_.createSubLogger("AuthMid", foundation::LogLevel::TRACE);
    logger->trace() << request.method << " req.url: " << request.path;
    const std::string header =
        RequestHelper::GetRequestHeaderValueString(request, "Authorization", "", *logger);
    if (header.size() < kMinHeaderLength) {
        return ClientErrorData::Unauthorized("No authentication").ToResponse();
    }
    const auto token = BearerToken(header);
    if (!token) {
        return ClientErrorData::Unauthorized("Bad authentication").ToResponse();
    }
    const auto granted = jwt_.verify(*token);
    if (!granted) {
        return ClientErrorData::Unauthorized("Bad, expired or missing authentication").ToResponse();
    }
    if (grant != nullptr) {
        *grant = *granted;
    }
    return std::nullopt;
}

std::optional<std::string> AuthCheckMiddleware::BearerToken(const std::string& header) {
    if (header.size() < kMinHeaderLength || header.compare(0, 7, kScheme) != 0) {
        return std::nullopt;
    }
    return header.substr(7);
}

std::optional<RestResponse> NeedPwdUpdateMiddleware::check(const HttpRequest&) const {
    const auto logger = httpLogger_.createSubLogger("NeedPwdUpdateMid", foundation::LogLevel::TRACE);
    if (auth_.isPwdChangeRequired()) {
        return ClientErrorData::Forbidden("Password needs to be updated").ToResponse();
    }
    return std::nullopt;
}

}  // namespace qim::panel
