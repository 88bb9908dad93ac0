/*
 * Answers three small read-only routes: a reachability probe, the global info and the signal
 * statistics. The probe replies with an empty 200 and reads no state; the other two gather their
 * values first and answer 500 when one is missing, so no partial body is sent.
 */
#include "apps/panel-server/services/GlobalInfoApiService.h"

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/ServerErrorData.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "bridge/core/BridgeCoreManager.h"

namespace qim::panel {

// The database manager is held by reference, so it must exist before this service is built and
// must outlive it.
GlobalInfoApiService::GlobalInfoApiService(const foundation::AbsLogger& httpLogger)
    : AbsApiService("admin", httpLogger),
      bridgeDb_(GlobalManager::GetInstance().getBridgeCoreManager().getBridgeDbManager()) {}

void GlobalInfoApiService::registerRoutes(ApiRoutes& v1) const {
    v1.add("HEAD", "/ping", RouteGates::None, [](const HttpRequest&) { return RestResponse::Empty(200); });
    v1.add("GET", "/global-info", RouteGates::Auth, [this](const HttpRequest&) { return globalInfo(); });
    v1.add("GET", "/statistics", RouteGates::AuthAndPwdUpdate,
           [this](const HttpRequest&) { return statistics(); });
}

RestResponse GlobalInfoApiService::globalInfo() const {
    const auto info = GlobalManager::GetInstance().getGlobalInfo();
    if (!info) {
        return ServerErrorData(500, "Failed to retrieve global info").ToResponse();
    }
    return Json(200, info->ToJson().dump());
}

RestResponse GlobalInfoApiService::statistics() const {
    const auto& devices = bridgeDb_.devicesService();
    const auto rssi = devices.getActiveDevicesAvgRssi();
    const auto snr = devices.getActiveDevicesAvgSnr();
    const auto count = devices.getActiveDevicesCount();
    // Tests presence, not value: a count of 0 passes, while one absent average fails the whole
    // answer.
    if (!rssi || !snr || !count) {
        return ServerErrorData(500, "Failed to retrieve statistics").ToResponse();
    }
    const nlohmann::json body = {
        {"avgRssiInDbm", *rssi}, {"avgSnrInDb", *snr}, {"activeDevicesCount", *count}};
    return Json(200, body.dump());
}

}  // namespace qim::panel
