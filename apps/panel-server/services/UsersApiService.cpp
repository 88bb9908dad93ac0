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

namespace {

// Another change was stored after this one's current password was checked: the password this client
// knows, or the one it asked for, is not the password any more.
RestResponse ChangedMeanwhile() {
    return ClientErrorData(409, ClientErrorCode::Generic, "password",
                           "The password was changed meanwhile; log in again")
        .ToResponse();
}

}  // namespace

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
    const PwdCheck check = authManager_.checkPassword(data->currentPassword());
    if (check.status != PwdVerificationStatus::Ok && check.status != PwdVerificationStatus::NeedsUpdate) {
        return AuthManager::pwdStatusToResponse(check.status);
    }
    if (const auto fault = authManager_.newPasswordFault(data->newPassword(), data->currentPassword())) {
        return ClientErrorData::BadRequest(3, "newPassword",
                                           "New password does not meet the password rules: " + *fault)
            .ToResponse();
    }
    // Stored only if the hash the current password was checked against is still the stored one: of two
    // changes at once (two operators, a double click), the second is refused rather than overwriting
    // the first after both were told the change was made.
    const PwdUpdate update = authManager_.updatePassword(data->newPassword(), check);
    if (update.status == PwdUpdate::Status::ChangedMeanwhile) {
        return ChangedMeanwhile();
    }
    if (update.status != PwdUpdate::Status::Stored) {
        return ServerErrorData(500, "Failed to update the stored password").ToResponse();
    }
    // Whoever holds a token of the old password (another browser, a token that leaked, a login with it
    // that was being checked meanwhile) must log in with the new one; the client that changed it goes
    // on with the token of the answer.
    jwtManager_.passwordChanged(update.generation);
    webSocket_.closeTokensBefore(update.generation);
    logger->info("Password changed: the tokens issued before the change are no longer accepted");
    const auto token = jwtManager_.generateToken(update.generation);
    if (!token) {
        // A change checked against this one's password was stored right after it: its answer carries
        // the token.
        return ChangedMeanwhile();
    }
    return Json(200, JwtData(*token).ToJson().dump());
}

}  // namespace qim::panel
