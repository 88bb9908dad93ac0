#pragma once

#include "apps/panel-server/shell/AbsApiService.h"
#include "apps/panel-server/shell/AuthManager.h"
#include "apps/panel-server/shell/JwtManager.h"
#include "apps/panel-server/shell/LoginAddressFile.h"
#include "apps/panel-server/shell/LoginThrottle.h"

namespace qim::panel {

// POST /login: the password for a token. Wrong passwords in a row from one address slow that address
// down (LoginThrottle): a try that comes too early is answered 429 with "Retry-After" at once. The
// addresses that logged in are kept on the data partition (LoginAddressFile) across restarts.
class AuthApiService : public AbsApiService {
public:
    explicit AuthApiService(const foundation::AbsLogger& httpLogger);
    void registerRoutes(ApiRoutes& v1) const override;

private:
    RestResponse login(const HttpRequest& request) const;

    const AuthManager& authManager_;
    const JwtManager& jwtManager_;
    const LoginAddressFile knownAddresses_;
    mutable LoginThrottle throttle_;
};

}  // namespace qim::panel
