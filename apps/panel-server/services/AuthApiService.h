#pragma once

#include "apps/panel-server/shell/AbsApiService.h"
#include "apps/panel-server/shell/AuthManager.h"
#include "apps/panel-server/shell/JwtManager.h"

namespace qim::panel {

// POST /login: the password for a token.
class AuthApiService : public AbsApiService {
public:
    explicit AuthApiService(const foundation::AbsLogger& httpLogger);
    void registerRoutes(ApiRoutes& v1) const override;

private:
    RestResponse login(const HttpRequest& request) const;

    const AuthManager& authManager_;
    const JwtManager& jwtManager_;
};

}  // namespace qim::panel
