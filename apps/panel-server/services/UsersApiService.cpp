#include "apps/panel-server/services/UsersApiService.h"

#include "apps/panel-server/models/ClientErrorData.h"
#include "apps/panel-server/models/PwdUpdateData.h"
#include "apps/panel-server/models/ServerErrorData.h"
#include "apps/panel-server/shell/GlobalManager.h"

namespace qim::panel {

UsersApiService::UsersApiService(const foundation::AbsLogger& httpLogger)
    : AbsApiService("users", httpLogger), authManager_(GlobalManager::GetInstance().getAuthManager()) {}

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
    if (!authManager_.updatePassword(data->newPassword())) {
        return ServerErrorData(500, "Failed to update the stored password").ToResponse();
    }
    return RestResponse::Empty(200);
}

}  // namespace qim::panel
