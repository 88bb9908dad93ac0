#include "apps/panel-server/services/UsersApiService.h"

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/ClientErrorData.h"
#include "apps/panel-server/models/PwdUpdateData.h"
#include "apps/panel-server/models/ServerErrorData.h"
#include "apps/panel-server/models/SystemModels.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "apps/panel-server/shell/JwtManager.h"
#include "apps/panel-server/shell/WebSocketManager.h"

namespace qim::panel {

UsersApiService::UsersApiService(const foundation::AbsLogger& httpLogger)
    : AbsApiService("users", httpLogger),
      authManager_(GlobalManager::GetInstance().getAuthManager()),
      jwtManager_(GlobalManager::GetInstance().getJwtManager()),
      webSocket_(GlobalManager::GetInstance().getWebSocketManager()) {}

void UsersApiService::registerRoutes(ApiRoutes& v1) const {
    v1.add("PUT", "/users/me/password", RouteGates::Auth,
           [this](const HttpRequest& request) { return updatePassword(request); });
}

RestResponse UsersApiService::updatePassword(const HttpRequest& request) const {
    const auto data = ReadBody<PwdUpdateData>(request, *logger);
    if (!data) {
        return ClientErrorData::BadRequest(8, "json", "Invalid password update data").ToResponse();
    }
    const PwdVerificationStatus status = authManager_.verifyPassword(data->currentPassword());
    if (status != PwdVerificationStatus::Ok && status != PwdVerificationStatus::NeedsUpdate) {
        return AuthManager::pwdStatusToResponse(status);
    }
    if (!authManager_.isNewPasswordValid(data->newPassword(), data->currentPassword())) {
        return ClientErrorData::BadRequest(3, "newPassword", "New password does not meet the password rules")
            .ToResponse();
    }
    const auto generation = authManager_.updatePassword(data->newPassword());
    if (!generation) {
        return ServerErrorData(500, "Failed to update the stored password").ToResponse();
    }
    // Whoever holds a token of the old password (another browser, a token that leaked, a login with it
    // that was being checked meanwhile) must log in with the new one; the client that changed it goes
    // on with the token of the answer.
    jwtManager_.passwordChanged(*generation);
    webSocket_.closeTokensBefore(*generation);
    logger->info("Password changed: the tokens issued before the change are no longer accepted");
    const auto token = jwtManager_.generateToken(*generation);
    if (!token) {
        // Another change came after this one: its answer carries the token.
        return AuthManager::pwdStatusToResponse(PwdVerificationStatus::Invalid);
    }
    return Json(200, JwtData(*token).ToJson().dump());
}

}  // namespace qim::panel
