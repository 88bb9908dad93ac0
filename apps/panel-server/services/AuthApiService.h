#pragma once

#include "apps/panel-server/shell/AbsApiService.h"
#include "apps/panel-server/shell/AuthManager.h"
#include "apps/panel-server/shell/JwtManager.h"
#include "apps/panel-server/shell/LoginThrottle.h"

namespace qim::panel {

// POST /login: the password for a token. Wrong passwords in a row from one address slow that address
// down (LoginThrottle): a try that comes too early is answered 429 with "Retry-After" at once.
class AuthApiService : public AbsApiService {
public:
    explicit AuthApiService(const foundation::AbsLogger& httpLogger);
    void registerRoutes(ApiRoutes& v1) const override;

private:
    RestResponse login(const HttpRequest& request) const;

    const AuthManager& authManager_;
    const JwtManager& jwtManager_;
    mutable LoginThrottle throttle_;
};

}  // namespace qim::panel
