#pragma once

#include <cstdint>
#include <optional>

#include "apps/panel-server/models/RestResponse.h"
#include "apps/panel-server/shell/AuthManager.h"
#include "apps/panel-server/shell/HttpRequest.h"
#include "apps/panel-server/shell/JwtManager.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::panel {

// The bearer-token check in front of a guarded route: the request goes on (no answer) or is refused with
// 401 and no body.
class AuthCheckMiddleware {
public:
    AuthCheckMiddleware(const foundation::AbsLogger& httpLogger, const JwtManager& jwt)
        : httpLogger_(httpLogger), jwt_(jwt) {}
    // grant, when given, receives what the accepted token grants (its expiry and generation).
    std::optional<RestResponse> check(const HttpRequest& request, JwtManager::Grant* grant = nullptr) const;
    // The token of an Authorization value of the bearer scheme; nothing for another value.
    static std::optional<std::string> BearerToken(const std::string& header);

private:
    const foundation::AbsLogger& httpLogger_;
    const JwtManager& jwt_;
};

// The gate that keeps the interface closed, with 403 and no body, until the factory password is changed.
class NeedPwdUpdateMiddleware {
public:
    NeedPwdUpdateMiddleware(const foundation::AbsLogger& httpLogger, const AuthManager& auth)
        : httpLogger_(httpLogger), auth_(auth) {}
    std::optional<RestResponse> check(const HttpRequest& request) const;

private:
    const foundation::AbsLogger& httpLogger_;
    const AuthManager& auth_;
};

// Which gates a route lists: none, the token check alone, or the token check then the password gate.
enum class RouteGates { None, Auth, AuthAndPwdUpdate };

}  // namespace qim::panel
