#include <nlohmann/json.hpp>

#include "apps/panel-server/services/AuthApiService.h"

#include <string>

#include "apps/panel-server/models/ClientErrorData.h"
#include "apps/panel-server/models/SystemModels.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "apps/panel-server/shell/HttpServerManager.h"
#include "foundation/base/Constants.h"

namespace qim::panel {

AuthApiService::AuthApiService(const foundation::AbsLogger& httpLogger)
    : AbsApiService("auth", httpLogger),
      authManager_(GlobalManager::GetInstance().getAuthManager()),
      jwtManager_(GlobalManager::GetInstance().getJwtManager()),
      knownAddresses_(foundation::constants::DataDirectory() + "/webui/login-addresses", *logger) {
    throttle_.keepKnownAddresses(knownAddresses_.load(), [this](const std::vector<std::string>& known) {
        knownAddresses_.save(known);
    });
}

void AuthApiService::registerRoutes(ApiRoutes& v1) const {
    v1.add("POST", "/login", RouteGates::None, [this](const HttpRequest& request) { return login(request); });
}

RestResponse AuthApiService::login(const HttpRequest& request) const {
    // Neither the body nor the token is ever logged: the password travels in the one, the key to the
    // interface in the other.
    const auto& traffic = *GlobalManager::GetInstance().getHttpServerManager().getTrafficLogger();
    const auto data = ReadBody<LoginData>(request, *logger);
    if (!data) {
        traffic.debug("Auth login rejected");
        return ClientErrorData::BadRequest(8, "json", "Invalid login data").ToResponse();
    }
    // Answered at once rather than held: a waiting try would keep one of the server's few threads.
    const auto wait = throttle_.admit(request.remoteAddress);
    if (wait.count() > 0) {
        traffic.debug("Auth login rejected");
        logger->debug() << "Login from " << request.remoteAddress << " too early after failed ones";
        const std::string seconds = std::to_string((wait.count() + 999) / 1000);
        RestResponse early = ClientErrorData(429, ClientErrorCode::Generic, "password",
                                             "Too many failed logins, try again in " + seconds + " s")
                                 .ToResponse();
        early.headers.emplace_back("Retry-After", seconds);
        return early;
    }
    const PwdCheck check = authManager_.checkPassword(data->password());
    if (check.status != PwdVerificationStatus::Ok && check.status != PwdVerificationStatus::NeedsUpdate) {
        traffic.debug("Auth login rejected");
        return AuthManager::pwdStatusToResponse(check.status);
    }
    // The check takes a while; a password changed meanwhile is not the password any more, and its token
    // would be refused at once.
    const auto token = jwtManager_.generateToken(check.generation);
    if (!token) {
        traffic.debug("Auth login rejected");
        return AuthManager::pwdStatusToResponse(PwdVerificationStatus::Invalid);
    }
    throttle_.succeeded(request.remoteAddress);
    traffic.debug("Auth login accepted");
    return Json(200, JwtData(*token).ToJson().dump());
}

}  // namespace qim::panel
