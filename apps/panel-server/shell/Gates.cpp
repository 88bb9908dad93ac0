/*
 * Decides whether a request may go on to its route: an empty result lets it through, a response
 * ends it. The token check reads the Authorization header, cuts out the token and has JwtManager
 * verify it; the password check only asks AuthManager. BearerToken() is static, so the upload
 * store parses the header by the same rule.
 */
#include "apps/panel-server/shell/Gates.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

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
    // A missing header reads as the empty default and ends here, as does "Bearer" alone (6
    // characters); "Basic abc123" (12) passes and is refused below for its scheme.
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
    // Written only on success, so a refused request leaves the caller's grant as it was.
    if (grant != nullptr) {
        *grant = *granted;
    }
    return std::nullopt;
}

std::optional<std::string> AuthCheckMiddleware::BearerToken(const std::string& header) {
    // The scheme's name is read without its letter case (RFC 9110 11.1).
    const auto sameLetter = [](char a, char b) {
        // tolower is undefined for negative values other than EOF, which a plain char may hold,
        // hence the casts.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    const std::string_view scheme = kScheme;
    // The length is tested first because std::equal reads seven characters of the header
    // unchecked. "bearer abc" passes and yields "abc".
    if (header.size() < kMinHeaderLength ||
        !std::equal(scheme.begin(), scheme.end(), header.begin(), sameLetter)) {
        return std::nullopt;
    }
    return header.substr(scheme.size());
}

std::optional<RestResponse> NeedPwdUpdateMiddleware::check(const HttpRequest&) const {
    const auto logger = httpLogger_.createSubLogger("NeedPwdUpdateMid", foundation::LogLevel::TRACE);
    if (auth_.isPwdChangeRequired()) {
        return ClientErrorData::Forbidden("Password needs to be updated").ToResponse();
    }
    return std::nullopt;
}

}  // namespace qim::panel
