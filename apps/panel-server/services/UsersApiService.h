#pragma once

#include "apps/panel-server/shell/AbsApiService.h"
#include "apps/panel-server/shell/AuthManager.h"

namespace qim::panel {

class JwtManager;
class WebSocketManager;

// PUT /users/me/password: the way out of the factory password, open while a change is required. A change
// ends every token issued before it (and the websockets opened with them); its answer carries a token
// of the new password, as a login does.
class UsersApiService : public AbsApiService {
public:
    explicit UsersApiService(const foundation::AbsLogger& httpLogger);
    void registerRoutes(ApiRoutes& v1) const override;

private:
    RestResponse updatePassword(const HttpRequest& request) const;

    const AuthManager& authManager_;
    JwtManager& jwtManager_;
    WebSocketManager& webSocket_;
};

}  // namespace qim::panel
