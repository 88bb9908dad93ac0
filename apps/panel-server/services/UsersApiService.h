#pragma once

#include "apps/panel-server/shell/AbsApiService.h"
#include "apps/panel-server/shell/AuthManager.h"

namespace qim::panel {

// PUT /users/me/password: the way out of the factory password, open while a change is required.
class UsersApiService : public AbsApiService {
public:
    explicit UsersApiService(const foundation::AbsLogger& httpLogger);
    void registerRoutes(ApiRoutes& v1) const override;

private:
    RestResponse updatePassword(const HttpRequest& request) const;

    const AuthManager& authManager_;
};

}  // namespace qim::panel
